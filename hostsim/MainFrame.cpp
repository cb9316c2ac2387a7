#include "hostsim/MainFrame.h"

#include "hostsim/WindowSupport.h"

namespace hostsim {

const char kMainFrameClass[] = "AfxFrameOrView";

MainFrame::MainFrame(bool visible) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = &MainFrame::Procedure;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_APPWORKSPACE + 1);
    wc.lpszClassName = kMainFrameClass;
    RegisterClassA(&wc);  // fails harmlessly when a second frame registers again
    // In the upper part of the screen: the machine's console opens centred on
    // the desktop, below the MIDI panel at the frame's bottom.
    hwnd_ = CreateWindowExA(kMainFrameExStyle, kMainFrameClass, "Stand-in host", kMainFrameStyle, 40, 10, 800, 430,
                            nullptr, nullptr, wc.hInstance, nullptr);
    if (!hwnd_) return;
    Bind(hwnd_, this);
    // CreateWindowEx may add extended bits of its own; the host's frame has exactly these.
    SetWindowLongA(hwnd_, GWL_EXSTYLE, kMainFrameExStyle);
    SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    if (visible) ShowWindow(hwnd_, SW_SHOWNOACTIVATE);
}

MainFrame::~MainFrame() { UnbindAndDestroy(hwnd_); }

LRESULT CALLBACK MainFrame::Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = BoundTo<MainFrame>(hwnd);
    if (self) {
        switch (message) {
        case WM_SIZE:
            if (self->content) MoveWindow(self->content, 0, 0, LOWORD(lParam), HIWORD(lParam), TRUE);
            break;
        case WM_COMMAND:
            // A menu choice has 0 in both places; an accelerator has 1 in the high word, and a
            // control puts its window handle in lParam.
            if (HIWORD(wParam) == 0 && lParam == 0 && self->onMenu) {
                self->onMenu(LOWORD(wParam));
                return 0;
            }
            break;
        case WM_INITMENUPOPUP:
            if (self->onMenuPopup) self->onMenuPopup(reinterpret_cast<HMENU>(wParam));
            break;
        case WM_CLOSE:
            if (self->onClose) {
                self->onClose();
                // Skips DefWindowProcA, which would destroy the window; closing is then up to the
                // handler.
                return 0;
            }
            break;
        }
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

}  // namespace hostsim
