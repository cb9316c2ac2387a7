// Waiting for what another thread or process does: a condition that side
// makes true, looked at every millisecond, with a timeout that only a fault
// reaches.
#pragma once

#include <windows.h>

#include <functional>

// True once `holds` is; false if it still is not after `ms` milliseconds.
inline bool WaitUntil(const std::function<bool()>& holds, DWORD ms = 10000) {
    const DWORD start = GetTickCount();
    while (!holds()) {
        if (GetTickCount() - start > ms) return holds();
        Sleep(1);
    }
    return true;
}
