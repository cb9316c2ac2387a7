// The peer controller window's view. It gives itself its size and repaints
// when a controller changes; the bars that list the controllers live here.
#pragma once

#include "ui/Window.h"

namespace Tamsic {

class Vexor;

class PeerCtrlView : public Window {
public:
    // The frame class that holds this view.
    static constexpr const char kFrameKind[] = "PeerFrame";
    static constexpr int kWidth = 242;
    static constexpr int kHeight = 562;

    // [UI thread] Creates the view as a child of `frame`.
    HWND Create(HWND frame);

    // Set before the window is created.
    Vexor* machine = nullptr;
    HWND hostWindow = nullptr;

private:
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
};

}  // namespace Tamsic
