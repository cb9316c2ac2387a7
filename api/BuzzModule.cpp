// The buzz module: its method table and constants, made anew in every
// interpreter. The functions live by family beside it (BuzzFunctions.h).
#include "api/BuzzModule.h"

#include "api/BuzzDocs.h"
#include "api/BuzzFunctions.h"
#include "api/ThreadCall.h"
#include "host/Guards.h"

namespace Tamsic {

namespace {

using namespace BuzzApi;

using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);
PyCFunction FastCall(FastFunction f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }

// On a thread that a script started, a function runs under the process lock
// with that thread's instance current, as in a handler.
template <PyCFunction F>
PyObject* Guarded(PyObject* self, PyObject* args) {
    ScriptThreadCall call;
    return call.ok() ? F(self, args) : nullptr;
}

template <FastFunction F>
PyObject* GuardedFast(PyObject* self, PyObject* const* args, Py_ssize_t count) {
    ScriptThreadCall call;
    return call.ok() ? F(self, args, count) : nullptr;
}

PyMethodDef kMethods[] = {
    // Output needs no lock (see Output).
    {"write", Write, METH_VARARGS, BuzzDocs::kWrite},
    {"SetEventTarget", Guarded<SetEventTarget>, METH_VARARGS, BuzzDocs::kSetEventTarget},
    {"GetEventTarget", Guarded<GetEventTarget>, METH_VARARGS, BuzzDocs::kGetEventTarget},
    {"GetMachineNames", Guarded<GetMachineNames>, METH_VARARGS, BuzzDocs::kGetMachineNames},
    {"GetMachine", Guarded<GetMachine>, METH_VARARGS, BuzzDocs::kGetMachine},
    {"GetThisMachine", Guarded<GetThisMachine>, METH_VARARGS, BuzzDocs::kGetThisMachine},
    {"GetMachineName", Guarded<GetMachineName>, METH_VARARGS, BuzzDocs::kGetMachineName},
    {"GetMachineInfo", Guarded<GetMachineInfo>, METH_VARARGS, BuzzDocs::kGetMachineInfo},
    {"UnpackMachineInfo", Guarded<UnpackMachineInfo>, METH_VARARGS, BuzzDocs::kUnpackMachineInfo},
    {"GetPeerCtrlTarget", Guarded<GetPeerCtrlTarget>, METH_VARARGS, BuzzDocs::kGetPeerCtrlTarget},
    {"SetPeerCtrlTarget", Guarded<SetPeerCtrlTarget>, METH_VARARGS, BuzzDocs::kSetPeerCtrlTarget},
    {"SendPeerCtrlChange", FastCall(GuardedFast<SendPeerCtrlChange>), METH_FASTCALL, BuzzDocs::kSendPeerCtrlChange},
    {"SendPeerCtrlChangeNextTick", FastCall(GuardedFast<SendPeerCtrlChangeNextTick>), METH_FASTCALL,
     BuzzDocs::kSendPeerCtrlChangeNextTick},
    {"GetMasterInfo", Guarded<GetMasterInfo>, METH_VARARGS, BuzzDocs::kGetMasterInfo},
    {"GetPeerCtrlName", Guarded<GetPeerCtrlName>, METH_VARARGS, BuzzDocs::kGetPeerCtrlName},
    {"SetPeerCtrlName", Guarded<SetPeerCtrlName>, METH_VARARGS, BuzzDocs::kSetPeerCtrlName},
    {"GetParameter", Guarded<GetParameter>, METH_VARARGS, BuzzDocs::kGetParameter},
    {"GetParameterValue", Guarded<GetParameterValue>, METH_VARARGS, BuzzDocs::kGetParameterValue},
    {"GetTrackCount", Guarded<GetTrackCount>, METH_VARARGS, BuzzDocs::kGetTrackCount},
    {"ClearPeerCtrlTarget", Guarded<ClearPeerCtrlTarget>, METH_VARARGS, BuzzDocs::kClearPeerCtrlTarget},
    {"AreMachinesEqual", Guarded<AreMachinesEqual>, METH_VARARGS, BuzzDocs::kAreMachinesEqual},
    {"GetPeerCtrlValue", Guarded<GetPeerCtrlValue>, METH_VARARGS, BuzzDocs::kGetPeerCtrlValue},
    {"GetMachineTrackCount", Guarded<GetMachineTrackCount>, METH_VARARGS, BuzzDocs::kGetMachineTrackCount},
    {"GetMachineMaxTracks", Guarded<GetMachineMaxTracks>, METH_VARARGS, BuzzDocs::kGetMachineMaxTracks},
    {"GetMachineMinTracks", Guarded<GetMachineMinTracks>, METH_VARARGS, BuzzDocs::kGetMachineMinTracks},
    {"GetSongPosition", Guarded<GetSongPosition>, METH_VARARGS, BuzzDocs::kGetSongPosition},
    {"SetSongPosition", Guarded<SetSongPosition>, METH_VARARGS, BuzzDocs::kSetSongPosition},
    {"GetLoopStart", Guarded<GetLoopStart>, METH_VARARGS, BuzzDocs::kGetLoopStart},
    {"GetLoopEnd", Guarded<GetLoopEnd>, METH_VARARGS, BuzzDocs::kGetLoopEnd},
    {"GetSongEnd", Guarded<GetSongEnd>, METH_VARARGS, BuzzDocs::kGetSongEnd},
    {"Play", Guarded<Play>, METH_VARARGS, BuzzDocs::kPlay},
    {"Stop", Guarded<Stop>, METH_VARARGS, BuzzDocs::kStop},
    {"Dump", Guarded<Dump>, METH_VARARGS, BuzzDocs::kDump},
    {"GetMachinePosition", Guarded<GetMachinePosition>, METH_VARARGS, BuzzDocs::kGetMachinePosition},
    {"SetMachinePosition", Guarded<SetMachinePosition>, METH_VARARGS, BuzzDocs::kSetMachinePosition},
    {"SetNumberOfTracks", Guarded<SetNumberOfTracks>, METH_VARARGS, BuzzDocs::kSetNumberOfTracks},
    {"CreatePattern", Guarded<CreatePattern>, METH_VARARGS, BuzzDocs::kCreatePattern},
    {"GetPattern", Guarded<GetPattern>, METH_VARARGS, BuzzDocs::kGetPattern},
    {"GetPatternName", Guarded<GetPatternName>, METH_VARARGS, BuzzDocs::kGetPatternName},
    {"RenamePattern", Guarded<RenamePattern>, METH_VARARGS, BuzzDocs::kRenamePattern},
    {"DeletePattern", Guarded<DeletePattern>, METH_VARARGS, BuzzDocs::kDeletePattern},
    {"GetPatternData", Guarded<GetPatternData>, METH_VARARGS, BuzzDocs::kGetPatternData},
    {"SetPatternData", Guarded<SetPatternData>, METH_VARARGS, BuzzDocs::kSetPatternData},
    // SetTimeBudget(ms): how long the script's handlers may run on the host's
    // audio thread before they are stopped; None or 0: no limit.
    {"SetTimeBudget", Guarded<SetTimeBudget>, METH_VARARGS, BuzzDocs::kSetTimeBudget},
    // Python 3 flushes sys.stdout, which is this module.
    {"flush", Flush, METH_VARARGS, BuzzDocs::kFlush},
    {nullptr, nullptr, 0, nullptr},
};

struct Constant {
    const char* name;
    int value;
};

const Constant kConstants[] = {
    {"MI_VERSION", MI_VERSION},
    {"PI", 3},
    {"MAX_BUFFER_LENGTH", MAX_BUFFER_LENGTH},
    {"MT_MASTER", MT_MASTER},
    {"MT_GENERATOR", MT_GENERATOR},
    {"MT_EFFECT", MT_EFFECT},
    {"NOTE_NO", NOTE_NO},
    {"NOTE_OFF", NOTE_OFF},
    {"NOTE_MIN", NOTE_MIN},
    {"NOTE_MAX", NOTE_MAX},
    {"SWITCH_OFF", 0},
    {"SWITCH_ON", 1},
    {"SWITCH_NO", 255},
    {"WAVE_MIN", 1},
    {"WAVE_MAX", 200},
    {"WAVE_NO", 0},
    {"MPF_WAVE", MPF_WAVE},
    {"MPF_STATE", MPF_STATE},
    {"MPF_TICK_ON_EDIT", MPF_TICK_ON_EDIT},
    {"MIF_MONO_TO_STEREO", MIF_MONO_TO_STEREO},
    {"MIF_PLAYS_WAVES", MIF_PLAYS_WAVES},
    {"MIF_USES_LIB_INTERFACE", MIF_USES_LIB_INTERFACE},
    {"MIF_USES_INSTRUMENTS", MIF_USES_INSTRUMENTS},
    {"MIF_DOES_INPUT_MIXING", MIF_DOES_INPUT_MIXING},
    {"MIF_NO_OUTPUT", MIF_NO_OUTPUT},
    {"MIF_CONTROL_MACHINE", MIF_CONTROL_MACHINE},
    {"MIF_INTERNAL_AUX", MIF_INTERNAL_AUX},
    {"WM_NOIO", WM_NOIO},
    {"WM_READ", WM_READ},
    {"WM_WRITE", WM_WRITE},
    {"WM_READWRITE", WM_READWRITE},
    {"SF_PLAYING", 1},
    {"SF_RECORDING", 2},
    {"pt_note", pt_note},
    {"pt_switch", pt_switch},
    {"pt_byte", pt_byte},
    {"pt_word", pt_word},
    {"WF_LOOP", 1},
    {"WF_STEREO", 8},
    {"WF_BIDIR_LOOP", 16},
    {"OWF_SINE", 0},
    {"OWF_SAWTOOTH", 1},
    {"OWF_PULSE", 2},
    {"OWF_TRIANGLE", 3},
    {"OWF_NOISE", 4},
    {"OWF_303_SAWTOOTH", 5},
    {"EIF_SUSTAIN", 1},
    {"EIF_LOOP", 2},
    {"P_GLOBAL", P_GLOBAL},
    {"P_TRACK", P_TRACK},
    {"VEXOR_VERSION", VEXOR_VERSION},
    {"MAX_PEERCTRLS", MAX_PEERCTRLS},
};

static_assert(sizeof kConstants / sizeof kConstants[0] == 52);
// The 43 listed above, SetTimeBudget, flush and the end marker.
static_assert(sizeof kMethods / sizeof kMethods[0] == 43 + 3);

int ModuleTraverse(PyObject* module, visitproc visit, void* arg) {
    ModuleState* state = State(module);
    if (state) Py_VISIT(state->handleType);
    return 0;
}

int ModuleClear(PyObject* module) {
    ModuleState* state = State(module);
    if (state) Py_CLEAR(state->handleType);
    return 0;
}

void ModuleFree(void* module) { ModuleClear(static_cast<PyObject*>(module)); }

// The handle type and the constants; the targets are set by NewBuzzModule.
int ModuleExec(PyObject* module) {
    PyObject* type = PyType_FromModuleAndSpec(module, &kHandleSpec, nullptr);
    if (!type) return -1;
    State(module)->handleType = reinterpret_cast<PyTypeObject*>(type);
    for (const Constant& c : kConstants)
        if (PyModule_AddIntConstant(module, c.name, c.value) < 0) return -1;
    return 0;
}

PyModuleDef_Slot kModuleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(ModuleExec)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "buzz",         nullptr,     sizeof(ModuleState), kMethods,
                       kModuleSlots,          ModuleTraverse, ModuleClear, ModuleFree};

}  // namespace

PyObject* NewBuzzModule(EventTargets& targets) {
    // The module is made, not imported: what describes it to the import
    // system need only carry its name, and an object that does costs less
    // than importing importlib.machinery.
    PyRef described(PyModule_New("buzz description"));
    PyRef name(PyUnicode_FromString("buzz"));
    if (!described || !name || PyObject_SetAttrString(described.get(), "name", name.get()) < 0) return nullptr;
    PyRef module(PyModule_FromDefAndSpec(&kModule, described.get()));
    if (!module || PyModule_ExecDef(module.get(), &kModule) < 0) return nullptr;
    State(module.get())->targets = &targets;
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_SetItemString(modules, "buzz", module.get()) < 0) return nullptr;
    return module.get();  // borrowed: sys.modules holds it
}

bool IsBuzzModule(PyObject* object) { return PyModule_Check(object) && PyModule_GetDef(object) == &kModule; }

}  // namespace Tamsic
