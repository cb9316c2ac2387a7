// The peer controller window's view: the machine's 256 controllers as one-line
// bars, 32 at a time in eight banks with "<<" and ">>" to page. A left-button
// drag from a bar binds its controller to the host parameter slider where it
// is dropped (or to what the menus pick); a right or middle click unbinds it.
#pragma once

#include "ui/Gdi.h"
#include "ui/Window.h"

#include <chrono>
#include <memory>
#include <string>

class CMachine;
class CPeerCtrlX;

namespace Tamsic {

class Vexor;
struct SliderTarget;

class PeerCtrlView : public Window {
public:
    // The frame class that holds this view.
    static constexpr const char kFrameKind[] = "PeerFrame";
    static constexpr int kWidth = 242;
    static constexpr int kHeight = 562;
    static constexpr int kBarCount = 256;
    static constexpr int kBarsPerBank = 32;
    static constexpr int kBankCount = kBarCount / kBarsPerBank;
    static constexpr WORD kPrevButtonId = 0x3023;
    static constexpr WORD kNextButtonId = 0x3024;

    // One controller's bar: a superclass of STATIC that shows the controller's
    // index, name and target, and starts the drag that binds it.
    class PeerCtrlBar : public Window {
    public:
        // [UI thread] Creates the hidden bar as a child of the view.
        HWND Create(HWND parent, int left, int top);
        // The colours for the controller's binding and the drag; repaints on a change.
        void RefreshColours();
        // "%03i:%s| %s": index, name, target; set only when it differs from the shown text.
        void RefreshText();

        // Drag to a slider: begun by the left button, fed by mouse moves, ended
        // by the release, which binds (or asks the menus what is missing).
        void BeginDrag();
        void DragFeedback(LPARAM point);
        void Drop(LPARAM point);
        void EndDrag();
        // Frames `window` (a slider, or none) with an inverted border.
        void SetHighlight(HWND window);
        // The text a drag shows over a target the hit test found.
        static std::string StatusText(const SliderTarget& target);
        void Bind(const SliderTarget& target);

        // Assignment menus: the machine, then the parameter, where the target lacks them.
        bool CompleteTarget(SliderTarget& target);
        CMachine* MachineMenu();
        // The position in the machine's parameter list (globals first), or -1.
        int ParameterMenu(CMachine* target);

        PeerCtrlView* view = nullptr;
        Vexor* machine = nullptr;
        int index = 0;
        CPeerCtrlX* controller = nullptr;
        COLORREF backColour = CLR_INVALID;
        COLORREF textColour = CLR_INVALID;
        GdiObject<HBRUSH> backBrush;
        bool dropAllowed = false;
        HWND highlighted = nullptr;

    private:
        LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
        // Right or middle button up: unbinds when released over the bar.
        void OnOtherButtonUp(LPARAM point);
        LRESULT OnCtlColor(HDC dc);
        // A fresh target for the machine's host, as each hit test takes it.
        SliderTarget NewTarget() const;
    };

    ~PeerCtrlView() override { Destroy(); }  // the windows go before the font

    // [UI thread] Creates the view as a child of `frame`; it builds its bars.
    HWND Create(HWND frame);
    // Shows the 32 bars of bank `bank` (0..7); anything else is ignored.
    void SelectBank(int bank);
    // Colours, then text, of all 256 bars, shown or not.
    void RefreshBars();

    int CurrentBank() const { return currentBank_; }
    bool Dragging() const { return dragging_; }
    PeerCtrlBar& Bar(int i) { return bars_[i]; }
    HWND BankLabel() const { return bankLabel_; }

    // Set before the window is created.
    Vexor* machine = nullptr;
    HWND hostWindow = nullptr;

private:
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    LRESULT OnCreate();
    void OnDestroy();
    // UWM_UPDATEPEERS: the bars now, or, for a refresh the machine posted
    // before thirty times the last one's cost has passed since it began, at
    // a timer. However fast a script changes its controllers, the window
    // thread spends at most a thirtieth of its time refreshing the bars (and
    // about as much again putting them on the screen).
    void OnUpdatePeers();
    void Refresh();
    LRESULT OnCtlColorStatic(WPARAM wParam, LPARAM lParam);
    HWND CreateHeaderControl(const char* className, const char* text, DWORD style, int left, int width, WORD id);

    // Made with the view's window: most machines never show their controllers.
    std::unique_ptr<PeerCtrlBar[]> bars_;
    HWND prevButton_ = nullptr;
    HWND bankLabel_ = nullptr;
    HWND nextButton_ = nullptr;
    GdiObject<HFONT> font_;
    HCURSOR arrowCursor_ = nullptr;
    HCURSOR crossCursor_ = nullptr;
    HCURSOR noCursor_ = nullptr;
    HCURSOR savedCursor_ = nullptr;
    HWND savedFocus_ = nullptr;
    bool dragging_ = false;
    int currentBank_ = -1;
    std::chrono::steady_clock::time_point refreshDue_{};
};

}  // namespace Tamsic
