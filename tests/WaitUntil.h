// Waiting for what another thread or process does: a condition that side
// makes true, looked at every millisecond, with a timeout that only a fault
// reaches.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

// True once `holds` is; false if it still is not after `ms` milliseconds.
inline bool WaitUntil(const std::function<bool()>& holds, DWORD ms = 10000) {
    const DWORD start = GetTickCount();
    while (!holds()) {
        if (GetTickCount() - start > ms) return holds();
        Sleep(1);
    }
    return true;
}

// True once the file is there (another process makes it); false after `ms`.
inline bool WaitForFile(const std::string& path, DWORD ms = 30000) {
    return WaitUntil([&] { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }, ms);
}
