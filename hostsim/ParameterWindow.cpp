/*
 * Shows a window per machine with one slider row for each parameter, and keeps the sliders in step
 * with the song. A slider move is shown at once and queued in the song under its mutex. In the
 * other direction, the song's callback posts a message to a hidden router window, whose procedure
 * rereads the values on the thread that owns the windows. Each window and slider holds a pointer
 * to its record in windows_, so a record must stay at its address until its window is gone.
 */
#include "hostsim/ParameterWindow.h"

#include "hostsim/RawCall.h"
#include "hostsim/WindowSupport.h"

#include <algorithm>

namespace hostsim {

namespace {

const char kWindowClass[] = "HostsimParameterWindow";
const char kSliderClass[] = "HostsimParamSlider";
const char kRouterClass[] = "HostsimParameterRouter";
const char kSliderText[] = "paramslider";
// Posted to the router from the thread that stored a value; wParam: the machine.
constexpr UINT kValueStored = WM_APP + 1;

constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
constexpr int kMargin = 8, kLabelWidth = 100, kGap = 4, kSliderWidth = 200, kValueWidth = 44;
constexpr int kRowHeight = 18, kRowPitch = 22, kThumbWidth = 8;
constexpr int kSliderLeft = kMargin + kLabelWidth + kGap;
constexpr int kValueLeft = kSliderLeft + kSliderWidth + kGap;
// The columns add up to 8 + 100 + 4 = 112 for the slider, 316 for the value and 368 for the whole
// client width.
constexpr int kClientWidth = kValueLeft + kValueWidth + kMargin;
// Up to 28 rows fit (8 + 28 * 22 = 624); from 29 rows on the window scrolls.
constexpr int kMaxClientHeight = 640;

// Ties a window to its object: the last argument of CreateWindowExA arrives with WM_NCCREATE and
// is kept in the user data. Messages before that one get null, which is why the procedures test
// the result. T must be the type of the pointer that was passed at creation.
template <class T>
T* Bound(HWND hwnd, UINT message, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    return reinterpret_cast<T*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
}

HWND Child(const char* className, const std::string& text, int left, int top, int width, HWND parent,
           void* param = nullptr) {
    // SS_NOPREFIX makes a static control show an '&' in a parameter's name as it is, not as an
    // underline mark.
    HWND child = CreateWindowExA(0, className, text.c_str(), WS_CHILD | WS_VISIBLE | SS_NOPREFIX, left, top, width,
                                 kRowHeight, parent, nullptr, GetModuleHandleA(nullptr), param);
    SendMessageA(child, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
    return child;
}

}  // namespace

ParameterWindows::ParameterWindows(Song& song, HWND owner) : song_(song), owner_(owner) {
    RegisterWindowClass(kWindowClass, &ParameterWindows::WindowProcedure, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1));
    RegisterWindowClass(kSliderClass, &ParameterWindows::SliderProcedure, nullptr);
    RegisterWindowClass(kRouterClass, &ParameterWindows::RouterProcedure, nullptr);
    // A message-only window belongs to the thread that creates it, so that thread must pump
    // messages for refreshes to happen.
    router_ =
        CreateWindowExA(0, kRouterClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleA(nullptr), this);
    const HWND router = router_;
    std::lock_guard<std::recursive_mutex> lock(song_.mutex);
    // May run on another thread, so it touches no window record: it captures only the router's
    // handle, and posting returns without waiting for the window thread.
    song_.onValueStored = [router](StandInMachine* m) {
        PostMessageA(router, kValueStored, reinterpret_cast<WPARAM>(m), 0);
    };
}

ParameterWindows::~ParameterWindows() {
    {
        std::lock_guard<std::recursive_mutex> lock(song_.mutex);
        // Cleared under the lock and before the router goes, so no later store posts to a
        // destroyed window.
        song_.onValueStored = nullptr;
    }
    // The handles are copied first because DestroyWindow leads through WM_NCDESTROY to Forget,
    // which removes the entry from windows_ and would break a loop over it.
    std::vector<HWND> open;
    for (const Window& w : windows_) open.push_back(w.hwnd);
    for (HWND hwnd : open) DestroyWindow(hwnd);
    DestroyWindow(router_);
}

HWND ParameterWindows::WindowOf(StandInMachine* machine) const {
    for (const Window& w : windows_)
        if (w.machine == machine) return w.hwnd;
    return nullptr;
}

const ParameterWindows::Slider* ParameterWindows::Find(StandInMachine* machine, int group, int track, int param) const {
    for (const Window& w : windows_)
        if (w.machine == machine)
            for (const Slider& s : w.sliders)
                if (s.group == group && s.track == track && s.param == param) return &s;
    return nullptr;
}

HWND ParameterWindows::SliderOf(StandInMachine* machine, int group, int track, int param) const {
    const Slider* s = Find(machine, group, track, param);
    return s ? s->hwnd : nullptr;
}

// Gives -1 when the machine has no open window or no such slider.
int ParameterWindows::ShownValue(StandInMachine* machine, int group, int track, int param) const {
    const Slider* s = Find(machine, group, track, param);
    return s ? s->value : -1;
}

// Reads the label itself, so it returns what is really on screen, cut to 63 characters, or an
// empty string without a slider.
std::string ParameterWindows::ShownText(StandInMachine* machine, int group, int track, int param) const {
    const Slider* s = Find(machine, group, track, param);
    char text[64] = {};
    if (s) GetWindowTextA(s->valueLabel, text, sizeof text);
    return text;
}

// A machine has at most one window; a second call brings up the one already open. The slider
// records are all made before any window, because the child windows keep their addresses.
HWND ParameterWindows::Open(StandInMachine* machine) {
    if (HWND open = WindowOf(machine)) {
        ShowWindow(open, SW_SHOW);
        SetActiveWindow(open);
        return open;
    }
    const CMachineInfo* info = machine->Info();
    Window& w = windows_.emplace_back();
    w.self = this;
    w.machine = machine;
    std::vector<std::string> labels;
    // Adds a slider record and its label at the same index. A null parameter description gives the
    // range 0 to 0 and no name.
    auto row = [&](int group, int track, int param, const CMachineParameter* p, const std::string& label) {
        w.sliders.push_back({this, machine, group, track, param, p ? p->MinValue : 0, p ? p->MaxValue : 0,
                             song_.ReadValue(machine, group, track, param)});
        labels.push_back(label + (p && p->Name ? p->Name : ""));
    };
    const int globals = info->numGlobalParameters;
    for (int i = 0; i < globals && info->Parameters; ++i) row(P_GLOBAL, 0, i, info->Parameters[i], "");
    int tracks;
    {
        std::lock_guard<std::recursive_mutex> lock(song_.mutex);
        // The count is taken once: tracks added later get no rows until the window is closed and
        // opened again.
        tracks = machine->trackCount;
    }
    // Parameters holds the globals first, then one set of track parameters shared by all tracks.
    // With 3 globals, the second parameter of track 1 is entry 3 + 1 = 4, and its label starts
    // with "1-".
    for (int t = 0; t < tracks && info->Parameters; ++t)
        for (int j = 0; j < info->numTrackParameters; ++j)
            row(P_TRACK, t, j, info->Parameters[globals + j], std::to_string(t) + "-");

    w.contentHeight = kMargin + static_cast<int>(w.sliders.size()) * kRowPitch;
    const bool scrolls = w.contentHeight > kMaxClientHeight;
    const DWORD style = kWindowStyle | (scrolls ? WS_VSCROLL : 0);
    // AdjustWindowRectEx makes no room for a vertical scroll bar, so its width is added here.
    RECT frame{0, 0, kClientWidth + (scrolls ? GetSystemMetrics(SM_CXVSCROLL) : 0),
               std::min(w.contentHeight, kMaxClientHeight)};
    AdjustWindowRectEx(&frame, style, FALSE, 0);
    // The new record is already counted, hence the minus one: the first window opens at 870, 60
    // and the next 24 pixels further right and down.
    const int cascade = 24 * static_cast<int>(windows_.size() - 1);
    w.hwnd = CreateWindowExA(0, kWindowClass, (machine->name + " - Parameters").c_str(), style, 870 + cascade,
                             60 + cascade, frame.right - frame.left, frame.bottom - frame.top, owner_, nullptr,
                             GetModuleHandleA(nullptr), &w);
    // w.hwnd is still null during creation, so Forget cannot have matched this record; it is
    // removed here.
    if (!w.hwnd) {
        windows_.pop_back();
        return nullptr;
    }
    for (size_t k = 0; k < w.sliders.size(); ++k) {
        Slider& s = w.sliders[k];
        const int top = kMargin + static_cast<int>(k) * kRowPitch;
        Child("STATIC", labels[k], kMargin, top, kLabelWidth, w.hwnd);
        // The slider window keeps this address as its user data, so w.sliders must not grow or
        // shrink from here on.
        s.hwnd = Child(kSliderClass, kSliderText, kSliderLeft, top, kSliderWidth, w.hwnd, &s);
        s.valueLabel = Child("STATIC", ValueText(s, s.value), kValueLeft, top, kValueWidth, w.hwnd);
    }
    if (scrolls) {
        // The range includes its last value, hence the height minus one. For 30 rows (668 pixels)
        // and a page of 640 the bar stops at 28, the same limit that Scroll works out.
        SCROLLINFO scroll{sizeof scroll,
                          SIF_RANGE | SIF_PAGE | SIF_POS,
                          0,
                          w.contentHeight - 1,
                          static_cast<UINT>(kMaxClientHeight),
                          0,
                          0};
        SetScrollInfo(w.hwnd, SB_VERT, &scroll, TRUE);
    }
    ShowWindow(w.hwnd, SW_SHOW);
    return w.hwnd;
}

void ParameterWindows::Scroll(Window& w, int to) {
    RECT client{};
    GetClientRect(w.hwnd, &client);
    // If the client area is taller than the content the limit is negative, and the outer max
    // brings it back to 0.
    to = std::max(0, std::min(to, w.contentHeight - static_cast<int>(client.bottom)));
    if (to == w.scroll) return;
    // The shift is old minus new: going from 0 to 22 moves the content up by 22. SW_SCROLLCHILDREN
    // moves the sliders and labels along with it.
    ScrollWindowEx(w.hwnd, 0, w.scroll - to, nullptr, nullptr, nullptr, nullptr,
                   SW_SCROLLCHILDREN | SW_INVALIDATE | SW_ERASE);
    w.scroll = to;
    SetScrollPos(w.hwnd, SB_VERT, to, TRUE);
}

// Frees the record together with its sliders, so no pointer to either may be used afterwards.
void ParameterWindows::Forget(HWND hwnd) {
    windows_.remove_if([hwnd](const Window& w) { return w.hwnd == hwnd; });
}

// Changes the display only. Queueing is left to SetFromMouse, so a refresh from the song is not
// sent back to it.
void ParameterWindows::ShowValue(Slider& s, int value) {
    s.value = value;
    InvalidateRect(s.hwnd, nullptr, TRUE);
    SetWindowTextA(s.valueLabel, ValueText(s, value).c_str());
}

// What the machine says of the value (slot 14, DescribeValue, with the
// parameter's index among globals then track parameters), or the number.
std::string ParameterWindows::ValueText(const Slider& s, int value) {
    if (s.machine->instance && (s.group == P_GLOBAL || s.group == P_TRACK)) {
        // The track does not enter into the index: with 3 globals, track parameter 1 is index 4 on
        // every track.
        const int index = s.group == P_GLOBAL ? s.param : s.machine->Info()->numGlobalParameters + s.param;
        const char* described = CallSlot<const char*>(s.machine->instance, 14, index, value);
        // A null or empty description falls through to the plain number.
        if (described && *described) return described;
    }
    return std::to_string(value);
}

void ParameterWindows::SetFromMouse(Slider& s, int x) {
    RECT client{};
    GetClientRect(s.hwnd, &client);
    // At least 1, since it is the divisor below; a slider 200 wide has a travel of 192.
    const int travel = std::max(1, static_cast<int>(client.right) - kThumbWidth);
    // Puts the middle of the thumb under the cursor and keeps it inside the slider.
    const int offset = std::max(0, std::min(x - kThumbWidth / 2, travel));
    // Half the travel is added to round to the nearest value. For a range of 0 to 127 and x = 100,
    // offset is 96 and (96 * 127 + 96) / 192 = 64. The product is formed in 64 bits so that wide
    // ranges do not overflow.
    const int value =
        s.min + static_cast<int>((static_cast<long long>(offset) * (s.max - s.min) + travel / 2) / travel);
    // Moves that stay within one value queue nothing.
    if (value == s.value) return;
    ShowValue(s, value);
    std::lock_guard<std::recursive_mutex> lock(song_.mutex);
    // The check and the push share one lock, so the machine cannot leave the song between them by
    // a change made under that mutex.
    if (song_.IsPresent(s.machine->handle())) song_.queued.push_back({s.machine, s.group, s.track, s.param, value});
}

void ParameterWindows::Refresh(StandInMachine* machine) {
    for (Window& w : windows_) {
        // The pointer from the message is only compared here, so a machine without an open window
        // is never looked into.
        if (w.machine != machine) continue;
        for (Slider& s : w.sliders) {
            if (GetCapture() == s.hwnd) continue;  // the user is moving it
            const int value = song_.ReadValue(machine, s.group, s.track, s.param);
            if (value != s.value) ShowValue(s, value);
        }
    }
}

void ParameterWindows::PaintSlider(const Slider& s) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(s.hwnd, &paint);
    RECT client{};
    GetClientRect(s.hwnd, &client);
    FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));
    const int middle = client.bottom / 2;
    RECT groove{0, middle - 2, client.right, middle + 2};
    FillRect(dc, &groove, GetSysColorBrush(COLOR_BTNSHADOW));
    const int travel = std::max(1, static_cast<int>(client.right) - kThumbWidth);
    const int range = s.max - s.min;
    // A value outside the range is drawn at the nearer end.
    const int clamped = std::max(s.min, std::min(s.value, s.max));
    // The reverse of SetFromMouse, rounded down: 64 in a range of 0 to 127 gives 64 * 192 / 127 =
    // 96. A parameter with a single value keeps its thumb at the left.
    const int left = range > 0 ? static_cast<int>(static_cast<long long>(clamped - s.min) * travel / range) : 0;
    RECT thumb{left, 1, left + kThumbWidth, client.bottom - 1};
    FillRect(dc, &thumb, GetSysColorBrush(COLOR_HIGHLIGHT));
    FrameRect(dc, &thumb, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    EndPaint(s.hwnd, &paint);
}

LRESULT CALLBACK ParameterWindows::WindowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Window* w = Bound<Window>(hwnd, message, lParam);
    if (w) {
        switch (message) {
        case WM_VSCROLL: {
            RECT client{};
            GetClientRect(hwnd, &client);
            int to = w->scroll;
            switch (LOWORD(wParam)) {
            case SB_LINEUP: to -= kRowPitch; break;
            case SB_LINEDOWN: to += kRowPitch; break;
            case SB_PAGEUP: to -= client.bottom; break;
            case SB_PAGEDOWN: to += client.bottom; break;
            case SB_THUMBTRACK:
            // The position comes as 16 bits of wParam. Codes not listed here leave `to` unchanged,
            // and Scroll then returns at once.
            case SB_THUMBPOSITION: to = HIWORD(wParam); break;
            }
            w->self->Scroll(*w, to);
            return 0;
        }
        case WM_MOUSEWHEEL:
            // One notch is three rows, 66 pixels; a turn away from the user is positive and so
            // scrolls up.
            w->self->Scroll(*w, w->scroll - GET_WHEEL_DELTA_WPARAM(wParam) / WHEEL_DELTA * 3 * kRowPitch);
            return 0;
        case WM_NCDESTROY: {
            // After the children: nothing refers to the window's record any more.
            ParameterWindows* self = w->self;
            // Forget frees the record behind w, which is why `self` is taken from it first and the
            // user data is cleared; DefWindowProcA then finishes the message without it.
            SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
            self->Forget(hwnd);
            break;
        }
        }
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

LRESULT CALLBACK ParameterWindows::SliderProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Slider* s = Bound<Slider>(hwnd, message, lParam);
    if (s) {
        // Signed, because with the mouse captured the cursor can go left of the slider; read as
        // unsigned, -1 would become 65535 and throw the thumb to the far right.
        const int x = static_cast<short>(LOWORD(lParam));
        switch (message) {
        case WM_PAINT: PaintSlider(*s); return 0;
        case WM_ERASEBKGND: return 1;  // the paint covers everything
        case WM_LBUTTONDOWN:
            // Capture keeps the moves coming when the cursor leaves the slider, and it also tells
            // Refresh to leave this slider alone.
            SetCapture(hwnd);
            s->self->SetFromMouse(*s, x);
            return 0;
        case WM_MOUSEMOVE:
            if (GetCapture() == hwnd) s->self->SetFromMouse(*s, x);
            return 0;
        case WM_LBUTTONUP:
            if (GetCapture() == hwnd) ReleaseCapture();
            return 0;
        }
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

LRESULT CALLBACK ParameterWindows::RouterProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = Bound<ParameterWindows>(hwnd, message, lParam);
    // The message carries the machine but no value, so several waiting messages for one machine
    // all just read what is current.
    if (self && message == kValueStored) {
        self->Refresh(reinterpret_cast<StandInMachine*>(wParam));
        return 0;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

}  // namespace hostsim
