// The console queues: output filled from any thread and drained by the console
// window, input filled by the prompt and drained during Tick. Both are guarded
// by a lock of their own, held for one operation only: a script that prints
// for a long time holds the process lock all the while, and the window
// thread must still be able to take what it printed.
#include "machine/Vexor.h"
#include "ui/Messages.h"

#include <cstdio>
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
            const HWND console = consoleView_.hwnd();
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

void Vexor::QueueInput(const char* line) {
    std::lock_guard<std::mutex> lock(consoleMutex_);
    input_.emplace_back(line ? line : "");
    inputWaiting_.store(true, std::memory_order_release);
}

std::string Vexor::PopInput() {
    std::string line;
    TakeInput(line);
    return line;
}

bool Vexor::TakeInput(std::string& line) {
    std::lock_guard<std::mutex> lock(consoleMutex_);
    const bool taken = !input_.empty();
    line = PopFront(lock, input_);
    inputWaiting_.store(!input_.empty() || !completionRequest_.empty(), std::memory_order_release);
    return taken;
}

void Vexor::RequestCompletion(const std::string& word) {
    std::lock_guard<std::mutex> lock(consoleMutex_);
    completionRequest_ = word;
    inputWaiting_.store(true, std::memory_order_release);
}

std::string Vexor::TakeCompletionRequest() {
    std::lock_guard<std::mutex> lock(consoleMutex_);
    return std::exchange(completionRequest_, std::string());
}

void Vexor::DeliverCompletion(const std::string& word, const std::string& completion) {
    std::lock_guard<std::mutex> lock(consoleMutex_);
    completion_ = {word, completion};
    const HWND console = consoleView_.hwnd();
    if (console && !outputPosted_) outputPosted_ = PostMessageA(console, UWM_ADDTEXT, 0, 0);
}

std::pair<std::string, std::string> Vexor::TakeCompletion() {
    std::lock_guard<std::mutex> lock(consoleMutex_);
    return std::exchange(completion_, {});
}

void Vexor::PostPeerRefresh() {
    const HWND peers = peerView_.hwnd();
    if (!peers || peersPosted_.exchange(true, std::memory_order_acq_rel)) return;
    if (!PostMessageA(peers, UWM_UPDATEPEERS, 0, 0)) TakePeerRefresh();
}

}  // namespace Tamsic
