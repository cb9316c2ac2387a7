// The functions of the buzz module's table, by family, and what they share:
// the machine they act on and the output path. Use inside an interpreter entry.
#pragma once

#include "api/BuzzHandles.h"
#include "api/BuzzMachine.h"
#include "api/ThreadCall.h"
#include "runtime/Guards.h"

#include <string>

namespace Tamsic::BuzzApi {

// The machine every function acts on; a Python error when none exists (a
// thread a script started may outlive its machine).
inline BuzzMachine* Current() {
    BuzzMachine* machine = CurrentBuzzMachine();
    if (!machine) PyErr_SetString(PyExc_RuntimeError, "no Vexor machine is current");
    return machine;
}

// What `act` returns for the current machine, under the process lock (its
// calls into the host are serialised with every other machine's); null, with
// the error of Current(), when there is none. `objects`: whether `act` makes
// Python objects other than None.
template <class Act>
PyObject* WithMachine(Act&& act, HostCall::Objects objects = HostCall::kMakesObjects) {
    BuzzMachine* machine = Current();
    if (!machine) return nullptr;
    HostCall call(objects);
    // A thread left running by its machine's end finds the machine gone.
    if (!ScriptThreadCall::MachineStays()) return ScriptThreadCall::MachineGone();
    return act(*machine);
}

// The text to the console of the machine this thread acts for (BuzzOutput.cpp).
PyObject* Output(const std::string& text);

// Output (BuzzOutput.cpp).
PyObject* Write(PyObject* self, PyObject* args);
PyObject* Flush(PyObject* self, PyObject* args);
PyObject* Dump(PyObject* self, PyObject* args);

// Event targets and the time budget (BuzzHandlers.cpp).
PyObject* SetEventTarget(PyObject* self, PyObject* args);
PyObject* GetEventTarget(PyObject* self, PyObject* args);
PyObject* SetTimeBudget(PyObject* self, PyObject* args);

// Machines, the song and the transport (BuzzHost.cpp).
PyObject* GetMachineNames(PyObject* self, PyObject* args);
PyObject* GetMachine(PyObject* self, PyObject* args);
PyObject* GetThisMachine(PyObject* self, PyObject* args);
PyObject* GetMachineName(PyObject* self, PyObject* args);
PyObject* GetMachineInfo(PyObject* self, PyObject* args);
PyObject* UnpackMachineInfo(PyObject* self, PyObject* args);
PyObject* AreMachinesEqual(PyObject* self, PyObject* args);
PyObject* GetMachineTrackCount(PyObject* self, PyObject* args);
PyObject* GetMachineMaxTracks(PyObject* self, PyObject* args);
PyObject* GetMachineMinTracks(PyObject* self, PyObject* args);
PyObject* GetMachinePosition(PyObject* self, PyObject* args);
PyObject* SetMachinePosition(PyObject* self, PyObject* args);
PyObject* GetMasterInfo(PyObject* self, PyObject* args);
PyObject* GetSongPosition(PyObject* self, PyObject* args);
PyObject* SetSongPosition(PyObject* self, PyObject* args);
PyObject* GetLoopStart(PyObject* self, PyObject* args);
PyObject* GetLoopEnd(PyObject* self, PyObject* args);
PyObject* GetSongEnd(PyObject* self, PyObject* args);
PyObject* Play(PyObject* self, PyObject* args);
PyObject* Stop(PyObject* self, PyObject* args);

// Peer controllers (BuzzPeers.cpp).
PyObject* GetPeerCtrlTarget(PyObject* self, PyObject* args);
PyObject* SetPeerCtrlTarget(PyObject* self, PyObject* args);
PyObject* SendPeerCtrlChange(PyObject* self, PyObject* const* args, Py_ssize_t count);
PyObject* SendPeerCtrlChangeNextTick(PyObject* self, PyObject* const* args, Py_ssize_t count);
PyObject* GetPeerCtrlName(PyObject* self, PyObject* args);
PyObject* SetPeerCtrlName(PyObject* self, PyObject* args);
PyObject* ClearPeerCtrlTarget(PyObject* self, PyObject* args);
PyObject* GetPeerCtrlValue(PyObject* self, PyObject* args);
PyObject* SchedulePeerCtrlChange(PyObject* self, PyObject* args);
PyObject* ClearScheduledPeerCtrlChanges(PyObject* self, PyObject* args);
PyObject* GetScheduledPeerCtrlChangeCount(PyObject* self, PyObject* args);

// Messages to other machines (BuzzMessages.cpp); the script's name of it is PostMessage.
PyObject* PostToMachine(PyObject* self, PyObject* args);

// The machine's own track parameters (BuzzParameters.cpp).
PyObject* GetParameter(PyObject* self, PyObject* args);
PyObject* GetParameterValue(PyObject* self, PyObject* args);
PyObject* GetTrackCount(PyObject* self, PyObject* args);
// Ticks whose handlers were skipped because another thread of the machine held its script.
PyObject* GetSkippedTicks(PyObject* self, PyObject* args);

// Disabled functions: their arguments checked, a notice written (BuzzDisabled.cpp).
PyObject* SetNumberOfTracks(PyObject* self, PyObject* args);
PyObject* CreatePattern(PyObject* self, PyObject* args);
PyObject* GetPattern(PyObject* self, PyObject* args);
PyObject* GetPatternName(PyObject* self, PyObject* args);
PyObject* RenamePattern(PyObject* self, PyObject* args);
PyObject* DeletePattern(PyObject* self, PyObject* args);
PyObject* GetPatternData(PyObject* self, PyObject* args);
PyObject* SetPatternData(PyObject* self, PyObject* args);

}  // namespace Tamsic::BuzzApi
