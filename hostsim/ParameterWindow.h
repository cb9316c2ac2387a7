// The host's parameter windows: one visible top-level window per machine,
// titled "<name> - Parameters", with a row per global parameter and a row per
// track parameter of every track in use. Each row is a 100-pixel label
// ("Cutoff", or "3-Note" for track row 3), a child slider whose window text
// is "paramslider" at the label's top, and the value. Moving a slider queues
// the change for the machine's next tick, as a host does; every value that
// reaches a machine, from a slider or a peer controller, moves its slider.
#pragma once

#include "hostsim/StandInHost.h"

#include <windows.h>

#include <list>
#include <string>
#include <vector>

namespace hostsim {

class ParameterWindows {
public:
    // The windows are owned by `owner` (the main frame) and live on the calling thread.
    ParameterWindows(Song& song, HWND owner);
    ~ParameterWindows();  // leaves the song's value hook, then closes every window
    ParameterWindows(const ParameterWindows&) = delete;
    ParameterWindows& operator=(const ParameterWindows&) = delete;

    // Opens the machine's window, or shows and activates the one that is open.
    HWND Open(StandInMachine* machine);
    // The machine's open window, or null.
    HWND WindowOf(StandInMachine* machine) const;
    // The slider of a parameter (group 1 global, 2 track) in the machine's open window, or null.
    HWND SliderOf(StandInMachine* machine, int group, int track, int param) const;
    // The value that slider shows, or -1 without such a slider.
    int ShownValue(StandInMachine* machine, int group, int track, int param) const;
    // The text beside that slider: what the machine says of its value, or the number.
    std::string ShownText(StandInMachine* machine, int group, int track, int param) const;

private:
    struct Slider {
        ParameterWindows* self;
        StandInMachine* machine;
        int group, track, param;
        int min, max, value;
        HWND hwnd = nullptr;
        HWND valueLabel = nullptr;
    };
    static std::string ValueText(const Slider& s, int value);
    struct Window {
        ParameterWindows* self;
        StandInMachine* machine;
        HWND hwnd = nullptr;
        std::vector<Slider> sliders;
        int scroll = 0;  // pixels scrolled down
        int contentHeight = 0;
    };

    const Slider* Find(StandInMachine* machine, int group, int track, int param) const;
    static LRESULT CALLBACK WindowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK SliderProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK RouterProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    static void PaintSlider(const Slider& slider);
    void SetFromMouse(Slider& slider, int x);
    static void ShowValue(Slider& slider, int value);
    // Reads the machine's values into its window's sliders (not the one being dragged).
    void Refresh(StandInMachine* machine);
    void Scroll(Window& window, int to);
    void Forget(HWND window);

    Song& song_;
    HWND owner_;
    HWND router_ = nullptr;  // message-only: values stored on any thread are posted here
    std::list<Window> windows_;
};

}  // namespace hostsim
