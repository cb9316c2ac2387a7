/*
 * Shows the machine's controllers as rows of text and repaints a row only when its text or colour
 * has changed. Creating the view's window makes the bar windows, hidden, and shows the first bank;
 * the bar objects and the font outlive that window and serve the next one. An update message leads
 * to a refresh of the bars, at once or through a timer when the previous refresh was too recent.
 * Mouse input goes to the bar itself, which starts a drag or clears its controller's target, while
 * one drag flag in the view is shared by all bars.
 */
#include "ui/PeerCtrlView.h"

#include "hostwin/SliderHitTest.h"
#include "machine/Vexor.h"
#include "ui/Messages.h"
#include "ui/ToolWindow.h"

#include <cstdio>
#include <cstring>

namespace Tamsic {

namespace {

// WS_CHILD | WS_BORDER | SS_NOPREFIX | SS_NOTIFY | SS_ENDELLIPSIS: hidden until
// its bank is shown; SS_NOTIFY lets the static control take the mouse.
constexpr DWORD kBarStyle = WS_CHILD | WS_BORDER | SS_NOPREFIX | SS_NOTIFY | SS_ENDELLIPSIS;
// Bars lie one pixel apart: the last row starts at 18 + 31 * 17 = 545 and ends at 561, just inside
// the view's height of 562.
constexpr int kBarWidth = 240, kBarHeight = 16, kBarPitch = 17, kFirstBarTop = 18;
constexpr int kHeaderHeight = 16;
constexpr UINT_PTR kRefreshTimer = 1;

struct Colours {
    COLORREF back, text;
};

std::string TextOf(HWND window) {
    // One extra byte takes the terminator that GetWindowTextA writes; the resize then cuts the
    // string to the characters really copied.
    std::string text(GetWindowTextLengthA(window) + 1, '\0');
    text.resize(GetWindowTextA(window, &text[0], static_cast<int>(text.size())));
    return text;
}

}  // namespace

// ---- Bars ------------------------------------------------------------------

HWND PeerCtrlView::PeerCtrlBar::Create(HWND parent, int left, int top) {
    static constexpr char kKind[] = "PeerCtrlBar";
    HWND bar = Window::Create(0, RegisterSuperclass(kKind, "STATIC", base_), "Test", kBarStyle, parent);
    if (bar) MoveWindow(bar, left, top, kBarWidth, kBarHeight, FALSE);
    return bar;
}

LRESULT PeerCtrlView::PeerCtrlBar::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    // The flag is the view's, so a drag from one bar also blocks presses and unbinding clicks on
    // the others.
    const bool dragging = view && view->dragging_;
    switch (message) {
    case WM_CREATE:
        // The bar object can get a second window, so a frame remembered from the first is
        // forgotten. STATIC still gets the message through Default.
        highlighted = nullptr;
        RefreshColours();
        RefreshText();
        break;
    case WM_LBUTTONDOWN:
        if (!dragging) {
            // The drag starts in the refusing colour until the first mouse move has tested what
            // lies under the pointer.
            dropAllowed = false;
            BeginDrag();
        }
        return 0;
    case WM_MOUSEMOVE: DragFeedback(lParam); return 0;
    case WM_LBUTTONUP: Drop(lParam); return 0;
    case WM_RBUTTONDOWN:
        // With the capture, the release arrives here even when the pointer has left the bar, and
        // OnOtherButtonUp can tell that it did.
        if (!dragging) SetCapture(hwnd());
        return 0;
    case WM_RBUTTONUP:
    case WM_MBUTTONUP:
        if (!dragging) OnOtherButtonUp(lParam);
        return 0;
    case WM_CTLCOLORSTATIC: return OnCtlColor(reinterpret_cast<HDC>(wParam));
    }
    return Default(message, wParam, lParam);
}

void PeerCtrlView::PeerCtrlBar::OnOtherButtonUp(LPARAM point) {
    ReleaseCapture();
    // Captured coordinates can be negative: 0xFFFF must read as -1, not 65535, hence the casts to
    // short.
    const POINT at{static_cast<short>(LOWORD(point)), static_cast<short>(HIWORD(point))};
    RECT client{};
    GetClientRect(hwnd(), &client);
    if (!PtInRect(&client, at) || !controller) return;
    controller->ClearTarget();
    RefreshColours();
    RefreshText();
}

LRESULT PeerCtrlView::PeerCtrlBar::OnCtlColor(HDC dc) {
    SetTextColor(dc, textColour);
    SetBkColor(dc, backColour);
    // The system does not delete this brush; backBrush keeps it alive for as long as the colour is
    // in use.
    return reinterpret_cast<LRESULT>(backBrush.get());
}

void PeerCtrlView::PeerCtrlBar::RefreshColours() {
    const bool dragging = view && view->dragging_;
    // An assigned controller keeps white on black even during a drag; the drag colours show only
    // on unassigned ones.
    Colours c{RGB(225, 225, 225), RGB(128, 128, 128)};
    if (controller && controller->IsAssigned())
        c = {RGB(0, 0, 0), RGB(255, 255, 255)};
    else if (dragging && dropAllowed)
        c = {RGB(192, 255, 192), RGB(0, 0, 0)};
    else if (dragging)
        c = {RGB(255, 192, 192), RGB(0, 0, 0)};
    // Each of the four backgrounds has one text colour, so comparing backgrounds is enough. The
    // initial CLR_INVALID matches none, so the first call makes a brush.
    if (c.back == backColour) return;
    backColour = c.back;
    textColour = c.text;
    backBrush.reset(CreateSolidBrush(backColour));
    if (hwnd()) InvalidateRect(hwnd(), nullptr, TRUE);
}

void PeerCtrlView::PeerCtrlBar::RefreshText() {
    if (!hwnd() || !controller) return;
    const std::string name = controller->GetName();
    const char* target = controller->GetTargetText();
    // The index, colon, bar and space take 6 characters for indexes 0 to 255, so 16 spare bytes
    // also hold the terminator and nothing is cut.
    std::string text(name.size() + std::strlen(target) + 16, '\0');
    text.resize(std::snprintf(&text[0], text.size(), "%03i:%s| %s", index, name.c_str(), target));
    // The static control repaints itself for its new text.
    if (TextOf(hwnd()) != text) SetWindowTextA(hwnd(), text.c_str());
}

SliderTarget PeerCtrlView::PeerCtrlBar::NewTarget() const {
    SliderTarget target;
    target.callbacks = machine ? machine->pCB : nullptr;
    return target;
}

// ---- View ------------------------------------------------------------------

HWND PeerCtrlView::Create(HWND frame) {
    static constexpr char kKind[] = "PeerCtrlView";
    const ATOM viewClass = RegisterOwnClass(kKind, CS_OWNDC | CS_DBLCLKS, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1),
                                            LoadCursor(nullptr, IDC_ARROW));
    return Window::Create(0, viewClass, "", kViewStyle, frame);
}

LRESULT PeerCtrlView::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    // An unregistered id is 0, which is also WM_NULL, so it must not match. The id is known only
    // at run time and cannot be a case label.
    if (UWM_UPDATEPEERS && message == UWM_UPDATEPEERS) {
        OnUpdatePeers();
        return 0;
    }
    switch (message) {
    case WM_TIMER:
        if (wParam != kRefreshTimer) break;
        Refresh();
        return 0;
    case WM_CREATE: return OnCreate();
    case WM_DESTROY: OnDestroy(); return 0;
    case WM_CTLCOLORSTATIC:
        if (LRESULT brush = OnCtlColorStatic(wParam, lParam)) return brush;
        break;
    case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == kPrevButtonId) {
            // SelectBank ignores a bank past either end, so the buttons need no check of their
            // own.
            SelectBank(currentBank_ - 1);
            return 0;
        }
        if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == kNextButtonId) {
            SelectBank(currentBank_ + 1);
            return 0;
        }
        break;
    }
    return Default(message, wParam, lParam);
}

LRESULT PeerCtrlView::OnCreate() {
    // A message posted to a window of the view that is gone never arrives;
    // the bars made now show every change so far.
    if (machine) machine->TakePeerRefresh();
    // With no current bank, the SelectBank(0) below cannot return early and leave the newly made,
    // hidden bars unseen.
    currentBank_ = -1;
    dragging_ = false;
    arrowCursor_ = LoadCursor(nullptr, IDC_ARROW);
    crossCursor_ = LoadCursor(nullptr, IDC_CROSS);
    noCursor_ = LoadCursor(nullptr, IDC_NO);
    MoveWindow(hwnd(), 0, 0, kWidth, kHeight, TRUE);
    if (!font_) {
        LOGFONTA logFont{};
        logFont.lfHeight = -10;
        std::strcpy(logFont.lfFaceName, "Tahoma");
        font_.reset(CreateFontIndirectA(&logFont));
    }
    const WPARAM font = reinterpret_cast<WPARAM>(font_.get());
    if (!bars_) bars_ = std::make_unique<PeerCtrlBar[]>(kBarCount);
    for (int i = 0; i < kBarCount; ++i) {
        PeerCtrlBar& bar = bars_[i];
        // These are set before Create because the bar's WM_CREATE handler already reads them.
        bar.view = this;
        bar.machine = machine;
        bar.index = i;
        bar.controller = machine ? machine->Peer(i) : nullptr;
        if (bar.Create(hwnd(), 1, kFirstBarTop + kBarPitch * (i % kBarsPerBank)))
            SendMessageA(bar.hwnd(), WM_SETFONT, font, TRUE);
    }
    // The header fills the width without gaps: button 1 to 31, label 31 to 211, button 211 to 241.
    prevButton_ = CreateHeaderControl("BUTTON", "<<", WS_CHILD | WS_VISIBLE, 1, 30, kPrevButtonId);
    nextButton_ = CreateHeaderControl("BUTTON", ">>", WS_CHILD | WS_VISIBLE, 211, 30, kNextButtonId);
    bankLabel_ = CreateHeaderControl("STATIC", "Page", WS_CHILD | WS_VISIBLE | SS_CENTER, 31, 180, 0);
    SelectBank(0);
    return 0;
}

HWND PeerCtrlView::CreateHeaderControl(const char* className, const char* text, DWORD style, int left, int width,
                                       WORD id) {
    HWND control = CreateWindowExA(0, className, text, style, left, 1, width, kHeaderHeight, hwnd(),
                                   reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), ModuleInstance(), nullptr);
    if (control) SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_.get()), TRUE);
    return control;
}

void PeerCtrlView::OnDestroy() {
    // Child windows still exist when the parent gets WM_DESTROY, so they are destroyed here; the
    // bar objects stay for the next OnCreate.
    for (int i = 0; bars_ && i < kBarCount; ++i) bars_[i].Destroy();
    for (HWND* control : {&prevButton_, &nextButton_, &bankLabel_})
        if (*control && DestroyWindow(*control)) *control = nullptr;
}

LRESULT PeerCtrlView::OnCtlColorStatic(WPARAM wParam, LPARAM lParam) {
    const HWND control = reinterpret_cast<HWND>(lParam);
    // A static control asks its parent for colours; the question is sent back to the control,
    // where a bar answers with its own brush.
    return control ? SendMessageA(control, WM_CTLCOLORSTATIC, wParam, lParam) : 0;
}

void PeerCtrlView::SelectBank(int bank) {
    // As unsigned, -1 becomes a huge number, so one comparison rejects both -1 and 8.
    if (bank == currentBank_ || static_cast<unsigned>(bank) >= kBankCount) return;
    currentBank_ = bank;
    // Bars 1, 33 and 65 share the same place, so the other banks must be hidden.
    for (int i = 0; bars_ && i < kBarCount; ++i)
        if (HWND bar = bars_[i].hwnd()) ShowWindow(bar, i / kBarsPerBank == bank ? SW_SHOW : SW_HIDE);
    char text[32];
    std::snprintf(text, sizeof text, "Bank %i", bank);
    if (bankLabel_) SetWindowTextA(bankLabel_, text);
}

void PeerCtrlView::OnUpdatePeers() {
    using namespace std::chrono;
    const auto early = refreshDue_ - steady_clock::now();
    if (machine && machine->PeerRefreshPosted() && early > steady_clock::duration::zero()) {
        // Rounding up keeps the timer from being set short of the due time. Further messages
        // replace this timer instead of adding more.
        SetTimer(hwnd(), kRefreshTimer, static_cast<UINT>(ceil<milliseconds>(early).count()), nullptr);
        return;
    }
    Refresh();
}

void PeerCtrlView::Refresh() {
    // A window timer repeats until killed; this also cancels one still waiting when the refresh
    // comes by another way.
    KillTimer(hwnd(), kRefreshTimer);
    // Taken before the bars are read, so that a request made during the reading is not swallowed
    // with this one.
    if (machine) machine->TakePeerRefresh();
    const auto start = std::chrono::steady_clock::now();
    RefreshBars();
    // A refresh that begins at 0 ms and takes 2 ms sets the due time to 60 ms; a posted one at 25
    // ms then waits 35 ms.
    refreshDue_ = start + 30 * (std::chrono::steady_clock::now() - start);
}

void PeerCtrlView::RefreshBars() {
    for (int i = 0; bars_ && i < kBarCount; ++i) {
        // Colours come first and need no window; the text is skipped for a bar without a window or
        // controller.
        bars_[i].RefreshColours();
        bars_[i].RefreshText();
    }
}

}  // namespace Tamsic
