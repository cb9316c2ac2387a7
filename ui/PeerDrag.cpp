// Binding a controller by dragging its bar onto a host parameter slider: the
// bar shows what lies under the pointer, its colour and the cursor whether a
// release would bind, and the slider under it is framed. CTRL at the release
// goes on with the next controller.
#include "hostwin/SliderHitTest.h"
#include "peer/PeerCtrl.h"
#include "ui/PeerCtrlView.h"

#include <cstdio>

namespace Tamsic {

namespace {

constexpr char kNothingUnder[] = "Drag to Parameter Slider";
constexpr char kMachineNotFound[] =
    "Cannot find machine. Make sure you have not renamed it after opening the parameter window.";

POINT ScreenPoint(HWND window, LPARAM point) {
    POINT p{static_cast<short>(LOWORD(point)), static_cast<short>(HIWORD(point))};
    ClientToScreen(window, &p);
    return p;
}

bool KeyDown(int key) { return GetKeyState(key) < 0; }

// A window's client-area DC, released with the object.
class ClientDC {
public:
    explicit ClientDC(HWND window) : window_(window), dc_(GetDC(window)) {}
    ~ClientDC() {
        if (dc_) ReleaseDC(window_, dc_);
    }
    ClientDC(const ClientDC&) = delete;
    ClientDC& operator=(const ClientDC&) = delete;
    HDC get() const { return dc_; }

private:
    HWND window_;
    HDC dc_;
};

// An object selected into a DC, and the one it replaced put back.
class Selection {
public:
    Selection(HDC dc, HGDIOBJ object) : dc_(dc), previous_(SelectObject(dc, object)) {}
    ~Selection() { SelectObject(dc_, previous_); }
    Selection(const Selection&) = delete;
    Selection& operator=(const Selection&) = delete;

private:
    HDC dc_;
    HGDIOBJ previous_;
};

void Unframe(HWND& highlighted) {
    if (!highlighted) return;
    InvalidateRect(highlighted, nullptr, TRUE);  // the slider repaints without the frame
    highlighted = nullptr;
}

}  // namespace

using Bar = PeerCtrlView::PeerCtrlBar;

void Bar::BeginDrag() {
    PeerCtrlView& v = *view;
    if (v.dragging_) return;
    v.SelectBank(index / PeerCtrlView::kBarsPerBank);
    v.dragging_ = true;
    Unframe(highlighted);
    SetCapture(hwnd());
    v.savedFocus_ = SetFocus(hwnd());
    v.savedCursor_ = SetCursor(v.crossCursor_);
    RefreshColours();
    RefreshText();
}

void Bar::DragFeedback(LPARAM point) {
    PeerCtrlView& v = *view;
    if (!v.dragging_) return;
    SliderTarget target = NewTarget();
    const bool found = HitTestSlider(target, ScreenPoint(hwnd(), point));
    dropAllowed = target.parameter != nullptr;
    SetHighlight(found && dropAllowed ? target.slider : nullptr);
    SetWindowTextA(hwnd(), found ? StatusText(target).c_str() : kNothingUnder);
    RefreshColours();
    SetCursor(dropAllowed ? v.crossCursor_ : v.noCursor_);
    if (!KeyDown(VK_LBUTTON) && !KeyDown(VK_CONTROL)) EndDrag();
}

std::string Bar::StatusText(const SliderTarget& target) {
    if (!target.targetMachine) return kMachineNotFound;
    if (!target.parameter) return target.machineName + "->???";
    const char* name = target.parameter->Name ? target.parameter->Name : "";
    if (target.track > 0) return target.machineName + "->" + std::to_string(target.track - 1) + "-" + name;
    return target.machineName + "->" + name;
}

void Bar::SetHighlight(HWND window) {
    if (window == highlighted) return;
    Unframe(highlighted);
    highlighted = window;
    if (!window) return;
    RECT client{};
    GetClientRect(window, &client);
    ClientDC dc(window);
    if (!dc.get()) return;
    const int mode = SetBkMode(dc.get(), TRANSPARENT);
    GdiObject<HPEN> pen(CreatePen(PS_INSIDEFRAME, 2, RGB(255, 255, 255)));
    {
        Selection penSelected(dc.get(), pen.get());
        Selection brushSelected(dc.get(), GetStockObject(NULL_BRUSH));
        SetROP2(dc.get(), R2_XORPEN);
        Rectangle(dc.get(), client.left, client.top, client.right, client.bottom);
        SetROP2(dc.get(), R2_COPYPEN);
    }
    SetBkMode(dc.get(), mode);
}

void Bar::EndDrag() {
    PeerCtrlView& v = *view;
    if (!v.dragging_) return;
    ReleaseCapture();
    Unframe(highlighted);
    SetCursor(v.savedCursor_);
    SetFocus(v.savedFocus_);
    v.dragging_ = false;
    RefreshColours();
    RefreshText();
}

void Bar::Drop(LPARAM point) {
    PeerCtrlView& v = *view;
    if (!v.dragging_) return;
    EndDrag();
    SliderTarget target = NewTarget();
    HitTestSlider(target, ScreenPoint(hwnd(), point));
    // The menus wait for the user here; nothing of the machine is locked.
    if (!CompleteTarget(target)) return;
    Bind(target);
    if (KeyDown(VK_CONTROL) && index + 1 < PeerCtrlView::kBarCount) {
        PeerCtrlBar& next = v.bars_[index + 1];
        if (!v.dragging_) {
            next.dropAllowed = false;
            next.BeginDrag();
        }
    }
}

void Bar::Bind(const SliderTarget& target) {
    if (target.parameterIndex == -1 || !controller) return;
    controller->ClearTarget();
    // A slider of track row t binds track t; a track parameter picked from the
    // menu has no row and binds no track (-1).
    const int group = target.track == 0 ? P_GLOBAL : P_TRACK;
    const int track = target.track > 0 ? target.track - 1 : -1;
    controller->SetTarget(target.targetMachine, group, target.parameterIndex, track);
    RefreshColours();
    RefreshText();
}

}  // namespace Tamsic
