/*
 * Resolves a screen point to a machine and parameter by walking the windows below the desktop. A
 * first pass looks for a slider under the point; a second pass, for a parameter window, runs when
 * the first finds none. Both passes report through one Probe on the caller's stack. HitTestSlider
 * then reads the machine name and label from window texts and hands them to MatchSlider, which
 * looks them up through the target's callbacks, so these must be set beforehand.
 */
#include "hostwin/SliderHitTest.h"

#include <cstring>
#include <vector>

namespace Tamsic {

namespace {

constexpr char kSliderText[] = "paramslider";
constexpr int kLabelWidth = 100;

// Travels through EnumChildWindows as its LPARAM: the point goes in, and the callback that matches
// fills in the rest before it stops the walk.
struct Probe {
    POINT point;
    HWND found = nullptr;
    bool parameterWindow = false;
};

// Short texts are compared through the host's fixed buffer of 260 characters.
bool IsSliderText(HWND window) {
    char text[260];
    const int length = GetWindowTextA(window, text, sizeof text);
    // sizeof counts the closing zero, so the length must be exactly 12 - 1 = 11. A longer title
    // such as "paramslider2" fails on length, and so does a failed read, which gives 0.
    return length == sizeof kSliderText - 1 && std::memcmp(text, kSliderText, length) == 0;
}

std::string WholeText(HWND window) {
    // The extra byte holds the closing zero that GetWindowTextA writes; the resize then cuts the
    // string to the characters really copied.
    std::string text(GetWindowTextLengthA(window) + 1, '\0');
    text.resize(GetWindowTextA(window, &text[0], static_cast<int>(text.size())));
    return text;
}

bool OfThisProcess(HWND window) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    return process == GetCurrentProcessId();
}

// The clip box of the whole-window DC, whose corners are taken as client
// coordinates. That box lies within the window's size placed at its client
// origin, so a point outside that rectangle is never inside and costs no DC.
bool ContainsPoint(HWND window, POINT point) {
    RECT outer{};
    POINT origin{0, 0};
    if (!GetWindowRect(window, &outer) || !ClientToScreen(window, &origin)) return false;
    // A window 200 pixels wide at x = 100 whose client area starts at x = 104 gives a bound from
    // 104 to 304.
    const RECT bound{origin.x, origin.y, origin.x + (outer.right - outer.left), origin.y + (outer.bottom - outer.top)};
    if (!PtInRect(&bound, point)) return false;

    HDC dc = GetWindowDC(window);
    if (!dc) return false;
    RECT box{};
    // An empty clip box gives a rectangle that contains no point, so such a window is not hit.
    GetClipBox(dc, &box);
    ReleaseDC(window, dc);
    POINT corners[2] = {{box.left, box.top}, {box.right, box.bottom}};
    if (ClientToScreen(window, &corners[0])) ClientToScreen(window, &corners[1]);
    const RECT screen{corners[0].x, corners[0].y, corners[1].x, corners[1].y};
    return PtInRect(&screen, point) != FALSE;
}

bool IsCandidate(HWND window, POINT point) {
    // The tests run from cheap to costly, and the device context is fetched last.
    return IsWindowVisible(window) && OfThisProcess(window) && ContainsPoint(window, point);
}

BOOL CALLBACK Collect(HWND window, LPARAM list) {
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
    return TRUE;
}

std::vector<HWND> Descendants(HWND window) {
    std::vector<HWND> list;
    EnumChildWindows(window, &Collect, reinterpret_cast<LPARAM>(&list));
    return list;
}

BOOL CALLBACK SliderProbe(HWND window, LPARAM param) {
    auto& probe = *reinterpret_cast<Probe*>(param);
    if (!IsCandidate(window, probe.point) || !IsSliderText(window)) return TRUE;
    probe.found = window;
    probe.parameterWindow = false;
    return FALSE;
}

BOOL CALLBACK ParameterWindowProbe(HWND window, LPARAM param) {
    auto& probe = *reinterpret_cast<Probe*>(param);
    if (!IsCandidate(window, probe.point)) return TRUE;
    for (HWND child : Descendants(window)) {
        // Descendants also lists grandchildren. Without the parent test, an outer window enclosing
        // the parameter window would match as well.
        if (GetParent(child) != window || !IsSliderText(child)) continue;
        probe.found = window;
        probe.parameterWindow = true;
        return FALSE;
    }
    return TRUE;
}

// The first descendant left of the slider, at its top and 100 pixels wide.
std::string LabelOf(HWND parameterWindow, const RECT& slider) {
    for (HWND child : Descendants(parameterWindow)) {
        RECT r{};
        if (!GetWindowRect(child, &r)) continue;
        // The strict test on the left edge also keeps the slider itself from being taken as its
        // label.
        if (r.left < slider.left && r.top == slider.top && r.right - r.left == kLabelWidth) return WholeText(child);
    }
    return {};
}

// True when `label` is "<row>-<name>" with row in decimal as "%i" writes it.
bool IsTrackLabel(const std::string& label, const char* name, int rows, int& row) {
    const size_t dash = label.find('-');
    // At most ten digits are accepted, so the value can exceed an int but not the long long it is
    // summed in.
    if (dash == std::string::npos || dash == 0 || dash > 10) return false;
    if (label[0] == '0' && dash > 1) return false;
    long long value = 0;
    for (size_t i = 0; i < dash; ++i) {
        if (label[i] < '0' || label[i] > '9') return false;
        value = value * 10 + (label[i] - '0');
    }
    // The range test comes before the cast, so the row fits an int. With 8 rows, "3-Cutoff"
    // matches the name "Cutoff" and gives row 3, while "8-Cutoff" is refused.
    if (value >= rows || label.compare(dash + 1, std::string::npos, name) != 0) return false;
    row = static_cast<int>(value);
    return true;
}

}  // namespace

void MatchSlider(SliderTarget& target, const std::string& machineName, const std::string& label) {
    // Cleared first, so that an early return or a label without a match leaves no result of an
    // earlier lookup behind.
    target.machineInfo = nullptr;
    target.parameter = nullptr;
    target.track = -1;
    target.parameterIndex = -1;
    target.targetMachine = target.callbacks->GetMachine(machineName.c_str());
    if (!target.targetMachine) return;
    const CMachineInfo* info = target.callbacks->GetMachineInfo(target.targetMachine);
    target.machineInfo = info;
    if (!info || !info->Parameters) return;
    const int globals = info->numGlobalParameters;
    for (int i = 0; i < globals + info->numTrackParameters; ++i) {
        const CMachineParameter* p = info->Parameters[i];
        if (!p || !p->Name) continue;
        int row = 0;
        if (i < globals ? label == p->Name : IsTrackLabel(label, p->Name, info->maxTracks, row)) {
            target.parameter = p;
            // With 2 globals, "3-Cutoff" matching entry i = 4 gives track 4 and parameterIndex 2.
            // If names repeat, the lowest entry wins.
            target.track = i < globals ? 0 : row + 1;
            target.parameterIndex = i < globals ? i : i - globals;
            return;
        }
    }
}

bool HitTestSlider(SliderTarget& target, POINT screenPoint) {
    Probe probe{screenPoint};
    const HWND desktop = GetDesktopWindow();
    EnumChildWindows(desktop, &SliderProbe, reinterpret_cast<LPARAM>(&probe));
    if (!probe.found) EnumChildWindows(desktop, &ParameterWindowProbe, reinterpret_cast<LPARAM>(&probe));
    if (!probe.found) return false;

    HWND slider = nullptr, window = probe.found;
    RECT sliderRect{};
    if (!probe.parameterWindow) {
        slider = probe.found;
        GetWindowRect(slider, &sliderRect);
        window = GetParent(slider);
    }
    if (window && GetActiveWindow() != window) SetActiveWindow(window);

    std::string name = window ? WholeText(window) : std::string();
    // A title "Synth - Parameters" becomes "Synth"; a title without the separator is used whole.
    const size_t cut = name.find(" - ");
    if (cut != std::string::npos) name.resize(cut);
    const std::string label = slider && window ? LabelOf(window, sliderRect) : std::string();

    MatchSlider(target, name, label);
    target.machineName = name;
    target.label = label;
    target.slider = slider;
    return true;
}

}  // namespace Tamsic
