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

// Runs a function on the thread that made it, inside whatever message loop
// that thread is in at the moment: as the host's removal of a machine comes
// through the loop of a dialog or a menu that machine opened.
class OnUiThread {
public:
    OnUiThread() {
        WNDCLASSA wc{};
        wc.lpfnWndProc = &OnUiThread::Procedure;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "TestUiThreadCall";
        RegisterClassA(&wc);
        hwnd_ = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    }
    ~OnUiThread() { DestroyWindow(hwnd_); }
    OnUiThread(const OnUiThread&) = delete;
    OnUiThread& operator=(const OnUiThread&) = delete;
    // [any thread] Returns once `call` has run.
    void Run(std::function<void()> call) const { SendMessageA(hwnd_, WM_APP, 0, reinterpret_cast<LPARAM>(&call)); }

private:
    static LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message != WM_APP) return DefWindowProcA(hwnd, message, wParam, lParam);
        (*reinterpret_cast<std::function<void()>*>(lParam))();
        return 0;
    }
    HWND hwnd_;
};
