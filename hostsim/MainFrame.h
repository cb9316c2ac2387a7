// The host's main frame window: the owner the machine finds for its dialogs,
// tool windows and menus. In --gui mode it also holds the machine view and
// a menu bar.
#pragma once

#include <windows.h>

#include <functional>

namespace hostsim {

constexpr DWORD kMainFrameStyle = WS_CLIPSIBLINGS | WS_OVERLAPPEDWINDOW;   // 0x04CF0000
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

    // Menu commands (WM_COMMAND from a menu) go here.
    std::function<void(WORD id)> onMenu;
    // A menu of the menu bar is about to open (WM_INITMENUPOPUP).
    std::function<void(HMENU menu)> onMenuPopup;
    // The close box; without a handler the frame is destroyed as usual.
    std::function<void()> onClose;
    // Fills the client area, following its size.
    HWND content = nullptr;

private:
    static LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    HWND hwnd_ = nullptr;
};

}  // namespace hostsim
