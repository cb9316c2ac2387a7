#include "hostsim/MainFrame.h"

namespace hostsim {

const char kMainFrameClass[] = "AfxFrameOrView";

MainFrame::MainFrame(bool visible) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_APPWORKSPACE + 1);
    wc.lpszClassName = kMainFrameClass;
    RegisterClassA(&wc);  // fails harmlessly when a second frame registers again
    hwnd_ = CreateWindowExA(kMainFrameExStyle, kMainFrameClass, "Stand-in host", kMainFrameStyle,
                            40, 40, 800, 600, nullptr, nullptr, wc.hInstance, nullptr);
    if (!hwnd_) return;
    // CreateWindowEx may add extended bits of its own; the host's frame has exactly these.
    SetWindowLongA(hwnd_, GWL_EXSTYLE, kMainFrameExStyle);
    SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    if (visible) ShowWindow(hwnd_, SW_SHOWNOACTIVATE);
}

MainFrame::~MainFrame() {
    if (hwnd_) DestroyWindow(hwnd_);
}

}  // namespace hostsim
