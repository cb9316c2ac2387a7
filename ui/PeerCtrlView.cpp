#include "ui/PeerCtrlView.h"

#include "ui/Messages.h"
#include "ui/ToolWindow.h"

namespace Tamsic {

HWND PeerCtrlView::Create(HWND frame) {
    static constexpr char kKind[] = "PeerCtrlView";
    const ATOM viewClass = RegisterOwnClass(kKind, CS_OWNDC | CS_DBLCLKS,
                                            reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1),
                                            LoadCursor(nullptr, IDC_ARROW));
    return Window::Create(0, viewClass, "", kViewStyle, frame);
}

LRESULT PeerCtrlView::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (UWM_UPDATEPEERS && message == UWM_UPDATEPEERS) {
        InvalidateRect(hwnd(), nullptr, TRUE);
        return 0;
    }
    if (message == WM_CREATE) MoveWindow(hwnd(), 0, 0, kWidth, kHeight, TRUE);
    return Default(message, wParam, lParam);
}

}  // namespace Tamsic
