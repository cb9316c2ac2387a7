/*
 * Gathers the top-level windows into a local list first, then tests them in that order until one
 * passes as the host's frame.
 */
#include "hostwin/HostMainWindow.h"

#include <cstring>
#include <vector>

namespace Tamsic {

namespace {

constexpr LONG kFrameStyle = 0x04CF0000;    // WS_CLIPSIBLINGS | WS_OVERLAPPEDWINDOW
constexpr LONG kFrameExStyle = 0x00000110;  // WS_EX_WINDOWEDGE | WS_EX_ACCEPTFILES

BOOL CALLBACK Collect(HWND window, LPARAM list) {
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
    // FALSE here would end the enumeration after the first window.
    return TRUE;
}

bool IsHostFrame(HWND window) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process != GetCurrentProcessId()) return false;
    // Further bits, such as WS_VISIBLE or WS_MAXIMIZE, do no harm.
    if ((GetWindowLongA(window, GWL_STYLE) & kFrameStyle) != kFrameStyle) return false;
    // One extra bit fails: a topmost frame has 0x118.
    if (GetWindowLongA(window, GWL_EXSTYLE) != kFrameExStyle) return false;
    char className[256] = {};
    GetClassNameA(window, className, sizeof className);
    // If the name can't be read, the zeroed buffer matches nothing.
    return std::strncmp(className, "Afx", 3) == 0;
}

}  // namespace

HWND FindHostMainWindow() {
    std::vector<HWND> windows;
    EnumWindows(Collect, reinterpret_cast<LPARAM>(&windows));
    for (HWND window : windows)
        if (IsHostFrame(window)) return window;
    return nullptr;
}

}  // namespace Tamsic
