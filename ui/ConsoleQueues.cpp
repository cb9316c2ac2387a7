// The console queues: output filled from any thread and drained by the console
// window, input filled by the prompt and drained during Tick. Both are guarded
// by the process lock, held for one operation only.
#include "machine/Vexor.h"
#include "script/Guards.h"
#include "ui/Messages.h"

#include <cstdio>

namespace Tamsic {

namespace {

// The oldest entry, or an empty string; the caller holds the lock.
std::string PopFront(const ProcessLock&, std::deque<std::string>& queue) {
    if (queue.empty()) return {};
    std::string front = std::move(queue.front());
    queue.pop_front();
    return front;
}

}  // namespace

void Vexor::AddText(const char* text) {
    if (!text || !*text) return;
    ProcessLock lock;
    output_.emplace_back(text);
    if (consoleWindow_) PostMessageA(consoleWindow_, UWM_ADDTEXT, 0, 0);
    fputs(text, stdout);
    fflush(stdout);
}

std::string Vexor::PopText() {
    ProcessLock lock;
    return PopFront(lock, output_);
}

void Vexor::QueueInput(const char* line) {
    ProcessLock lock;
    input_.emplace_back(line ? line : "");
    inputWaiting_.store(true, std::memory_order_release);
}

std::string Vexor::PopInput() {
    ProcessLock lock;
    std::string line = PopFront(lock, input_);
    inputWaiting_.store(!input_.empty(), std::memory_order_release);
    return line;
}

void Vexor::PostPeerRefresh() const {
    if (peerWindow_) PostMessageA(peerWindow_, UWM_UPDATEPEERS, 0, 0);
}

}  // namespace Tamsic
