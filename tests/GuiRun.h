// The --gui program as a person uses it, in a child process: its windows
// found by their text, its menu bar's commands posted, its main window closed.
#pragma once

#include "hostsim/MachineView.h"
#include "tests/ChildProcess.h"
#include "tests/WaitUntil.h"
#include "tests/WinThread.h"
#include "tests/gtest.h"

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

struct ChildWindowSearch {
    DWORD process;
    const char* text;
    HWND found = nullptr;
};

inline BOOL CALLBACK FindChildWindow(HWND window, LPARAM param) {
    auto& search = *reinterpret_cast<ChildWindowSearch*>(param);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    char text[128] = {};
    GetWindowTextA(window, text, sizeof text);
    if (process != search.process || std::string(text) != search.text) return TRUE;
    search.found = window;
    return FALSE;
}

inline HWND WaitForWindowOf(const std::atomic<DWORD>& process, const char* text) {
    ChildWindowSearch search{process, text};
    WaitUntil(
        [&] {
            search.process = process;
            EnumWindows(&FindChildWindow, reinterpret_cast<LPARAM>(&search));
            return search.found != nullptr;
        },
        30000);
    return search.found;
}

// `act` works on the program's windows once the main window is there, then
// the main window is closed. `ranUntilClosed`: the program was still running
// then; `ended`: it ended within `endsWithinMs` of the close (else it is
// ended), which `closeTookMs` tells.
struct GuiRun {
    ChildResult result;
    bool ranUntilClosed = false;
    bool ended = false;
    DWORD closeTookMs = 0;
};

inline GuiRun RunGui(const std::vector<std::string>& args, const std::function<void(DWORD, HWND)>& act,
                     DWORD endsWithinMs = 60000) {
    GuiRun run;
    std::atomic<DWORD> child{0};
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WinThread runner([&] {
        std::vector<std::string> all = {"run", "--gui", "--answer", "yes"};
        all.insert(all.end(), args.begin(), args.end());
        run.result = RunHostsim(all, 120000 + endsWithinMs, [&child](DWORD id) { child = id; });
        SetEvent(done);
    });
    HWND frame = WaitForWindowOf(child, "Stand-in host");
    EXPECT_NE(frame, nullptr);
    if (frame) {
        act(child, frame);
        run.ranUntilClosed = WaitForSingleObject(done, 0) == WAIT_TIMEOUT;
        const DWORD closed = GetTickCount();
        PostMessageA(frame, WM_CLOSE, 0, 0);
        run.ended = WaitForSingleObject(done, endsWithinMs) == WAIT_OBJECT_0;
        run.closeTookMs = GetTickCount() - closed;
        if (!run.ended)
            if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, child)) {
                TerminateProcess(process, 99);
                CloseHandle(process);
            }
    }
    runner.join();
    CloseHandle(done);
    return run;
}

// The machine's menu line `index` (from 0) of the first machine; menus
// cannot be read from another process.
inline void PostCommand(HWND frame, int index) { PostMessageA(frame, WM_COMMAND, hostsim::CommandMenuId(0, index), 0); }

// "Show Console", the seventh line of the first machine's menu.
inline HWND ShowConsoleOf(DWORD process, HWND frame) {
    PostCommand(frame, 6);
    return WaitForWindowOf(process, "Vexor Console");
}

// "Show Peer Controllers", the fourth line.
inline HWND ShowPeersOf(DWORD process, HWND frame) {
    PostCommand(frame, 3);
    return WaitForWindowOf(process, "Vexor Peers");
}
