// Finds the host's parameter window and parameter slider under a point on the
// screen, the machine the window belongs to and the parameter the slider
// stands for, from the host's own window layout: sliders are windows titled
// "paramslider", their parent is the parameter window titled with the
// machine's name, and a 100-pixel label at the slider's top names the parameter.
#pragma once

#include "host/MachineInterface.h"

#include <windows.h>

#include <string>

namespace Tamsic {

// What lies under a screen point; the assignment menus complete it.
struct SliderTarget {
    CMICallbacks* callbacks = nullptr;  // set by the caller
    CMachine* targetMachine = nullptr;
    const CMachineInfo* machineInfo = nullptr;
    const CMachineParameter* parameter = nullptr;
    // 0: a global parameter; t + 1: a track parameter of track row t; -1: none,
    // or a track parameter chosen without a row.
    int track = -1;
    int parameterIndex = -1;  // within its group
    std::string machineName;  // the window title up to the first " - "
    std::string label;
    HWND slider = nullptr;
};

// [UI thread] True when a slider or a parameter window of this process lies
// under the point; fills every field but `callbacks` then and makes the
// parameter window active. False leaves `target` untouched. Keeps no state.
bool HitTestSlider(SliderTarget& target, POINT screenPoint);

// The machine named `machineName` and the parameter that `label` names:
// global names first, then "<row>-<name>" for track rows 0 .. maxTracks - 1.
void MatchSlider(SliderTarget& target, const std::string& machineName, const std::string& label);

}  // namespace Tamsic
