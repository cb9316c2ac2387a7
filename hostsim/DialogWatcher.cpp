/*
 * Answers the process's dialog boxes from a thread of its own. Run polls every 50 ms, Visit picks
 * out visible dialogs, and Answer asks the handler, records the dialog and clicks the chosen
 * button. answered_ is used on that thread alone, while seen_ is shared with callers under mutex_.
 */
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

constexpr int kFileNameCombo = 0x47C;

// The first Edit among the descendants of `parent`.
HWND FindEdit(HWND parent) {
    for (HWND child = GetWindow(parent, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        char cls[16] = {};
        GetClassNameA(child, cls, sizeof cls);
        if (std::string(cls) == "Edit") return child;
        // Depth first: a child's whole subtree is searched before its next sibling.
        if (HWND edit = FindEdit(child)) return edit;
    }
    return nullptr;
}

HWND FileNameEdit(HWND dialog) {
    HWND combo = GetDlgItem(dialog, kFileNameCombo);
    return combo ? FindEdit(combo) : nullptr;
}

}  // namespace

bool IsFileDialog(HWND dialog) { return GetDlgItem(dialog, kFileNameCombo) != nullptr; }

bool FileDialogName(HWND dialog, std::string& name) {
    HWND edit = FileNameEdit(dialog);
    if (!edit) return false;
    name = WindowText(edit);
    return true;
}

bool AnswerFileDialog(HWND dialog, const std::string& path) {
    if (path.empty()) {
        PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
        return true;
    }
    HWND edit = FileNameEdit(dialog);
    if (!edit) return false;
    // Sent, so `path` is still valid while the control copies it. The IDOK is posted, so this
    // returns without waiting for the dialog to act.
    SendMessageA(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()));
    PostMessageA(dialog, WM_COMMAND, IDOK, 0);
    return true;
}

DialogWatcher::DialogWatcher(AnswerFn answer)
    : DialogWatcher(HandlerFn(
          [answer = std::move(answer)](HWND, const SeenDialog& seen) { return answer(seen.caption, seen.text); })) {}

DialogWatcher::DialogWatcher(HandlerFn handler) : handler_(std::move(handler)) {
    // Manual reset, so the stop request stays signalled. It must exist before the thread, which
    // waits on it at once.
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
        // Windows may reuse a destroyed window's handle; a stale entry would make Answer skip the
        // new box.
        answered.erase(std::remove_if(answered.begin(), answered.end(), [](HWND h) { return !IsWindow(h); }),
                       answered.end());
        EnumWindows(&DialogWatcher::Visit, reinterpret_cast<LPARAM>(watcher));
    }
    return 0;
}

BOOL CALLBACK DialogWatcher::Visit(HWND hwnd, LPARAM self) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    char cls[64] = {};
    if (pid == GetCurrentProcessId() && IsWindowVisible(hwnd) && GetClassNameA(hwnd, cls, sizeof cls) &&
        std::string(cls) == "#32770")
        reinterpret_cast<DialogWatcher*>(self)->Answer(hwnd);
    return TRUE;
}

void DialogWatcher::Answer(HWND box) {
    // A box stays visible for a moment after its click; answer each one once.
    if (std::find(answered_.begin(), answered_.end(), box) != answered_.end()) return;
    SeenDialog seen{WindowText(box), WindowText(GetDlgItem(box, 0xFFFF)), 0};
    seen.answer = handler_(box, seen);
    // A negative answer leaves the box unrecorded, so the next poll offers it again. Zero records
    // it without a click.
    if (seen.answer < 0) return;
    answered_.push_back(box);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(seen);
    }
    // Clicked after mutex_ is released: the call waits for the box's thread, which may itself be
    // calling Seen.
    if (HWND button = seen.answer ? GetDlgItem(box, seen.answer) : nullptr) SendMessageA(button, BM_CLICK, 0, 0);
}

}  // namespace hostsim
