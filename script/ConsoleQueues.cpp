#include "script/ConsoleQueues.h"

#include "script/ConsoleThread.h"
#include "script/Generation.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <utility>

namespace Tamsic {

namespace {

// Far more than the pane shows: beyond this the oldest texts are dropped, so
// that a flood cannot grow the queue while the window thread is busy.
constexpr size_t kOutputBacklog = 64 * 1024;
// Characters of a line of the Tab list.
constexpr size_t kCompletionLine = 100;

// The oldest entry, or an empty string; the caller holds the lock.
std::string PopFront(const std::lock_guard<std::mutex>&, std::deque<std::string>& queue) {
    if (queue.empty()) return {};
    std::string front = std::move(queue.front());
    queue.pop_front();
    return front;
}

}  // namespace

ConsoleQueues::ConsoleQueues(ScriptMachine& machine, ConsoleThread& thread, std::function<bool()> postText)
    : machine_(machine), thread_(thread), postText_(std::move(postText)) {}

// One post at a time: the console takes the whole queue when it arrives.
void ConsoleQueues::PostOnce(const std::lock_guard<std::mutex>&) {
    if (!outputPosted_) outputPosted_ = postText_();
}

void ConsoleQueues::AddText(const char* text) {
    if (!text || !*text) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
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
        PostOnce(lock);
    }
    // Outside the queue's lock: a full pipe on standard output must not keep
    // the console from taking what waits.
    fputs(text, stdout);
    fflush(stdout);
}

std::string ConsoleQueues::PopText() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text = PopFront(lock, output_);
    outputBytes_ -= text.size();
    return text;
}

ConsoleQueues::Backlog ConsoleQueues::TakeText() {
    Backlog backlog;
    std::lock_guard<std::mutex> lock(mutex_);
    backlog.texts.swap(output_);
    backlog.dropped = std::exchange(outputDropped_, false);
    outputBytes_ = 0;
    outputPosted_ = false;
    return backlog;
}

size_t ConsoleQueues::OutputBacklogBytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputBytes_;
}

bool ConsoleQueues::IsCommandLine(const std::lock_guard<std::mutex>&, const std::string& line) const {
    return block_.empty() && !line.empty() && (line[0] == '.' || line[0] == '/');
}

bool ConsoleQueues::UpdateFlags(const std::lock_guard<std::mutex>& lock) {
    const bool ready = open_ && !running_;
    const bool command = ready && !input_.empty() && IsCommandLine(lock, input_.front());
    commandWaiting_.store(command, std::memory_order_release);
    const bool work = ready && ((!input_.empty() && !command) || !completionRequest_.empty());
    const bool busy = work || (running_ && !command_);
    if (threadBusy_.exchange(busy, std::memory_order_acq_rel) != busy) PostOnce(lock);
    return work;
}

void ConsoleQueues::ChangeInput(const std::function<void()>& change) {
    bool work;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        change();
        work = UpdateFlags(lock);
    }
    if (work) thread_.Wake();
}

void ConsoleQueues::QueueInput(const char* line) {
    thread_.Start();
    ChangeInput([&] { input_.emplace_back(line ? line : ""); });
}

std::string ConsoleQueues::PopInput() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string line = PopFront(lock, input_);
    UpdateFlags(lock);
    return line;
}

bool ConsoleQueues::TakeCommand(std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!commandWaiting_.load(std::memory_order_relaxed)) return false;
    line = PopFront(lock, input_);
    running_ = command_ = true;
    UpdateFlags(lock);
    return true;
}

void ConsoleQueues::CommandDone() {
    ChangeInput([this] { running_ = command_ = false; });
}

void ConsoleQueues::Open() {
    ChangeInput([this] { open_ = true; });
}

void ConsoleQueues::RequestCompletion(const std::string& word) {
    thread_.Start();
    ChangeInput([&] { completionRequest_ = word; });
}

bool ConsoleQueues::TakeJob(ConsoleJob& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_ || running_) return false;
    // An empty line outside a block does nothing.
    while (!input_.empty() && input_.front().empty() && block_.empty()) input_.pop_front();
    if (!input_.empty() && !IsCommandLine(lock, input_.front())) {
        block_.push_back(PopFront(lock, input_));
        job.completion = false;
        job.text.clear();
        for (size_t i = 0; i < block_.size(); ++i) job.text += (i ? "\n" : "") + block_[i];
    } else if (!completionRequest_.empty()) {
        job.completion = true;
        job.text = std::exchange(completionRequest_, std::string());
    } else {
        UpdateFlags(lock);
        return false;
    }
    job.generation = machine_.RunningGeneration();
    if (job.generation) job.generation->pristine = false;
    running_ = job.generation != nullptr;
    UpdateFlags(lock);
    return running_;
}

void ConsoleQueues::FinishJob(const ConsoleJob& job, const ConsoleOutcome& outcome) {
    // One match is filled in, several are listed; before the job counts as done.
    if (outcome.matches.size() == 1) {
        DeliverCompletion(job.text, outcome.matches[0]);
    } else if (outcome.matches.size() > 1) {
        // In lines of whole names, each well inside the longest line the pane draws.
        std::string list, line;
        for (const std::string& m : outcome.matches) {
            if (!line.empty() && line.size() + 2 + m.size() > kCompletionLine) {
                list += line + "\n";
                line.clear();
            }
            line += (line.empty() ? "" : "  ") + m;
        }
        AddText((list + line + "\n").c_str());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    if (!job.completion) {
        if (!outcome.blockContinues)
            block_.clear();
        else
            block_.erase(block_.begin(),
                         block_.begin() + static_cast<std::ptrdiff_t>(std::min(outcome.linesDone, block_.size())));
        continues_.store(outcome.blockContinues, std::memory_order_release);
    }
    UpdateFlags(lock);
}

ConsoleQueues::Work ConsoleQueues::AwaitConsole(DWORD ms) {
    const DWORD start = GetTickCount();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const bool work = UpdateFlags(lock);
            if (!work && !running_) return input_.empty() && completionRequest_.empty() ? Work::kNone : Work::kTick;
        }
        if (GetTickCount() - start >= ms) return Work::kThread;
        Sleep(1);
    }
}

void ConsoleQueues::DeliverCompletion(const std::string& word, const std::string& completion) {
    std::lock_guard<std::mutex> lock(mutex_);
    completion_ = {word, completion};
    PostOnce(lock);
}

std::pair<std::string, std::string> ConsoleQueues::TakeCompletion() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(completion_, {});
}

}  // namespace Tamsic
