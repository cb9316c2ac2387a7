// The host's main frame window: the owner the machine finds for its dialogs,
// tool windows and menus.
#pragma once

#include <windows.h>

namespace hostsim {

constexpr DWORD kMainFrameStyle = WS_CLIPSIBLINGS | WS_OVERLAPPEDWINDOW;  // 0x04CF0000
constexpr DWORD kMainFrameExStyle = WS_EX_WINDOWEDGE | WS_EX_ACCEPTFILES;  // 0x110
extern const char kMainFrameClass[];

// Created on the calling thread, which must pump its messages; destroyed with the object.
class MainFrame {
public:
    explicit MainFrame(bool visible = true);
    ~MainFrame();
    MainFrame(const MainFrame&) = delete;
    MainFrame& operator=(const MainFrame&) = delete;

    HWND hwnd() const { return hwnd_; }

private:
    HWND hwnd_ = nullptr;
};

}  // namespace hostsim
