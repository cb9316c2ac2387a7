// The floating frame of the machine's two tool windows: it holds one view of
// type T, fits its client area to the view, takes its first place on the
// screen, hides instead of closing and passes WM_NOTIFY to the host.
#pragma once

#include "ui/Messages.h"
#include "ui/Window.h"

#include <utility>

namespace Tamsic {

constexpr DWORD kToolFrameExStyle = WS_EX_CONTROLPARENT | WS_EX_WINDOWEDGE | WS_EX_TOOLWINDOW;
// WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, with a sizing
// border for the console; the low bits 0x44 mean nothing to the frame's class.
constexpr DWORD kConsoleFrameStyle = 0x06CE0044;
constexpr DWORD kPeerFrameStyle = 0x06CA0044;
// WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN
constexpr DWORD kViewStyle = 0x56000000;

template <class T>
class ToolWindow : public Window {
public:
    // [UI thread] Creates the hidden frame, owned by `owner` (may be null).
    HWND Create(HWND owner, const char* text, DWORD style) {
        return Window::Create(kToolFrameExStyle, WindowClass(), text, style, owner);
    }

    // Attaches the view and fits the frame around its current size.
    void SetView(T& attached) {
        view = &attached;
        SetParent(attached.hwnd(), hwnd());
        RECT client{};
        GetClientRect(attached.hwnd(), &client);
        SetClientSize(client.right - client.left, client.bottom - client.top);
        FitView();
    }

    // Resizes the frame, keeping its top-left corner, to a client area of width × height.
    void SetClientSize(int width, int height) {
        RECT frame{}, client{};
        GetWindowRect(hwnd(), &frame);
        GetClientRect(hwnd(), &client);
        MoveWindow(hwnd(), frame.left, frame.top, (frame.right - frame.left) - (client.right - client.left) + width,
                   (frame.bottom - frame.top) - (client.bottom - client.top) + height, TRUE);
    }

    // The first position: centred on `reference` (null: the owner), kept inside
    // the work area of the nearest monitor, right and bottom edges first.
    void CenterOn(HWND reference) {
        if (!reference) reference = GetWindow(hwnd(), GW_OWNER);
        if (reference && (GetWindowLongA(reference, GWL_STYLE) & (WS_VISIBLE | WS_MINIMIZE)) != WS_VISIBLE)
            reference = nullptr;
        HMONITOR monitor = MonitorFromWindow(reference ? reference : hwnd(), MONITOR_DEFAULTTONEAREST);
        MONITORINFO info{};
        info.cbSize = sizeof info;
        if (!monitor || !GetMonitorInfoA(monitor, &info)) return;
        const RECT& area = info.rcWork;
        RECT centre = area, frame{};
        if (reference) GetWindowRect(reference, &centre);
        GetWindowRect(hwnd(), &frame);
        const int w = frame.right - frame.left, h = frame.bottom - frame.top;
        int x = (centre.left + centre.right) / 2 - w / 2;
        int y = (centre.top + centre.bottom) / 2 - h / 2;
        if (x + w > area.right) x = area.right - w;
        if (x < area.left) x = area.left;
        if (y + h > area.bottom) y = area.bottom - h;
        if (y < area.top) y = area.top;
        SetWindowPos(hwnd(), nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }

    // The host's main window when the frame was made; WM_NOTIFY goes there.
    HWND notifyTarget = nullptr;
    // Not owned: frames and views are members of the machine object.
    T* view = nullptr;

private:
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (UWM_KEEPFOREGROUND && message == UWM_KEEPFOREGROUND) return OnKeepForeground();
        switch (message) {
        case WM_SIZE: OnSize(); break;
        case WM_CLOSE: return OnClose();
        case WM_NOTIFY: return OnNotify(wParam, lParam);
        case WM_DESTROY:
            destroying_ = true;
            OnDestroy();
            break;
        case WM_NCDESTROY: OnNcDestroy(); break;
        }
        return Default(message, wParam, lParam);
    }

    void OnSize() {
        if (view && view->hwnd()) FitView();
    }
    LRESULT OnClose() {
        ShowWindow(hwnd(), SW_HIDE);  // closing never destroys a frame
        return 0;
    }
    LRESULT OnNotify(WPARAM wParam, LPARAM lParam) {
        return notifyTarget ? SendMessageA(notifyTarget, WM_NOTIFY, wParam, lParam) : 0;
    }
    void OnDestroy() {
        if (view && view->hwnd()) DestroyWindow(view->hwnd());
    }
    // The frame lets go of its window here. A WM_NCDESTROY sent from outside
    // leaves the window alive, its view still in it: the view goes now, so
    // that the next Show makes both anew, and the empty frame is hidden.
    void OnNcDestroy() {
        if (std::exchange(destroying_, false)) return;
        OnDestroy();
        ShowWindow(hwnd(), SW_HIDE);
    }
    LRESULT OnKeepForeground() {
        SetActiveWindow(hwnd());
        return 0;
    }

    // WM_DESTROY came: the WM_NCDESTROY that follows ends the window.
    bool destroying_ = false;

    void FitView() {
        RECT client{};
        GetClientRect(hwnd(), &client);
        MoveWindow(view->hwnd(), client.left, client.top, client.right - client.left, client.bottom - client.top, TRUE);
    }

    // One class per instantiation, registered with the first frame.
    static ATOM WindowClass() {
        return RegisterOwnClass(T::kFrameKind, CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS,
                                reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1), LoadCursor(nullptr, IDC_ARROW));
    }
};

}  // namespace Tamsic
