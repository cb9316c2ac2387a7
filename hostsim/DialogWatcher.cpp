#include "hostsim/DialogWatcher.h"

#include <algorithm>

namespace hostsim {

namespace {

std::string WindowText(HWND hwnd) {
    if (!hwnd) return "";
    char text[4096];
    const int n = GetWindowTextA(hwnd, text, sizeof text);
    return std::string(text, n > 0 ? n : 0);
}

}  // namespace

DialogWatcher::DialogWatcher(AnswerFn answer) : answer_(std::move(answer)) {
    stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, &DialogWatcher::Run, this, 0, nullptr);
}

DialogWatcher::~DialogWatcher() {
    SetEvent(stop_);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    CloseHandle(stop_);
}

std::vector<SeenDialog> DialogWatcher::Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

DWORD WINAPI DialogWatcher::Run(void* self) {
    auto* watcher = static_cast<DialogWatcher*>(self);
    while (WaitForSingleObject(watcher->stop_, 50) == WAIT_TIMEOUT) {
        auto& answered = watcher->answered_;
        answered.erase(std::remove_if(answered.begin(), answered.end(),
                                      [](HWND h) { return !IsWindow(h); }),
                       answered.end());
        EnumWindows(&DialogWatcher::Visit, reinterpret_cast<LPARAM>(watcher));
    }
    return 0;
}

BOOL CALLBACK DialogWatcher::Visit(HWND hwnd, LPARAM self) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    char cls[64] = {};
    if (pid == GetCurrentProcessId() && IsWindowVisible(hwnd) &&
        GetClassNameA(hwnd, cls, sizeof cls) && std::string(cls) == "#32770")
        reinterpret_cast<DialogWatcher*>(self)->Answer(hwnd);
    return TRUE;
}

void DialogWatcher::Answer(HWND box) {
    // A box stays visible for a moment after its click; answer each one once.
    if (std::find(answered_.begin(), answered_.end(), box) != answered_.end()) return;
    SeenDialog seen{WindowText(box), WindowText(GetDlgItem(box, 0xFFFF)), 0};
    seen.answer = answer_(seen.caption, seen.text);
    answered_.push_back(box);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(seen);
    }
    if (HWND button = seen.answer ? GetDlgItem(box, seen.answer) : nullptr)
        SendMessageA(button, BM_CLICK, 0, 0);
}

}  // namespace hostsim
