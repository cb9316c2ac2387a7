// Real input for window tests: the cursor moved and buttons and keys pressed
// through SendInput, as a person's mouse and keyboard would, and a watcher
// that answers this process's popup menus from a thread of its own.
#pragma once

#include "tests/WaitUntil.h"
#include "tests/WinThread.h"

#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace desktop {

// Handles this thread's messages for about `ms` milliseconds, so that what
// the input handled meanwhile set off (a menu's own loop may run inside) is done.
inline void Settle(int ms = 60) {
    for (int waited = 0; waited < ms; waited += 5) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        Sleep(5);
    }
}

// Handles this thread's messages until one of `wanted` has been handled, at
// most for `boundMs`, then settles. Injected input reaches the queue through
// the X server, the later the busier the machine: a fixed wait loses it.
// False when none came (the input went to a window of another thread).
inline bool SettleAfter(const std::vector<UINT>& wanted, int boundMs = 3000) {
    bool seen = false;
    for (int waited = 0; !seen && waited < boundMs; waited += 5) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            for (UINT message : wanted) seen = seen || msg.message == message;
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (!seen) Sleep(5);
    }
    Settle();
    return seen;
}

// The button messages that a mouse event's flags make.
inline std::vector<UINT> ButtonMessages(DWORD flags) {
    switch (flags) {
    case MOUSEEVENTF_LEFTDOWN: return {WM_LBUTTONDOWN, WM_LBUTTONDBLCLK, WM_NCLBUTTONDOWN, WM_NCLBUTTONDBLCLK};
    case MOUSEEVENTF_LEFTUP: return {WM_LBUTTONUP, WM_NCLBUTTONUP};
    case MOUSEEVENTF_RIGHTDOWN: return {WM_RBUTTONDOWN, WM_RBUTTONDBLCLK, WM_NCRBUTTONDOWN, WM_NCRBUTTONDBLCLK};
    case MOUSEEVENTF_RIGHTUP: return {WM_RBUTTONUP, WM_NCRBUTTONUP};
    case MOUSEEVENTF_MIDDLEDOWN: return {WM_MBUTTONDOWN, WM_MBUTTONDBLCLK, WM_NCMBUTTONDOWN, WM_NCMBUTTONDBLCLK};
    case MOUSEEVENTF_MIDDLEUP: return {WM_MBUTTONUP, WM_NCMBUTTONUP};
    default: return {WM_MOUSEMOVE, WM_NCMOUSEMOVE};
    }
}

inline void SendMouse(DWORD flags) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = flags;
    SendInput(1, &in, sizeof in);
}

// A button event, handled (or the bound passed) before this returns.
inline void Button(DWORD flags) {
    SendMouse(flags);
    SettleAfter(ButtonMessages(flags));
}

inline void SendKey(WORD key, bool down) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = key;
    in.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    SendInput(1, &in, sizeof in);
}

// Puts the pointer at a screen point, with the mouse move that goes with it.
inline void MoveTo(POINT at) {
    SetCursorPos(at.x, at.y);
    SendMouse(MOUSEEVENTF_MOVE);
    SettleAfter({WM_MOUSEMOVE, WM_NCMOUSEMOVE}, 500);
}

inline POINT CentreOf(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

// A key held down as a keyboard holds it: pressed again every 25 ms, as the
// keyboard's repeat does, until the object goes. Wine takes the key state
// from the X server when the focus moves, and the server never sees injected
// keys; the repeats put it right again. Made once the first press is sent.
class HeldKey {
public:
    explicit HeldKey(WORD key)
        : key_(key), pressed_(CreateEventA(nullptr, TRUE, FALSE, nullptr)), thread_([this] {
              while (!released_) {
                  SendKey(key_, true);
                  SetEvent(pressed_);
                  Sleep(25);
              }
          }) {
        WaitForSingleObject(pressed_, INFINITE);
    }
    // Handles this thread's messages until it sees the key down (at most 2 s):
    // a window that takes the focus starts from the server's state, key up,
    // until the next repeat arrives.
    void SeenDown() {
        for (int waited = 0; GetKeyState(key_) >= 0 && waited < 2000; waited += 5) Settle(5);
    }
    ~HeldKey() {
        released_ = true;
        thread_.join();
        SendKey(key_, false);
        CloseHandle(pressed_);
    }

private:
    WORD key_;
    std::atomic<bool> released_{false};
    HANDLE pressed_;
    WinThread thread_;
};

// Presses the left button at `from`, moves to `to` in steps and releases it there.
inline void DragTo(POINT from, POINT to) {
    MoveTo(from);
    Button(MOUSEEVENTF_LEFTDOWN);
    for (int step = 1; step <= 4; ++step)
        MoveTo({from.x + (to.x - from.x) * step / 4, from.y + (to.y - from.y) * step / 4});
    Button(MOUSEEVENTF_LEFTUP);
}

inline void Click(POINT at, DWORD down = MOUSEEVENTF_LEFTDOWN, DWORD up = MOUSEEVENTF_LEFTUP) {
    MoveTo(at);
    Button(down);
    Button(up);
}

// The thread of `window` runs a menu's own loop.
inline bool InMenuLoop(HWND window) {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    return GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info) && (info.flags & GUI_INMENUMODE);
}

inline BOOL CALLBACK FindOpenMenu(HWND window, LPARAM param) {
    auto& search = *reinterpret_cast<std::pair<DWORD, HWND>*>(param);
    char name[16] = {};
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    GetClassNameA(window, name, sizeof name);
    if (owner != search.first || std::string(name) != "#32768" || !IsWindowVisible(window)) return TRUE;
    search.second = window;
    return FALSE;
}

// A shown popup menu (class "#32768") of the process; null if none is.
inline HWND OpenMenuOf(DWORD process) {
    std::pair<DWORD, HWND> search{process, nullptr};
    EnumWindows(&FindOpenMenu, reinterpret_cast<LPARAM>(&search));
    return search.second;
}

// Answers popup menus (class "#32768") of this process in turn: each entry of
// `picks` chooses that item position, -1 dismisses the menu. Menus beyond the
// picks are dismissed too, so that a test never hangs on one. Keys are posted
// to the menu window, whose own loop reads them whatever window is in front.
class MenuWatcher {
public:
    struct SeenMenu {
        std::vector<std::string> items;
        std::vector<int> columnStarts;  // positions of the items that start a column
    };

    // `whileOpen` runs on the watcher's thread once a menu is open, before it is answered.
    explicit MenuWatcher(std::vector<int> picks, std::function<void()> whileOpen = nullptr)
        : picks_(std::move(picks)), whileOpen_(std::move(whileOpen)), thread_([this] { Run(); }) {}
    ~MenuWatcher() {
        stop_ = true;
        thread_.join();
    }

    std::vector<SeenMenu> Seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    void Run() {
        size_t answered = 0;
        while (!stop_) {
            HWND menuWindow = OpenMenuOf(GetCurrentProcessId());
            if (!menuWindow) {
                Sleep(10);
                continue;
            }
            WaitUntil([menuWindow] { return InMenuLoop(menuWindow); });
            Record(menuWindow);
            if (whileOpen_) whileOpen_();
            const int pick = answered < picks_.size() ? picks_[answered] : -1;
            ++answered;
            auto press = [menuWindow](WPARAM key) {
                PostMessageA(menuWindow, WM_KEYDOWN, key, 0);
                Sleep(15);
            };
            if (pick < 0) {
                press(VK_ESCAPE);
            } else {
                for (int i = 0; i <= pick; ++i) press(VK_DOWN);
                press(VK_RETURN);
            }
            for (int i = 0; i < 300 && IsWindow(menuWindow) && IsWindowVisible(menuWindow); ++i) Sleep(10);
        }
    }

    void Record(HWND menuWindow) {
        constexpr UINT kGetMenu = 0x01E1;  // MN_GETHMENU
        HMENU menu = reinterpret_cast<HMENU>(SendMessageA(menuWindow, kGetMenu, 0, 0));
        SeenMenu seen;
        const int count = menu ? GetMenuItemCount(menu) : 0;
        for (int i = 0; i < count; ++i) {
            char text[256] = {};
            GetMenuStringA(menu, i, text, sizeof text, MF_BYPOSITION);
            seen.items.push_back(text);
            if (GetMenuState(menu, i, MF_BYPOSITION) & MF_MENUBARBREAK) seen.columnStarts.push_back(i);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(seen);
    }

    std::vector<int> picks_;
    std::function<void()> whileOpen_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<SeenMenu> seen_;
    WinThread thread_;  // last: starts once everything else is in place
};

}  // namespace desktop
