/*
 * Draws a small panel with a controller number, a slider and eight piano keys, and pushes what the
 * user does with them into the MIDI queue. The slider sends control changes, a key sends a note on
 * when pressed and a note off when released. Each key is a child window whose control identifier
 * is its note, and it finds the panel through its parent window. The panel remembers the last
 * slider value and the pressed key, so that repeated messages send nothing twice.
 */
#include "hostsim/MidiPanel.h"

#include "hostsim/WindowSupport.h"

#include <commctrl.h>

#include <algorithm>
#include <iterator>
#include <string>

namespace hostsim {

namespace {

const char kPanelClass[] = "HostsimMidiPanel";
const char kKeyClass[] = "HostsimMidiKey";
constexpr int kNumberId = 1, kSliderId = 2;
constexpr int kFirstNote = 60;  // C4
// Semitones above kFirstNote, one for each name in kKeyNames: the fifth key is 60 + 7 = 67, "G4".
// The two arrays must keep the same length and order.
constexpr int kOctave[] = {0, 2, 4, 5, 7, 9, 11, 12};
constexpr const char* kKeyNames[] = {"C4", "D4", "E4", "F4", "G4", "A4", "B4", "C5"};
constexpr int kKeyWidth = 32, kKeyHeight = 34, kVelocity = 100;
constexpr int kFirstController = 1;

// For a child window the menu argument of CreateWindowExA carries the control identifier. The font
// is a stock object, so nobody has to delete it.
HWND Child(HWND parent, const char* className, const char* text, DWORD style, int x, int y, int width, int height,
           int id = 0) {
    HWND child = CreateWindowExA(0, className, text, WS_CHILD | WS_VISIBLE | style, x, y, width, height, parent,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleA(nullptr), nullptr);
    SendMessageA(child, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
    return child;
}

}  // namespace

MidiPanel::MidiPanel(HWND parent, MidiQueue& queue) : queue_(queue) {
    // The up-down and trackbar classes must be registered before the controls below are created.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_BAR_CLASSES | ICC_UPDOWN_CLASS};
    InitCommonControlsEx(&controls);
    RegisterWindowClass(kPanelClass, &MidiPanel::Procedure, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1));
    // No background brush: PaintKey fills the whole key itself.
    RegisterWindowClass(kKeyClass, &MidiPanel::KeyProcedure, nullptr);
    hwnd_ = CreateWindowExA(0, kPanelClass, "MIDI", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, kWidth, kHeight,
                            parent, nullptr, GetModuleHandleA(nullptr), nullptr);
    if (!hwnd_) return;
    Bind(hwnd_, this);

    Child(hwnd_, "STATIC", "Controller", SS_NOPREFIX, 8, 27, 56, 16);
    // The up-down takes its width from the edit's right side.
    number_ = Child(hwnd_, "EDIT", std::to_string(kFirstController).c_str(), WS_BORDER | ES_NUMBER, 66, 24, 50, 20,
                    kNumberId);
    // UDS_SETBUDDYINT makes the up-down write its position into the edit, so the buddy is set
    // before range and position.
    HWND updown = Child(hwnd_, UPDOWN_CLASSA, "", UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS, 0, 0, 0, 0);
    SendMessageA(updown, UDM_SETBUDDY, reinterpret_cast<WPARAM>(number_), 0);
    SendMessageA(updown, UDM_SETRANGE32, 0, 127);
    SendMessageA(updown, UDM_SETPOS32, 0, kFirstController);
    slider_ = Child(hwnd_, TRACKBAR_CLASSA, "", TBS_HORZ | TBS_NOTICKS, 122, 22, 270, 26, kSliderId);
    SendMessageA(slider_, TBM_SETRANGE, TRUE, MAKELPARAM(0, 127));
    SendMessageA(slider_, TBM_SETPAGESIZE, 0, 16);
    value_ = Child(hwnd_, "STATIC", "0", SS_NOPREFIX, 398, 27, 40, 16);
    // Keys are 34 pixels apart, so the third starts at 8 + 2 * 34 = 76. Their identifiers run from
    // 60 to 72, clear of kNumberId and kSliderId.
    for (size_t i = 0; i < std::size(kOctave); ++i)
        Child(hwnd_, kKeyClass, kKeyNames[i], 0, 8 + static_cast<int>(i) * (kKeyWidth + 2), 52, kKeyWidth, kKeyHeight,
              kFirstNote + kOctave[i]);
}

MidiPanel::~MidiPanel() { UnbindAndDestroy(hwnd_); }

LRESULT CALLBACK MidiPanel::Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = BoundTo<MidiPanel>(hwnd);
    if (self) {
        switch (message) {
        case WM_PAINT: self->OnPaint(); return 0;
        case WM_HSCROLL:
            // lParam names the control that scrolled, and only the slider counts.
            if (reinterpret_cast<HWND>(lParam) == self->slider_) self->OnSlider();
            return 0;
        }
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

LRESULT CALLBACK MidiPanel::KeyProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // The keys have no object of their own; the one bound to the parent handles them all.
    auto* self = BoundTo<MidiPanel>(GetParent(hwnd));
    if (self) {
        switch (message) {
        case WM_PAINT: PaintKey(hwnd); return 0;
        case WM_LBUTTONDOWN:
        // In a window class with double-clicks, the second press of a fast pair arrives as this
        // message in place of WM_LBUTTONDOWN, so it has to play the note too.
        case WM_LBUTTONDBLCLK: self->OnKey(hwnd, true); return 0;
        case WM_LBUTTONUP:
        case WM_CAPTURECHANGED: self->OnKey(hwnd, false); return 0;
        }
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

void MidiPanel::OnPaint() {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(hwnd_, &paint);
    RECT r{};
    GetClientRect(hwnd_, &r);
    DrawEdge(dc, &r, EDGE_ETCHED, BF_RECT);
    SetBkMode(dc, TRANSPARENT);
    HGDIOBJ font = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    RECT title{8, 5, r.right - 8, 21};
    DrawTextA(dc, "MIDI in (Wine offers no device): these send on channel 0", -1, &title,
              DT_LEFT | DT_SINGLELINE | DT_NOPREFIX);
    SelectObject(dc, font);
    EndPaint(hwnd_, &paint);
}

void MidiPanel::OnSlider() {
    const int value = static_cast<int>(SendMessageA(slider_, TBM_GETPOS, 0, 0));
    // A trackbar also reports when a drag ends or the position has not moved; those repeats are
    // dropped here.
    if (value == sent_) return;
    sent_ = value;
    SetWindowTextA(value_, std::to_string(value).c_str());
    BOOL ok = FALSE;
    const int number = static_cast<int>(GetDlgItemInt(hwnd_, kNumberId, &ok, FALSE));
    // The up-down's range does not limit typed numbers, so 200 is sent as 127. An empty field
    // makes GetDlgItemInt fail, and kFirstController is used.
    Send(MidiEvent::kControlChange, ok ? std::min(number, 127) : kFirstController, value);
}

void MidiPanel::OnKey(HWND key, bool down) {
    // Nothing to do when the key is already in the wanted state: a press of the pressed key, or a
    // release of one that is not pressed. This also ends the second call that ReleaseCapture
    // causes, so a release sends a single note off.
    if (down == (pressed_ == key)) return;
    const int note = GetDlgCtrlID(key);
    if (down) {
        pressed_ = key;
        // With the capture the key gets the button's release even when the mouse has left it.
        SetCapture(key);
    } else {
        pressed_ = nullptr;  // before ReleaseCapture, whose WM_CAPTURECHANGED comes back here
        if (GetCapture() == key) ReleaseCapture();
    }
    // The key's colour depends on the capture, which has just changed, so it must be painted
    // again.
    InvalidateRect(key, nullptr, TRUE);
    Send(MidiEvent::kNote, note, down ? kVelocity : 0);
}

void MidiPanel::PaintKey(HWND key) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(key, &paint);
    RECT r{};
    GetClientRect(key, &r);
    // Having the capture is what marks a key as pressed here, since this function gets only the
    // window and not the panel.
    const bool down = GetCapture() == key;
    Brush fill(CreateSolidBrush(down ? RGB(176, 200, 240) : RGB(255, 255, 255)));
    FillRect(dc, &r, fill.get());
    FrameRect(dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    char name[8] = {};
    GetWindowTextA(key, name, sizeof name);
    SetBkMode(dc, TRANSPARENT);
    HGDIOBJ font = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    RECT label{r.left, r.bottom - 18, r.right, r.bottom - 2};
    DrawTextA(dc, name, -1, &label, DT_CENTER | DT_SINGLELINE | DT_NOPREFIX);
    // Puts the old font back before EndPaint gives up the device context.
    SelectObject(dc, font);
    EndPaint(key, &paint);
}

// Channel and tick keep their defaults of 0, so the event goes out on channel 0 before the next
// tick.
void MidiPanel::Send(MidiEvent::Kind kind, int number, int value) {
    MidiEvent event;
    event.kind = kind;
    event.number = number;
    event.value = value;
    queue_.Push(event);
}

}  // namespace hostsim
