// The console queues: output filled from any thread and drained by the console
// window; input filled by the prompt and taken in order, command lines by the
// tick and the rest by the console thread. Both are guarded by a lock of
// their own, held for one operation only: a script that prints for a long
// time holds the process lock all the while, and the window thread must
// still be able to take what it printed.
#include "machine/Vexor.h"
#include "script/ConsoleThread.h"
#include "ui/Messages.h"

#include <cstdio>
#include <functional>
#include <utility>

namespace Tamsic {

namespace {

// Far more than the pane shows: beyond this the oldest texts are dropped, so
// that a flood cannot grow the queue while the window thread is busy.
constexpr size_t kOutputBacklog = 64 * 1024;

// The oldest entry, or an empty string; the caller holds the lock.
std::string PopFront(const std::lock_guard<std::mutex>&, std::deque<std::string>& queue) {
    if (queue.empty()) return {};
    std::string front = std::move(queue.front());
    queue.pop_front();
    return front;
}

}  // namespace

void Vexor::AddText(const char* text) {
    if (!text || !*text) return;
    {
        std::lock_guard<std::mutex> lock(consoleMutex_);
        output_.emplace_back(text);
        outputBytes_ += output_.back().size();
        // The newest text is kept: the oldest texts go, and of the oldest one
        // left only its end, so that a long text followed by a short one still
        // shows its last part.
        while (outputBytes_ > kOutputBacklog) {
            std::string& oldest = output_.front();
            const size_t excess = outputBytes_ - kOutputBacklog;
            outputDropped_ = true;
            if (oldest.size() > excess) {
                oldest.erase(0, excess);
                outputBytes_ -= excess;
                break;
            }
            outputBytes_ -= oldest.size();
            output_.pop_front();
        }
        // One post at a time: the console takes the whole queue when it arrives.
        if (!outputPosted_) {
            const HWND console = windows_->ConsoleWindow();
            outputPosted_ = console && PostMessageA(console, UWM_ADDTEXT, 0, 0);
        }
    }
    // Outside the queue's lock: a full pipe on standard output must not keep
    // the console from taking what waits.
    fputs(text, stdout);
    fflush(stdout);
}

std::string Vexor::PopText() {
    std::lock_guard<std::mutex> lock(consoleMutex_);
    std::string text = PopFront(lock, output_);
    outputBytes_ -= text.size();
    return text;
}

Vexor::ConsoleBacklog Vexor::TakeText() {
    ConsoleBacklog backlog;
    std::lock_guard<std::mutex> lock(consoleMutex_);
    backlog.texts.swap(output_);
    backlog.dropped = std::exchange(outputDropped_, false);
    outputBytes_ = 0;
    outputPosted_ = false;
    return backlog;
}

size_t Vexor::OutputBacklogBytes() {
    std::lock_guard<std::mutex> lock(consoleMutex_);
    return outputBytes_;
}

bool Vexor::IsCommandLine(const std::lock_guard<std::mutex>&, const std::string& line) const {
    return consoleBlock_.empty() && !line.empty() && (line[0] == '.' || line[0] == '/');
}

bool Vexor::UpdateConsoleFlags(const std::lock_guard<std::mutex>& lock) {
    const bool ready = consoleOpen_ && !consoleRunning_;
    const bool command = ready && !input_.empty() && IsCommandLine(lock, input_.front());
    commandWaiting_.store(command, std::memory_order_release);
    return ready && ((!input_.empty() && !command) || !completionRequest_.empty());
}

void Vexor::ChangeConsoleInput(const std::function<void()>& change) {
    bool work;
    {
        std::lock_guard<std::mutex> lock(consoleMutex_);
        change();
        work = UpdateConsoleFlags(lock);
    }
    if (work) consoleThread_->Wake();
}

void Vexor::QueueInput(const char* line) {
    consoleThread_->Start();
    ChangeConsoleInput([&] { input_.emplace_back(line ? line : ""); });
}

std::string Vexor::PopInput() {
    std::lock_guard<std::mutex> lock(consoleMutex_);
    std::string line = PopFront(lock, input_);
    UpdateConsoleFlags(lock);
    return line;
}

bool Vexor::TakeCommand(std::string& line) {
    std::lock_guard<std::mutex> lock(consoleMutex_);
    if (!commandWaiting_.load(std::memory_order_relaxed)) return false;
    line = PopFront(lock, input_);
    consoleRunning_ = true;
    UpdateConsoleFlags(lock);
    return true;
}

void Vexor::CommandDone() {
    ChangeConsoleInput([this] { consoleRunning_ = false; });
}

void Vexor::OpenConsole() {
    ChangeConsoleInput([this] { consoleOpen_ = true; });
}

void Vexor::RequestCompletion(const std::string& word) {
    consoleThread_->Start();
    ChangeConsoleInput([&] { completionRequest_ = word; });
}

bool Vexor::TakeConsoleJob(ConsoleJob& job) {
    std::lock_guard<std::mutex> lock(consoleMutex_);
    if (!consoleOpen_ || consoleRunning_) return false;
    // An empty line outside a block does nothing.
    while (!input_.empty() && input_.front().empty() && consoleBlock_.empty()) input_.pop_front();
    if (!input_.empty() && !IsCommandLine(lock, input_.front())) {
        consoleBlock_.push_back(PopFront(lock, input_));
        job.completion = false;
        job.text.clear();
        for (size_t i = 0; i < consoleBlock_.size(); ++i) job.text += (i ? "\n" : "") + consoleBlock_[i];
    } else if (!completionRequest_.empty()) {
        job.completion = true;
        job.text = std::exchange(completionRequest_, std::string());
    } else {
        UpdateConsoleFlags(lock);
        return false;
    }
    {
        std::lock_guard<std::mutex> reading(scriptMutex_);
        job.generation = script_;
    }
    if (job.generation) job.generation->pristine = false;
    consoleRunning_ = job.generation != nullptr;
    UpdateConsoleFlags(lock);
    return consoleRunning_;
}

void Vexor::FinishConsoleJob(const ConsoleJob& job, const ConsoleOutcome& outcome) {
    // One match is filled in, several are listed; before the job counts as done.
    if (outcome.matches.size() == 1) {
        DeliverCompletion(job.text, outcome.matches[0]);
    } else if (outcome.matches.size() > 1) {
        std::string list;
        for (const std::string& m : outcome.matches) list += (list.empty() ? "" : "  ") + m;
        AddText((list + "\n").c_str());
    }
    std::lock_guard<std::mutex> lock(consoleMutex_);
    consoleRunning_ = false;
    if (!job.completion) {
        if (!outcome.blockContinues) consoleBlock_.clear();
        consoleContinues_.store(outcome.blockContinues, std::memory_order_release);
    }
    UpdateConsoleFlags(lock);
}

Vexor::ConsoleWork Vexor::AwaitConsole(DWORD ms) {
    const DWORD start = GetTickCount();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(consoleMutex_);
            const bool work = UpdateConsoleFlags(lock);
            if (!work && !consoleRunning_)
                return input_.empty() && completionRequest_.empty() ? ConsoleWork::kNone : ConsoleWork::kTick;
        }
        if (GetTickCount() - start >= ms) return ConsoleWork::kThread;
        Sleep(1);
    }
}

void Vexor::DeliverCompletion(const std::string& word, const std::string& completion) {
    std::lock_guard<std::mutex> lock(consoleMutex_);
    completion_ = {word, completion};
    const HWND console = windows_->ConsoleWindow();
    if (console && !outputPosted_) outputPosted_ = PostMessageA(console, UWM_ADDTEXT, 0, 0);
}

std::pair<std::string, std::string> Vexor::TakeCompletion() {
    std::lock_guard<std::mutex> lock(consoleMutex_);
    return std::exchange(completion_, {});
}

void Vexor::PostPeerRefresh() {
    const HWND peers = windows_->PeerWindow();
    if (!peers || peersPosted_.exchange(true, std::memory_order_acq_rel)) return;
    if (!PostMessageA(peers, UWM_UPDATEPEERS, 0, 0)) TakePeerRefresh();
}

}  // namespace Tamsic
