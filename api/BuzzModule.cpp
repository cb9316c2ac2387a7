// The buzz module: its method table and constants, made anew in every
// interpreter. The functions live by family beside it (BuzzFunctions.h).
#include "api/BuzzModule.h"

#include "api/BuzzFunctions.h"
#include "api/ThreadCall.h"
#include "runtime/Guards.h"
#include "runtime/PythonEdge.h"

namespace Tamsic {

namespace {

using namespace BuzzApi;

using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);
// Python keeps each table entry as a two-argument PyCFunction and casts it back to the
// three-argument form when the entry's flag is METH_FASTCALL. The flag and this cast therefore
// belong together: with METH_VARARGS the function would be called without a count and would take a
// tuple for the argument array. The step through void (*)() marks the change of function type as
// deliberate, which keeps compilers from warning about a cast between incompatible signatures.
PyCFunction FastCall(FastFunction f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }

// Every function of the table sits behind the Python edge (a failed
// allocation raises MemoryError). On a thread that a script started it runs
// with that thread's instance current, as in a handler.
template <PyCFunction F>
PyObject* Guarded(PyObject* self, PyObject* args) noexcept {
    // The thread's entry is made inside the edge, so an exception from its constructor is caught
    // as well as one from F, and it lasts until F has returned. Guarded itself is noexcept: what
    // got past the edge would end the process. When ok() is false F does not run, and the null
    // result tells Python that an error is already set, so ScriptThreadCall must have raised one
    // by then.
    return AtPythonEdge([&] {
        ScriptThreadCall call;
        return call.ok() ? F(self, args) : nullptr;
    });
}

// The same wrapping for METH_FASTCALL functions, which get their arguments as an array of borrowed
// references and a count, with no tuple built for the call. F has to check count before it reads
// args, because Python checks no argument number for this convention. F is a template argument and
// not a parameter, so each function gets a plain C entry point of its own that fits in the method
// table.
template <FastFunction F>
PyObject* GuardedFast(PyObject* self, PyObject* const* args, Py_ssize_t count) noexcept {
    // As in Guarded, the arguments are not looked at until the thread's entry is known to be good.
    return AtPythonEdge([&] {
        ScriptThreadCall call;
        return call.ok() ? F(self, args, count) : nullptr;
    });
}

// What help() says of a function: its signature, as inspect.signature and
// editors read it ("name($module, args, /)" then "--"), and what it does.
// api/buzz.pyi carries the same signatures for editors that read stubs.
#define VEXOR_DOC(signature, text) #signature "\n--\n\n" text
// A bare string literal, so that the compiler joins it to the literal written after it in an
// entry. DeletePattern's help thus ends in "...to the console; returns None.". It works only in
// the text argument of VEXOR_DOC: the signature argument is turned into a string as typed, without
// expanding macros. Commas within a signature do not split the macro's arguments, because the
// signature's own parentheses enclose them.
#define VEXOR_DISABLED "Disabled: writes \"Function disabled due to hackiness\" to the console"

// The functions in their fixed order, each with what help() says of it.
PyMethodDef kMethods[] = {
    // Output needs no lock (see Output).
    {"write", PythonEdge<Write>::Call, METH_VARARGS,
     VEXOR_DOC(write($module, text, /),
               "Send text to the machine's console (print and tracebacks come here).\n"
               "An empty text sends nothing. Raises TypeError if text is not a str.")},
    {"SetEventTarget", Guarded<SetEventTarget>, METH_VARARGS,
     VEXOR_DOC(SetEventTarget($module, name, target, /),
               "Bind target, a callable, to the event named name (OnTick, OnWork, OnCommand,\n"
               "OnParameter, OnMasterInfoChange, OnStop, OnSave, OnLoad, OnDescribeValue,\n"
               "OnMidiControlChange, OnMidiNote, OnMessage; matched exactly). None switches the\n"
               "event off.\n"
               "Returns 1, or 0 for a name that is not one of these.")},
    {"GetEventTarget", Guarded<GetEventTarget>, METH_VARARGS,
     VEXOR_DOC(GetEventTarget($module, name, /),
               "The callable bound to the event named name, or None if none is bound or the\n"
               "name is not an event's.")},
    {"GetMachineNames", Guarded<GetMachineNames>, METH_VARARGS,
     VEXOR_DOC(GetMachineNames($module, /), "The names of the song's machines, as a list of str.")},
    {"GetMachine", Guarded<GetMachine>, METH_VARARGS,
     VEXOR_DOC(GetMachine($module, name, /),
               "A new handle of the machine named name, or None if the song has none of that name.")},
    {"GetThisMachine", Guarded<GetThisMachine>, METH_VARARGS,
     VEXOR_DOC(GetThisMachine($module, /), "A new handle of this machine, or None if the host gave none.")},
    {"GetMachineName", Guarded<GetMachineName>, METH_VARARGS,
     VEXOR_DOC(GetMachineName($module, machine, /), "The name of the machine a handle names.")},
    {"GetMachineInfo", Guarded<GetMachineInfo>, METH_VARARGS,
     VEXOR_DOC(GetMachineInfo($module, machine, /), "A handle of the machine's description, for UnpackMachineInfo.")},
    {"UnpackMachineInfo", Guarded<UnpackMachineInfo>, METH_VARARGS,
     VEXOR_DOC(UnpackMachineInfo($module, info, /),
               "The description behind a GetMachineInfo handle, as a list: type, version,\n"
               "flags, minimum and maximum tracks, global and track parameter counts, a list of\n"
               "parameters ([type, name, description, min, max, no-value, flags, default] each,\n"
               "globals first), attribute count, an attribute handle, name, short name,\n"
               "author and commands (None where the machine has none).")},
    {"GetPeerCtrlTarget", Guarded<GetPeerCtrlTarget>, METH_VARARGS,
     VEXOR_DOC(GetPeerCtrlTarget($module, slot, /),
               "What controller slot drives, as a tuple (machine handle, group, index), or\n"
               "None if it is unbound or slot is out of range. group is P_GLOBAL or P_TRACK.")},
    {"SetPeerCtrlTarget", Guarded<SetPeerCtrlTarget>, METH_VARARGS,
     VEXOR_DOC(SetPeerCtrlTarget($module, slot, machine, group, index, /),
               "Bind controller slot to parameter index of group (P_GLOBAL or P_TRACK) of the\n"
               "machine a handle names, replacing its binding. Returns 1 if it is bound now,\n"
               "0 if the handle names no machine, None if slot is out of range.")},
    {"SendPeerCtrlChange", FastCall(GuardedFast<SendPeerCtrlChange>), METH_FASTCALL,
     VEXOR_DOC(SendPeerCtrlChange($module, slot, track, value, /),
               "Set the parameter controller slot drives to value, at once. track -1 means the\n"
               "track the binding names (track 0 when it names none). Does nothing for an\n"
               "unbound controller or a slot out of range.")},
    {"SendPeerCtrlChangeNextTick", FastCall(GuardedFast<SendPeerCtrlChangeNextTick>), METH_FASTCALL,
     VEXOR_DOC(SendPeerCtrlChangeNextTick($module, slot, track, value, /),
               "As SendPeerCtrlChange, but the value lands at the target machine's next tick.")},
    {"GetMasterInfo", Guarded<GetMasterInfo>, METH_VARARGS,
     VEXOR_DOC(GetMasterInfo($module, /),
               "The song's timing now, as a tuple: beats per minute, ticks per beat, samples\n"
               "per second, samples per tick, position in the tick (samples), ticks per second.")},
    {"GetPeerCtrlName", Guarded<GetPeerCtrlName>, METH_VARARGS,
     VEXOR_DOC(GetPeerCtrlName($module, slot, /), "The name of controller slot, or None if slot is out of range.")},
    {"SetPeerCtrlName", Guarded<SetPeerCtrlName>, METH_VARARGS,
     VEXOR_DOC(SetPeerCtrlName($module, slot, name, /),
               "Rename controller slot; the peer controller window shows the new name.\n"
               "Argument errors name GetPeerCtrlName, as the machine always has.")},
    {"GetParameter", Guarded<GetParameter>, METH_VARARGS,
     VEXOR_DOC(GetParameter($module, track, parameter, /),
               "The raw value of this machine's track parameter (0 note, 1 byte, 2 word) in\n"
               "track, or None if track or parameter is out of range.")},
    {"GetParameterValue", Guarded<GetParameterValue>, METH_VARARGS,
     VEXOR_DOC(GetParameterValue($module, track, parameter, /),
               "The value the host reads for this machine's track parameter in track, or None\n"
               "if track or parameter is out of range.")},
    {"GetTrackCount", Guarded<GetTrackCount>, METH_VARARGS,
     VEXOR_DOC(GetTrackCount($module, /), "This machine's current number of tracks.")},
    {"ClearPeerCtrlTarget", Guarded<ClearPeerCtrlTarget>, METH_VARARGS,
     VEXOR_DOC(ClearPeerCtrlTarget($module, slot, /), "Unbind controller slot.")},
    {"AreMachinesEqual", Guarded<AreMachinesEqual>, METH_VARARGS,
     VEXOR_DOC(AreMachinesEqual($module, a, b, /), "1 if the two handles name the same machine, else 0.")},
    {"GetPeerCtrlValue", Guarded<GetPeerCtrlValue>, METH_VARARGS,
     VEXOR_DOC(GetPeerCtrlValue($module, slot, track, /),
               "The current value of the parameter controller slot drives, in track; None if\n"
               "the controller is unbound or slot is out of range.")},
    {"GetMachineTrackCount", Guarded<GetMachineTrackCount>, METH_VARARGS,
     VEXOR_DOC(GetMachineTrackCount($module, machine, /), "The machine's current number of tracks.")},
    {"GetMachineMaxTracks", Guarded<GetMachineMaxTracks>, METH_VARARGS,
     VEXOR_DOC(GetMachineMaxTracks($module, machine, /), "The most tracks the machine can have.")},
    {"GetMachineMinTracks", Guarded<GetMachineMinTracks>, METH_VARARGS,
     VEXOR_DOC(GetMachineMinTracks($module, machine, /), "The fewest tracks the machine can have.")},
    {"GetSongPosition", Guarded<GetSongPosition>, METH_VARARGS,
     VEXOR_DOC(GetSongPosition($module, /), "The song's play position, in ticks.")},
    {"SetSongPosition", Guarded<SetSongPosition>, METH_VARARGS,
     VEXOR_DOC(SetSongPosition($module, position, /), "Move the song's play position to a tick.")},
    {"GetLoopStart", Guarded<GetLoopStart>, METH_VARARGS,
     VEXOR_DOC(GetLoopStart($module, /), "The tick where the song's loop starts.")},
    {"GetLoopEnd", Guarded<GetLoopEnd>, METH_VARARGS,
     VEXOR_DOC(GetLoopEnd($module, /), "The tick where the song's loop ends.")},
    {"GetSongEnd", Guarded<GetSongEnd>, METH_VARARGS,
     VEXOR_DOC(GetSongEnd($module, /), "The tick where the song ends.")},
    {"Play", Guarded<Play>, METH_VARARGS, VEXOR_DOC(Play($module, /), "Start the song playing.")},
    {"Stop", Guarded<Stop>, METH_VARARGS, VEXOR_DOC(Stop($module, /), "Stop the song.")},
    {"Dump", Guarded<Dump>, METH_VARARGS,
     VEXOR_DOC(Dump($module, handle, offset, count, /),
               "Write a hex dump of count bytes at the memory the handle wraps plus offset\n"
               "to the console, 16 bytes a line with a column of their characters.\n"
               "A count below 1 writes nothing; raises ValueError for memory that cannot be read.")},
    {"GetMachinePosition", Guarded<GetMachinePosition>, METH_VARARGS,
     VEXOR_DOC(GetMachinePosition($module, machine, /),
               "Where the machine sits in the host's machine view, as a tuple (x, y) of floats.")},
    {"SetMachinePosition", Guarded<SetMachinePosition>, METH_VARARGS,
     VEXOR_DOC(SetMachinePosition($module, machine, x, y, /),
               "Move the machine to (x, y) in the host's machine view.")},
    {"SetNumberOfTracks", Guarded<SetNumberOfTracks>, METH_VARARGS,
     VEXOR_DOC(SetNumberOfTracks($module, machine, count, /), VEXOR_DISABLED "; returns None.")},
    {"CreatePattern", Guarded<CreatePattern>, METH_VARARGS,
     VEXOR_DOC(CreatePattern($module, machine, name, length, /), VEXOR_DISABLED "; returns None.")},
    {"GetPattern", Guarded<GetPattern>, METH_VARARGS,
     VEXOR_DOC(GetPattern($module, machine, index, /),
               VEXOR_DISABLED ", then returns a handle of the host's pattern at index.")},
    {"GetPatternName", Guarded<GetPatternName>, METH_VARARGS,
     VEXOR_DOC(GetPatternName($module, machine, pattern, /), VEXOR_DISABLED "; returns \"FIXME\".")},
    {"RenamePattern", Guarded<RenamePattern>, METH_VARARGS,
     VEXOR_DOC(RenamePattern($module, machine, old, new, /), VEXOR_DISABLED "; returns None.")},
    {"DeletePattern", Guarded<DeletePattern>, METH_VARARGS,
     VEXOR_DOC(DeletePattern($module, machine, pattern, /), VEXOR_DISABLED "; returns None.")},
    {"GetPatternData", Guarded<GetPatternData>, METH_VARARGS,
     VEXOR_DOC(GetPatternData($module, machine, pattern, row, group, track, field, /),
               VEXOR_DISABLED "; returns None.")},
    {"SetPatternData", Guarded<SetPatternData>, METH_VARARGS,
     VEXOR_DOC(SetPatternData($module, machine, pattern, row, group, track, field, value, /),
               VEXOR_DISABLED "; returns None.")},
    // Changes placed inside ticks, sent by the machine's Work.
    {"SchedulePeerCtrlChange", Guarded<SchedulePeerCtrlChange>, METH_VARARGS,
     VEXOR_DOC(SchedulePeerCtrlChange($module, slot, track, value, tick, offset, /),
               "As SendPeerCtrlChange, but later: at offset samples into the tick that comes\n"
               "tick ticks after the one under way (tick 0: this tick). This machine's Work\n"
               "sends it, without script code, from the audio block that holds that position\n"
               "(a position already past goes with the next block). Changes go in position\n"
               "order, in the order scheduled at one position; one whose controller is\n"
               "unbound then sends nothing. A reload drops them. Raises ValueError for a slot\n"
               "out of range, a negative tick or an offset outside 0..samples per tick - 1,\n"
               "RuntimeError when MAX_SCHEDULED_CHANGES wait already.")},
    {"ClearScheduledPeerCtrlChanges", Guarded<ClearScheduledPeerCtrlChanges>, METH_VARARGS,
     VEXOR_DOC(ClearScheduledPeerCtrlChanges($module, /),
               "Drop every scheduled change that waits; returns how many there were.")},
    {"GetScheduledPeerCtrlChangeCount", Guarded<GetScheduledPeerCtrlChangeCount>, METH_VARARGS,
     VEXOR_DOC(GetScheduledPeerCtrlChangeCount($module, /), "How many scheduled changes wait.")},
    // SetTimeBudget(ms): how long the script's handlers may run on a thread of
    // the host before they are stopped; None or 0: no limit.
    {"SetTimeBudget", Guarded<SetTimeBudget>, METH_VARARGS,
     VEXOR_DOC(SetTimeBudget($module, ms, /),
               "Set how many milliseconds a handler may run on a thread of the host (the audio\n"
               "thread, the window thread at a save) before it is stopped with KeyboardInterrupt\n"
               "(250 for a newly loaded script).\n"
               "None or 0 turns the budget off. Applies at once, to a running handler too.\n"
               "Raises TypeError if ms is not an int or None, ValueError if it is negative.")},
    // The C++ name keeps clear of the Win32 PostMessage macro.
    {"PostMessage", Guarded<PostToMachine>, METH_VARARGS,
     VEXOR_DOC(PostMessage($module, machine_name, value, /),
               "Post value to the Vexor machine named machine_name: its OnMessage handler gets\n"
               "(this machine's name, a copy of value) at its next tick, after those posted\n"
               "before. value may be None, bool, int, float, complex, str, bytes or bytearray\n"
               "(which arrives as bytes) and tuples, lists, dicts, sets and frozensets of them.\n"
               "Raises TypeError for any other value, ValueError for one nested deeper than\n"
               "100 levels or larger than 1 MiB, LookupError if no Vexor machine has that name,\n"
               "RuntimeError if it has no OnMessage handler, OverflowError if 10000 messages\n"
               "or 1 MiB already wait for it. Nothing is sent when it raises.")},
    // GetSkippedTicks(): how many ticks skipped the script's handlers because
    // another thread of the machine held the script (a save, a load, a command).
    {"GetSkippedTicks", Guarded<GetSkippedTicks>, METH_VARARGS,
     VEXOR_DOC(GetSkippedTicks($module, /),
               "How many ticks skipped this machine's handlers because another thread of the\n"
               "machine held its script then (a save, a load, a command).")},
    // Python 3 flushes sys.stdout, which is this module.
    {"flush", PythonEdge<Flush>::Call, METH_VARARGS,
     VEXOR_DOC(flush($module, /), "Do nothing: the console takes what write sent at once.")},
    {nullptr, nullptr, 0, nullptr},
};
#undef VEXOR_DISABLED
#undef VEXOR_DOC

// One integer that scripts see as an attribute of the module. It holds plain C data and no Python
// object, so one table can serve every interpreter; ModuleExec has each module make its own int
// objects from it.
struct Constant {
    const char* name;
    int value;
};

// ModuleExec enters these in order, so a name listed twice would end with its later value. Entries
// that name a C++ constant follow its definition when that changes, while those with a literal
// number have to be changed here. The value field is an int, so a script reads buzz.PI as 3.
// MAX_PEERCTRLS is one past the last slot: valid slots run from 0 to MAX_PEERCTRLS - 1.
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
    {"MAX_SCHEDULED_CHANGES", MAX_SCHEDULED_CHANGES},
};

// Shows the garbage collector the one Python reference the state owns. The handle type is made
// with this module as its own, so module and type refer to each other, and without this visit the
// collector could not see that such a pair is unreachable. The targets pointer is not visited
// because it points to a C++ object. A Python reference added to ModuleState needs a line here and
// one in ModuleClear.
int ModuleTraverse(PyObject* module, visitproc visit, void* arg) {
    // The state is memory that PyModule_ExecDef allocates, so a module that has been created but
    // not yet executed has none.
    ModuleState* state = State(module);
    // Py_VISIT skips a null handleType, as before ModuleExec has set it, and hides a return: if
    // visit gives a nonzero result, this function returns it at once.
    if (state) Py_VISIT(state->handleType);
    return 0;
}

// Breaks the cycle between the module and its handle type. It can run twice for one module, first
// from the collector and then from ModuleFree, so each step has to be harmless when repeated.
int ModuleClear(PyObject* module) {
    ModuleState* state = State(module);
    // Py_CLEAR sets the field to null before it drops the reference. Code that runs during the
    // drop then finds no half-dead type, and a second call finds null and drops nothing.
    if (state) Py_CLEAR(state->handleType);
    return 0;
}

// Runs when the module is deallocated. A module whose reference count simply reaches zero may
// never have been cleared by the collector, so the handle type's reference is dropped here at the
// latest. The EventTargets object is left alone, since it belongs to the caller of NewBuzzModule.
void ModuleFree(void* module) { ModuleClear(static_cast<PyObject*>(module)); }

// The handle type and the constants; the targets are set by NewBuzzModule.
int ModuleExec(PyObject* module) {
    // A heap type made for this module alone, so interpreters share no type object. Because it is
    // tied to the module, code that has only the type can find the module and its state again.
    PyObject* type = PyType_FromModuleAndSpec(module, &kHandleSpec, nullptr);
    if (!type) return -1;
    // The state takes over the new reference before anything else can fail. If a constant below
    // cannot be added, ModuleFree drops the type along with the module, and no cleanup is needed
    // on that path.
    State(module)->handleType = reinterpret_cast<PyTypeObject*>(type);
    // The failing call has set the Python error already; -1 passes it on through PyModule_ExecDef,
    // and NewBuzzModule then returns null.
    for (const Constant& c : kConstants)
        if (PyModule_AddIntConstant(module, c.name, c.value) < 0) return -1;
    return 0;
}

// The exec slot is what PyModule_ExecDef runs. The second slot promises that the module works in
// interpreters that each have their own GIL and so run at the same moment. That holds only while
// the static tables here are never written and all that varies sits in ModuleState; a static
// Python object or a changing global would break it. The zero entry ends the list.
PyModuleDef_Slot kModuleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(ModuleExec)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

// One definition serves the modules of all interpreters, and its address is how IsBuzzModule knows
// them. The size makes Python give each module its own zeroed ModuleState, so handleType and
// targets start as null. The null after the name is the docstring: the module has none.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "buzz",         nullptr,     sizeof(ModuleState), kMethods,
                       kModuleSlots,          ModuleTraverse, ModuleClear, ModuleFree};

}  // namespace

// Creates the module, executes it, gives it its targets and only then enters it in sys.modules. On
// a failure before that last step the PyRefs drop what was made, and scripts never see an
// unfinished module. The module keeps only the address of targets, so that object must outlive
// every call that can still reach the module's functions.
PyObject* NewBuzzModule(EventTargets& targets) {
    // The module is made, not imported: what describes it to the import
    // system need only carry its name, and an object that does costs less
    // than importing importlib.machinery.
    PyRef described(PyModule_New("buzz description"));
    PyRef name(PyUnicode_FromString("buzz"));
    // PyModule_FromDefAndSpec reads the attribute "name", which is separate from the "__name__"
    // that PyModule_New filled with "buzz description". The null tests come first because the call
    // needs both objects.
    if (!described || !name || PyObject_SetAttrString(described.get(), "name", name.get()) < 0) return nullptr;
    // This creates the module object with its methods but runs no exec slot. The handle type and
    // the constants exist only after PyModule_ExecDef on the next line.
    PyRef module(PyModule_FromDefAndSpec(&kModule, described.get()));
    if (!module || PyModule_ExecDef(module.get(), &kModule) < 0) return nullptr;
    // It has to come after PyModule_ExecDef, which allocates the state, and before the entry in
    // sys.modules, so that no script can import the module while its targets are null.
    State(module.get())->targets = &targets;
    PyObject* modules = PyImport_GetModuleDict();
    // The dictionary takes a reference of its own and replaces an earlier "buzz" entry. When the
    // PyRef gives up its reference at the return, the dictionary's one keeps the module alive.
    if (PyDict_SetItemString(modules, "buzz", module.get()) < 0) return nullptr;
    // The pointer is good only as long as that entry stays. A caller that keeps it while scripts
    // run, which may remove or replace the entry, needs a reference of its own.
    return module.get();  // borrowed: sys.modules holds it
}

// Compares the definition and not the name, so a script's own module called "buzz" does not pass.
// PyModule_Check goes first because PyModule_GetDef sets a Python error for an object that is not
// a module; for a module written in Python it gives null, which is not &kModule. The object itself
// must not be null.
bool IsBuzzModule(PyObject* object) { return PyModule_Check(object) && PyModule_GetDef(object) == &kModule; }

}  // namespace Tamsic
