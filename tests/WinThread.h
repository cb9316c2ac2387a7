// Win32 threads for tests: under Winelib a std::thread has no Windows thread
// environment, so Win32 calls (critical sections included) must not run on one.
#pragma once

#include <windows.h>

#include <functional>

class WinThread {
public:
    explicit WinThread(std::function<void()> body) : body_(std::move(body)) {
        handle_ = CreateThread(nullptr, 0, &WinThread::Start, this, 0, nullptr);
    }
    ~WinThread() { join(); }
    WinThread(const WinThread&) = delete;
    WinThread& operator=(const WinThread&) = delete;

    void join() {
        if (!handle_) return;
        WaitForSingleObject(handle_, INFINITE);
        CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    static DWORD WINAPI Start(void* self) {
        static_cast<WinThread*>(self)->body_();
        return 0;
    }
    std::function<void()> body_;
    HANDLE handle_;
};
