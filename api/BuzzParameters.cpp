// The buzz functions that read the machine's own track parameters.
#include "api/BuzzFunctions.h"

#include <algorithm>

namespace Tamsic::BuzzApi {

namespace {

// Own track parameters 0 (note), 1 (byte) and 2 (word) of an existing track.
// The track block holds at most maxTracks tracks, whatever the host set.
bool OwnParameterInRange(const BuzzMachine& machine, int track, int param) {
    const CMachineInfo& info = machine.Description();
    const int tracks = std::min(machine.NumTracks(), info.maxTracks);
    return track >= 0 && track < tracks && param >= 0 && param < info.numTrackParameters;
}

}  // namespace

PyObject* GetParameter(PyObject*, PyObject* args) {
    int track, param;
    if (!Parse(args, "ii:GetParameter", &track, &param)) return nullptr;
    return WithMachine([&](BuzzMachine& m) {
        if (!OwnParameterInRange(m, track, param)) Py_RETURN_NONE;
        return PyLong_FromLong(m.TrackValue(track, param));
    });
}

PyObject* GetParameterValue(PyObject*, PyObject* args) {
    int track, param;
    if (!Parse(args, "ii:GetParameterValue", &track, &param)) return nullptr;
    return WithMachine([&](BuzzMachine& m) {
        if (!OwnParameterInRange(m, track, param)) Py_RETURN_NONE;
        return PyLong_FromLong(m.HostCallbacks()->ReadParameterValue(m.ThisMachine(), P_TRACK, track, param));
    });
}

PyObject* GetTrackCount(PyObject*, PyObject* args) {
    if (!Parse(args, ":GetTrackCount")) return nullptr;
    return WithMachine([](BuzzMachine& m) { return PyLong_FromLong(m.NumTracks()); });
}

PyObject* GetSkippedTicks(PyObject*, PyObject* args) {
    if (!Parse(args, ":GetSkippedTicks")) return nullptr;
    return WithMachine([](BuzzMachine& m) { return PyLong_FromUnsignedLong(m.SkippedTicks()); });
}

}  // namespace Tamsic::BuzzApi
