// The buzz module: method table, constants and the functions a script uses to
// reach its console, its handlers, its peer controllers and the host.
#include "api/BuzzModule.h"

#include "api/HostText.h"
#include "api/MachineNameOutput.h"
#include "host/HostEdge.h"
#include "machine/Vexor.h"
#include "script/Guards.h"
#include "script/ScriptThreads.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace Tamsic {

void HOSTCALL Vexor::MachineNameOutput::Write(void* data, int) {
    AtHostEdge("GetMachineNames", [&] { names_->emplace_back(data ? static_cast<const char*>(data) : ""); });
}

namespace {

// ---- Handles ---------------------------------------------------------------

// What a handle wraps; a function refuses a handle of another kind instead of
// reading through its pointer as something it is not.
enum class HandleKind { kMachine, kDescription, kAttributes, kPattern };

const char* KindName(HandleKind kind) {
    switch (kind) {
    case HandleKind::kMachine: return "machine";
    case HandleKind::kDescription: return "description";
    case HandleKind::kAttributes: return "attribute";
    case HandleKind::kPattern: return "pattern";
    }
    return "?";
}

// One object type wraps every host pointer a script holds, with its kind;
// null is a valid value.
struct Handle {
    PyObject_HEAD
    void* pointer;
    HandleKind kind;
};

void HandleDealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_Free(self);
    Py_DECREF(type);
}

PyObject* HandleRepr(PyObject* self) {
    const Handle* handle = reinterpret_cast<Handle*>(self);
    return PyUnicode_FromFormat("<buzz %s handle %p>", KindName(handle->kind), handle->pointer);
}

PyType_Slot kHandleSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(HandleDealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(HandleRepr)},
    {0, nullptr},
};

PyType_Spec kHandleSpec = {"buzz.Handle", sizeof(Handle), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           kHandleSlots};

// Per-module state: the handle type of this interpreter, and the generation
// whose handler slots SetEventTarget fills.
struct ModuleState {
    PyTypeObject* handleType;
    Generation* generation;
};

ModuleState* State(PyObject* module) { return static_cast<ModuleState*>(PyModule_GetState(module)); }

PyTypeObject* HandleType(PyObject* module) { return State(module)->handleType; }

PyObject* NewHandle(PyObject* module, const void* pointer, HandleKind kind) {
    Handle* handle = PyObject_New(Handle, HandleType(module));
    if (handle) {
        handle->pointer = const_cast<void*>(pointer);
        handle->kind = kind;
    }
    return reinterpret_cast<PyObject*>(handle);
}

// A machine handle, or None for a null machine.
PyObject* MachineOrNone(PyObject* module, CMachine* machine) {
    if (!machine) Py_RETURN_NONE;
    return NewHandle(module, machine, HandleKind::kMachine);
}

// False with a TypeError naming the function when the handle is of another
// kind. A null handle wraps nothing that could be misread: it is taken as any.
bool Is(HandleKind wanted, PyObject* handle, const char* function) {
    const Handle* h = reinterpret_cast<Handle*>(handle);
    const HandleKind kind = h->kind;
    if (kind == wanted || !h->pointer) return true;
    auto article = [](HandleKind k) { return k == HandleKind::kAttributes ? "an" : "a"; };
    PyErr_Format(PyExc_TypeError, "%s() argument must be %s %s handle, not %s %s handle", function, article(wanted),
                 KindName(wanted), article(kind), KindName(kind));
    return false;
}

bool IsMachine(PyObject* handle, const char* function) { return Is(HandleKind::kMachine, handle, function); }

template <class T = void>
T* Pointer(PyObject* handle) {
    return static_cast<T*>(reinterpret_cast<Handle*>(handle)->pointer);
}

// ---- Shared helpers --------------------------------------------------------

// The instance every function acts on; a Python error when none exists (a
// thread a script started may outlive its machine).
Vexor* Current() {
    if (!g_current) PyErr_SetString(PyExc_RuntimeError, "no Vexor machine is current");
    return g_current;
}

// The parser names the function in count and most type errors, but not in
// some conversions ("'str' object cannot be interpreted as an integer"):
// those get the name, the text after the format's colon, put in front.
void NameFunctionInError(const char* format) {
    const char* colon = std::strchr(format, ':');
    if (!colon) return;
    const char* name = colon + 1;
    const size_t length = std::strlen(name);
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef ownedType(type), ownedValue(value), ownedTraceback(traceback);
    PyRef text(value ? PyObject_Str(value) : nullptr);
    const char* message = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (type && message && !(std::strncmp(message, name, length) == 0 && message[length] == '(')) {
        PyErr_Format(type, "%s() argument: %s", name, message);
        return;
    }
    PyErr_Restore(ownedType.release(), ownedValue.release(), ownedTraceback.release());
}

// PyArg_ParseTuple whose errors always name the function.
bool Parse(PyObject* args, const char* format, ...) {
    va_list values;
    va_start(values, format);
    const int parsed = PyArg_VaParse(args, format, values);
    va_end(values);
    if (!parsed) NameFunctionInError(format);
    return parsed != 0;
}

// A host string as str; a null pointer becomes None.
PyObject* TextOrNone(const char* text) {
    if (!text) Py_RETURN_NONE;
    return StrFromHost(text, std::strlen(text));
}

// The host bytes of a str argument; a ValueError naming the function when the
// code page cannot hold it or it contains a null character.
bool HostArgument(PyObject* str, const char* function, std::string& out) {
    if (!StrToHost(str, out)) {
        // Only a character the code page lacks is the argument's fault; any
        // other error (an interrupt or a stop raised meanwhile) stays as it is.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
        PyErr_Format(PyExc_ValueError, "%s() argument cannot be written in code page %u", function,
                     HostCodePage().number);
        return false;
    }
    if (out.find('\0') != std::string::npos) {
        PyErr_Format(PyExc_ValueError, "%s() argument contains a null character", function);
        return false;
    }
    return true;
}

// The process lock, taken by a thread that holds the GIL. A thread that holds
// the GIL without the lock (one a script started) gives the GIL up while it
// waits, since the lock's owner may be waiting for the GIL.
class ProcessLockUnderGil {
public:
    ProcessLockUnderGil() {
        if (Garvish::TryEnterProcessLock()) return;
        Py_BEGIN_ALLOW_THREADS
        Garvish::EnterProcessLock();
        Py_END_ALLOW_THREADS
    }
    ~ProcessLockUnderGil() { Garvish::LeaveProcessLock(); }
    ProcessLockUnderGil(const ProcessLockUnderGil&) = delete;
    ProcessLockUnderGil& operator=(const ProcessLockUnderGil&) = delete;
};

// The output path: the text to the console of the machine this thread acts
// for. A thread that a script started knows its machine from its group, and
// the console queue has a lock of its own: its words never wait for the
// process lock, however long the machine's handlers hold it.
PyObject* Output(const std::string& text) {
    try {
        if (ScriptThreads* group = ScriptThreadCall::t_scriptThreads) {
            if (text.empty() || group->AddText(text.c_str())) Py_RETURN_NONE;
            return ScriptThreadCall::MachineGone();
        }
        if (!Current()) return nullptr;
        if (text.empty()) Py_RETURN_NONE;
        ProcessLockUnderGil lock;
        if (g_current) g_current->AddText(text.c_str());
    } catch (const std::exception&) {
        return PyErr_NoMemory();
    }
    Py_RETURN_NONE;
}

bool SlotInRange(int slot) { return static_cast<unsigned>(slot) < static_cast<unsigned>(MAX_PEERCTRLS); }

// The controller of a slot that is in range and bound, else null.
CPeerCtrlX* BoundPeer(Vexor* vexor, int slot) {
    if (!SlotInRange(slot)) return nullptr;
    CPeerCtrlX* peer = vexor->Peer(slot);
    return peer && peer->IsAssigned() ? peer : nullptr;
}

// Own track parameters 0 (note), 1 (byte) and 2 (word) of an existing track.
// The track block holds at most maxTracks tracks, whatever the host set.
bool OwnParameterInRange(Vexor* vexor, int track, int param) {
    const int tracks = std::min(vexor->NumTracks(), Vexor::info.maxTracks);
    return track >= 0 && track < tracks && param >= 0 && param < Vexor::info.numTrackParameters;
}

// A description pointer our code reads; null is refused instead of followed.
const CMachineInfo* Description(const void* pointer, const char* function) {
    if (!pointer) PyErr_Format(PyExc_ValueError, "%s() got a null description", function);
    return static_cast<const CMachineInfo*>(pointer);
}

// ---- Output and event targets ----------------------------------------------

PyObject* Write(PyObject*, PyObject* args) {
    PyObject* text;
    if (!Parse(args, "U:write", &text)) return nullptr;
    // A text string without NUL, as the "s" format takes it, but any character
    // shows: what the code page lacks becomes "?".
    if (PyUnicode_FindChar(text, 0, 0, PyUnicode_GET_LENGTH(text), 1) >= 0) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        NameFunctionInError("U:write");
        return nullptr;
    }
    try {
        return Output(StrToConsole(text));
    } catch (const std::exception&) {
        return PyErr_NoMemory();
    }
}

PyObject* Flush(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* SetEventTarget(PyObject* self, PyObject* args) {
    const char* name;
    PyObject* target;
    if (!Parse(args, "sO:SetEventTarget", &name, &target)) return nullptr;
    if (!Current()) return nullptr;
    HandlerSlot* slot = State(self)->generation->FindHandler(name);
    if (!slot) return PyLong_FromLong(0);
    Py_CLEAR(slot->callable);
    if (target != Py_None) slot->callable = Py_NewRef(target);
    return PyLong_FromLong(1);
}

PyObject* GetEventTarget(PyObject* self, PyObject* args) {
    const char* name;
    if (!Parse(args, "s:GetEventTarget", &name)) return nullptr;
    if (!Current()) return nullptr;
    HandlerSlot* slot = State(self)->generation->FindHandler(name);
    if (!slot || !slot->callable) Py_RETURN_NONE;
    return Py_NewRef(slot->callable);
}

// The budget of the generation whose module this is, in force at once.
PyObject* SetTimeBudget(PyObject* self, PyObject* args) {
    PyObject* ms;
    if (!Parse(args, "O:SetTimeBudget", &ms)) return nullptr;
    long budget = 0;
    if (ms != Py_None) {
        if (!PyLong_Check(ms)) {
            PyErr_Format(PyExc_TypeError, "SetTimeBudget() argument must be int or None, not %T", ms);
            return nullptr;
        }
        budget = PyLong_AsLong(ms);
        if (budget == -1 && PyErr_Occurred()) {
            NameFunctionInError(":SetTimeBudget");
            return nullptr;
        }
        if (budget < 0) {
            PyErr_SetString(PyExc_ValueError, "SetTimeBudget() argument must not be negative");
            return nullptr;
        }
    }
    State(self)->generation->budget.Set(static_cast<unsigned>(budget));
    Py_RETURN_NONE;
}

// ---- Machines and descriptions ---------------------------------------------

PyObject* GetMachineNames(PyObject*, PyObject* args) {
    if (!Parse(args, ":GetMachineNames")) return nullptr;
    Vexor* vexor = Current();
    if (!vexor) return nullptr;
    std::vector<std::string> names;
    Vexor::MachineNameOutput output(names);
    vexor->pCB->GetMachineNames(&output);
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const std::string& name : names) {
        PyRef item(StrFromHost(name));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

PyObject* GetMachine(PyObject* self, PyObject* args) {
    PyObject* name;
    if (!Parse(args, "U:GetMachine", &name)) return nullptr;
    std::string hostName;
    if (!HostArgument(name, "GetMachine", hostName)) return nullptr;
    Vexor* vexor = Current();
    if (!vexor) return nullptr;
    return MachineOrNone(self, vexor->pCB->GetMachine(hostName.c_str()));
}

PyObject* GetThisMachine(PyObject* self, PyObject* args) {
    if (!Parse(args, ":GetThisMachine")) return nullptr;
    Vexor* vexor = Current();
    if (!vexor) return nullptr;
    return MachineOrNone(self, vexor->ThisMachine());
}

PyObject* GetMachineName(PyObject* self, PyObject* args) {
    PyObject* machine;
    if (!Parse(args, "O!:GetMachineName", HandleType(self), &machine) || !IsMachine(machine, "GetMachineName"))
        return nullptr;
    Vexor* vexor = Current();
    if (!vexor) return nullptr;
    return TextOrNone(vexor->pCB->GetMachineName(Pointer<CMachine>(machine)));
}

PyObject* GetMachineInfo(PyObject* self, PyObject* args) {
    PyObject* machine;
    if (!Parse(args, "O!:GetMachineInfo", HandleType(self), &machine) || !IsMachine(machine, "GetMachineInfo"))
        return nullptr;
    Vexor* vexor = Current();
    if (!vexor) return nullptr;
    return NewHandle(self, vexor->pCB->GetMachineInfo(Pointer<CMachine>(machine)), HandleKind::kDescription);
}

// Appends a new reference to the list and drops it; false on failure.
bool Append(PyObject* list, PyObject* item) {
    PyRef owned(item);
    return owned && PyList_Append(list, owned.get()) == 0;
}

PyObject* UnpackParameter(const CMachineParameter* p) {
    if (!p) Py_RETURN_NONE;
    PyRef entry(PyList_New(0));
    if (!entry) return nullptr;
    PyObject* list = entry.get();
    if (!Append(list, PyLong_FromLong(p->Type)) || !Append(list, TextOrNone(p->Name)) ||
        !Append(list, TextOrNone(p->Description)) || !Append(list, PyLong_FromLong(p->MinValue)) ||
        !Append(list, PyLong_FromLong(p->MaxValue)) || !Append(list, PyLong_FromLong(p->NoValue)) ||
        !Append(list, PyLong_FromLong(p->Flags)) || !Append(list, PyLong_FromLong(p->DefValue)))
        return nullptr;
    return entry.release();
}

PyObject* UnpackMachineInfo(PyObject* self, PyObject* args) {
    PyObject* handle;
    if (!Parse(args, "O!:UnpackMachineInfo", HandleType(self), &handle) ||
        !Is(HandleKind::kDescription, handle, "UnpackMachineInfo"))
        return nullptr;
    const CMachineInfo* info = Description(Pointer(handle), "UnpackMachineInfo");
    if (!info) return nullptr;
    PyRef result(PyList_New(0));
    if (!result) return nullptr;
    PyObject* list = result.get();
    const int ints[] = {info->Type,
                        info->Version,
                        info->Flags,
                        info->minTracks,
                        info->maxTracks,
                        info->numGlobalParameters,
                        info->numTrackParameters};
    for (int value : ints)
        if (!Append(list, PyLong_FromLong(value))) return nullptr;
    PyRef parameters(PyList_New(0));
    if (!parameters) return nullptr;
    const int count = info->numGlobalParameters + info->numTrackParameters;
    for (int i = 0; i < count; ++i)
        if (!Append(parameters.get(), UnpackParameter(info->Parameters ? info->Parameters[i] : nullptr)))
            return nullptr;
    if (PyList_Append(list, parameters.get()) < 0 || !Append(list, PyLong_FromLong(info->numAttributes)) ||
        !Append(list, NewHandle(self, info->Attributes, HandleKind::kAttributes)) ||
        !Append(list, TextOrNone(info->Name)) || !Append(list, TextOrNone(info->ShortName)) ||
        !Append(list, TextOrNone(info->Author)) || !Append(list, TextOrNone(info->Commands)))
        return nullptr;
    return result.release();
}

PyObject* GetMasterInfo(PyObject*, PyObject* args) {
    if (!Parse(args, ":GetMasterInfo")) return nullptr;
    Vexor* vexor = Current();
    if (!vexor) return nullptr;
    const CMasterInfo* m = vexor->pMasterInfo;
    if (!m) Py_RETURN_NONE;
    return Py_BuildValue("(iiiiif)", m->BeatsPerMin, m->TicksPerBeat, m->SamplesPerSec, m->SamplesPerTick, m->PosInTick,
                         static_cast<double>(m->TicksPerSec));
}

PyObject* GetMachineTrackCount(PyObject* self, PyObject* args) {
    PyObject* machine;
    if (!Parse(args, "O!:GetMachineTrackCount", HandleType(self), &machine) ||
        !IsMachine(machine, "GetMachineTrackCount"))
        return nullptr;
    Vexor* vexor = Current();
    if (!vexor) return nullptr;
    return PyLong_FromLong(vexor->pCB->GetMachineTrackCount(Pointer<CMachine>(machine)));
}

template <int CMachineInfo::*Field>
PyObject* TracksFromInfo(PyObject* self, PyObject* args, const char* format, const char* function) {
    PyObject* machine;
    if (!Parse(args, format, HandleType(self), &machine) || !IsMachine(machine, function)) return nullptr;
    Vexor* vexor = Current();
    if (!vexor) return nullptr;
    const CMachineInfo* info = Description(vexor->pCB->GetMachineInfo(Pointer<CMachine>(machine)), function);
    if (!info) return nullptr;
    return PyLong_FromLong(info->*Field);
}

PyObject* GetMachineMaxTracks(PyObject* self, PyObject* args) {
    return TracksFromInfo<&CMachineInfo::maxTracks>(self, args, "O!:GetMachineMaxTracks", "GetMachineMaxTracks");
}

PyObject* GetMachineMinTracks(PyObject* self, PyObject* args) {
    return TracksFromInfo<&CMachineInfo::minTracks>(self, args, "O!:GetMachineMinTracks", "GetMachineMinTracks");
}

// ---- Song position and transport -------------------------------------------

template <int (HOSTCALL CMICallbacks::*Query)()>
PyObject* HostInteger(PyObject* args, const char* format) {
    if (!Parse(args, format)) return nullptr;
    Vexor* vexor = Current();
    if (!vexor) return nullptr;
    return PyLong_FromLong((vexor->pCB->*Query)());
}

template <void (HOSTCALL CMICallbacks::*Action)()>
PyObject* HostAction(PyObject* args, const char* format) {
    if (!Parse(args, format)) return nullptr;
    Vexor* vexor = Current();
    if (!vexor) return nullptr;
    (vexor->pCB->*Action)();
    Py_RETURN_NONE;
}

PyObject* GetSongPosition(PyObject*, PyObject* args) {
    return HostInteger<&CMICallbacks::GetSongPosition>(args, ":GetSongPosition");
}
PyObject* GetLoopStart(PyObject*, PyObject* args) {
    return HostInteger<&CMICallbacks::GetLoopStart>(args, ":GetLoopStart");
}
PyObject* GetLoopEnd(PyObject*, PyObject* args) { return HostInteger<&CMICallbacks::GetLoopEnd>(args, ":GetLoopEnd"); }
PyObject* GetSongEnd(PyObject*, PyObject* args) { return HostInteger<&CMICallbacks::GetSongEnd>(args, ":GetSongEnd"); }
PyObject* Play(PyObject*, PyObject* args) { return HostAction<&CMICallbacks::Play>(args, ":Play"); }
PyObject* Stop(PyObject*, PyObject* args) { return HostAction<&CMICallbacks::Stop>(args, ":Stop"); }

PyObject* SetSongPosition(PyObject*, PyObject* args) {
    int position;
    if (!Parse(args, "i:SetSongPosition", &position)) return nullptr;
    Vexor* vexor = Current();
    if (!vexor) return nullptr;
    vexor->pCB->SetSongPosition(position);
    Py_RETURN_NONE;
}

// ---- Memory dump -----------------------------------------------------------

// Whether every byte of [start, start + size) can be read. IsBadReadPtr
// touches the pages under an exception handler; VirtualQuery cannot be used
// because under Winelib it reports memory from the C runtime's heap as reserved.
bool Readable(uintptr_t start, size_t size) {
    if (start + size < start) return false;
    return !IsBadReadPtr(reinterpret_cast<const void*>(start), size);
}

std::string HexDump(const unsigned char* bytes, size_t count) {
    std::string out;
    if (count < out.max_size() / 5) out.reserve(count * 4 + (count / 16) * 3 + 2);
    std::string column;
    char hex[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(hex, sizeof hex, "%02X ", bytes[i]);
        out += hex;
        column += bytes[i] >= 32 ? static_cast<char>(bytes[i]) : '.';
        if ((i + 1) % 16 == 0) {
            out += "  ";
            out += column;
            out += '\n';
            column.clear();
        }
    }
    if (!column.empty()) {
        out += "  ";
        out += column;
    }
    return out;
}

PyObject* Dump(PyObject* self, PyObject* args) {
    PyObject* handle;
    int offset, count;
    if (!Parse(args, "O!ii:Dump", HandleType(self), &handle, &offset, &count)) return nullptr;
    if (count < 1) Py_RETURN_NONE;
    const uintptr_t start = reinterpret_cast<uintptr_t>(Pointer(handle)) + static_cast<uintptr_t>(offset);
    if (!Readable(start, static_cast<size_t>(count))) {
        PyErr_SetString(PyExc_ValueError, "Dump() range is not readable memory");
        return nullptr;
    }
    try {
        return Output(HexDump(reinterpret_cast<const unsigned char*>(start), static_cast<size_t>(count)));
    } catch (const std::exception&) {
        return PyErr_NoMemory();
    }
}

// ---- Machine positions -----------------------------------------------------

PyObject* GetMachinePosition(PyObject* self, PyObject* args) {
    PyObject* machine;
    if (!Parse(args, "O!:GetMachinePosition", HandleType(self), &machine) || !IsMachine(machine, "GetMachinePosition"))
        return nullptr;
    Vexor* vexor = Current();
    if (!vexor) return nullptr;
    float x = 0, y = 0;
    vexor->pCB->GetMachinePosition(Pointer<CMachine>(machine), x, y);
    return Py_BuildValue("(ff)", static_cast<double>(x), static_cast<double>(y));
}

PyObject* SetMachinePosition(PyObject* self, PyObject* args) {
    PyObject* machine;
    float x, y;
    if (!Parse(args, "O!ff:SetMachinePosition", HandleType(self), &machine, &x, &y) ||
        !IsMachine(machine, "SetMachinePosition"))
        return nullptr;
    Vexor* vexor = Current();
    if (!vexor) return nullptr;
    vexor->pCB->SetMachinePosition(Pointer<CMachine>(machine), x, y);
    Py_RETURN_NONE;
}

// ---- Disabled pattern functions --------------------------------------------

// Writes the notice; false if it could not be written.
bool Disabled(const char* function) {
    PyRef done(Output(std::string("Function disabled due to hackiness: ") + function + "()\n"));
    return static_cast<bool>(done);
}

PyObject* SetNumberOfTracks(PyObject* self, PyObject* args) {
    PyObject* machine;
    int tracks;
    if (!Parse(args, "O!i:SetNumberOfTracks", HandleType(self), &machine, &tracks) ||
        !IsMachine(machine, "SetNumberOfTracks"))
        return nullptr;
    if (!Disabled("SetNumberOfTracks")) return nullptr;
    Py_RETURN_NONE;
}

PyObject* CreatePattern(PyObject* self, PyObject* args) {
    PyObject* machine;
    const char* name;
    int length;
    if (!Parse(args, "O!si:CreatePattern", HandleType(self), &machine, &name, &length) ||
        !IsMachine(machine, "CreatePattern"))
        return nullptr;
    if (!Disabled("CreatePattern")) return nullptr;
    Py_RETURN_NONE;
}

PyObject* GetPattern(PyObject* self, PyObject* args) {
    PyObject* machine;
    int index;
    if (!Parse(args, "O!i:GetPattern", HandleType(self), &machine, &index) || !IsMachine(machine, "GetPattern"))
        return nullptr;
    if (!Disabled("GetPattern")) return nullptr;
    Vexor* vexor = Current();
    if (!vexor) return nullptr;
    return NewHandle(self, vexor->pCB->GetPattern(index), HandleKind::kPattern);
}

PyObject* GetPatternName(PyObject* self, PyObject* args) {
    PyObject *machine, *pattern;
    if (!Parse(args, "O!O!:GetPatternName", HandleType(self), &machine, HandleType(self), &pattern) ||
        !IsMachine(machine, "GetPatternName") || !Is(HandleKind::kPattern, pattern, "GetPatternName"))
        return nullptr;
    if (!Disabled("GetPatternName")) return nullptr;
    return PyUnicode_FromString("FIXME");
}

PyObject* RenamePattern(PyObject* self, PyObject* args) {
    PyObject* pattern;
    const char *oldName, *newName;
    if (!Parse(args, "O!ss:RenamePattern", HandleType(self), &pattern, &oldName, &newName) ||
        !Is(HandleKind::kPattern, pattern, "RenamePattern"))
        return nullptr;
    if (!Disabled("RenamePattern")) return nullptr;
    Py_RETURN_NONE;
}

PyObject* DeletePattern(PyObject* self, PyObject* args) {
    PyObject *machine, *pattern;
    if (!Parse(args, "O!O!:DeletePattern", HandleType(self), &machine, HandleType(self), &pattern) ||
        !IsMachine(machine, "DeletePattern") || !Is(HandleKind::kPattern, pattern, "DeletePattern"))
        return nullptr;
    if (!Disabled("DeletePattern")) return nullptr;
    Py_RETURN_NONE;
}

PyObject* GetPatternData(PyObject* self, PyObject* args) {
    PyObject *machine, *pattern;
    int row, group, track, field;
    if (!Parse(args, "O!O!iiii:GetPatternData", HandleType(self), &machine, HandleType(self), &pattern, &row, &group,
               &track, &field) ||
        !IsMachine(machine, "GetPatternData") || !Is(HandleKind::kPattern, pattern, "GetPatternData"))
        return nullptr;
    if (!Disabled("GetPatternData")) return nullptr;
    Py_RETURN_NONE;
}

PyObject* SetPatternData(PyObject* self, PyObject* args) {
    PyObject *machine, *pattern;
    int row, group, track, field, value;
    if (!Parse(args, "O!O!iiiii:SetPatternData", HandleType(self), &machine, HandleType(self), &pattern, &row, &group,
               &track, &field, &value) ||
        !IsMachine(machine, "SetPatternData") || !Is(HandleKind::kPattern, pattern, "SetPatternData"))
        return nullptr;
    if (!Disabled("SetPatternData")) return nullptr;
    Py_RETURN_NONE;
}

// ---- Peer controllers ------------------------------------------------------

PyObject* GetPeerCtrlTarget(PyObject* self, PyObject* args) {
    int slot;
    if (!Parse(args, "i:GetPeerCtrlTarget", &slot)) return nullptr;
    Vexor* vexor = Current();
    if (!vexor) return nullptr;
    CPeerCtrlX* peer = BoundPeer(vexor, slot);
    if (!peer) Py_RETURN_NONE;
    return Py_BuildValue("(Nii)", NewHandle(self, peer->GetTargetMachine(), HandleKind::kMachine),
                         peer->GetTargetGroup(), peer->GetTargetIndex());
}

PyObject* SetPeerCtrlTarget(PyObject* self, PyObject* args) {
    int slot, group, index;
    PyObject* machine;
    if (!Parse(args, "iO!ii:SetPeerCtrlTarget", &slot, HandleType(self), &machine, &group, &index) ||
        !IsMachine(machine, "SetPeerCtrlTarget"))
        return nullptr;
    Vexor* vexor = Current();
    if (!vexor) return nullptr;
    if (!SlotInRange(slot)) Py_RETURN_NONE;
    CPeerCtrlX* peer = vexor->Peer(slot);
    if (peer->IsAssigned()) peer->ClearTarget();
    peer->SetTarget(Pointer<CMachine>(machine), group, index, -1);
    vexor->PostPeerRefresh();
    return PyLong_FromLong(peer->IsAssigned() ? 1 : 0);
}

// Sends are called once per value from tick handlers, so three plain ints are
// taken without building an argument tuple; anything else goes through the
// tuple parser, whose errors and conversions stay as they always were.
bool ParseSendArguments(PyObject* const* args, Py_ssize_t count, const char* format, int& slot, int& track,
                        int& value) {
    int* out[3] = {&slot, &track, &value};
    bool plain = count == 3;
    for (Py_ssize_t i = 0; plain && i < 3; ++i) {
        int overflow = 0;
        const long v = PyLong_CheckExact(args[i]) ? PyLong_AsLongAndOverflow(args[i], &overflow) : 0;
        plain = PyLong_CheckExact(args[i]) && !overflow && v >= INT_MIN && v <= INT_MAX;
        *out[i] = static_cast<int>(v);
    }
    if (plain) return true;
    PyRef tuple(PyTuple_New(count));
    if (!tuple) return false;
    for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    return Parse(tuple.get(), format, &slot, &track, &value);
}

template <void (CPeerCtrl::*Send)(int, int)>
PyObject* SendThroughPeer(PyObject* const* args, Py_ssize_t count, const char* format) {
    int slot, track, value;
    if (!ParseSendArguments(args, count, format, slot, track, value)) return nullptr;
    Vexor* vexor = Current();
    if (!vexor) return nullptr;
    if (CPeerCtrlX* peer = BoundPeer(vexor, slot)) (peer->*Send)(track, value);
    Py_RETURN_NONE;
}

PyObject* SendPeerCtrlChange(PyObject*, PyObject* const* args, Py_ssize_t count) {
    return SendThroughPeer<&CPeerCtrl::SendChange>(args, count, "iii:SendPeerCtrlChange");
}

PyObject* SendPeerCtrlChangeNextTick(PyObject*, PyObject* const* args, Py_ssize_t count) {
    return SendThroughPeer<&CPeerCtrl::SendChangeNextTick>(args, count, "iii:SendPeerCtrlChangeNextTick");
}

PyObject* GetPeerCtrlName(PyObject*, PyObject* args) {
    int slot;
    if (!Parse(args, "i:GetPeerCtrlName", &slot)) return nullptr;
    Vexor* vexor = Current();
    if (!vexor) return nullptr;
    if (!SlotInRange(slot)) Py_RETURN_NONE;
    return TextOrNone(vexor->Peer(slot)->GetName().c_str());
}

// Its argument errors name GetPeerCtrlName, as they always have.
PyObject* SetPeerCtrlName(PyObject*, PyObject* args) {
    int slot;
    PyObject* name;
    if (!Parse(args, "iU:GetPeerCtrlName", &slot, &name)) return nullptr;
    std::string hostName;
    if (!HostArgument(name, "GetPeerCtrlName", hostName)) return nullptr;
    Vexor* vexor = Current();
    if (!vexor) return nullptr;
    if (SlotInRange(slot)) {
        vexor->Peer(slot)->SetName(hostName.c_str());
        vexor->PostPeerRefresh();
    }
    Py_RETURN_NONE;
}

PyObject* ClearPeerCtrlTarget(PyObject*, PyObject* args) {
    int slot;
    if (!Parse(args, "i:ClearPeerCtrlTarget", &slot)) return nullptr;
    Vexor* vexor = Current();
    if (!vexor) return nullptr;
    if (!SlotInRange(slot)) Py_RETURN_NONE;
    CPeerCtrlX* peer = vexor->Peer(slot);
    if (peer->IsAssigned()) peer->ClearTarget();
    vexor->PostPeerRefresh();
    Py_RETURN_NONE;
}

PyObject* AreMachinesEqual(PyObject* self, PyObject* args) {
    PyObject *a, *b;
    if (!Parse(args, "O!O!:AreMachinesEqual", HandleType(self), &a, HandleType(self), &b) ||
        !IsMachine(a, "AreMachinesEqual") || !IsMachine(b, "AreMachinesEqual"))
        return nullptr;
    return PyLong_FromLong(Pointer(a) == Pointer(b) ? 1 : 0);
}

PyObject* GetPeerCtrlValue(PyObject*, PyObject* args) {
    int slot, track;
    if (!Parse(args, "ii:GetPeerCtrlValue", &slot, &track)) return nullptr;
    Vexor* vexor = Current();
    if (!vexor) return nullptr;
    CPeerCtrlX* peer = BoundPeer(vexor, slot);
    if (!peer) Py_RETURN_NONE;
    return PyLong_FromLong(vexor->pCB->ReadParameterValue(peer->GetTargetMachine(), peer->GetTargetGroup(), track,
                                                          peer->GetTargetIndex()));
}

// ---- Own track parameters --------------------------------------------------

PyObject* GetParameter(PyObject*, PyObject* args) {
    int track, param;
    if (!Parse(args, "ii:GetParameter", &track, &param)) return nullptr;
    Vexor* vexor = Current();
    if (!vexor) return nullptr;
    if (!OwnParameterInRange(vexor, track, param)) Py_RETURN_NONE;
    return PyLong_FromLong(vexor->TrackValue(track, param));
}

PyObject* GetParameterValue(PyObject*, PyObject* args) {
    int track, param;
    if (!Parse(args, "ii:GetParameterValue", &track, &param)) return nullptr;
    Vexor* vexor = Current();
    if (!vexor) return nullptr;
    if (!OwnParameterInRange(vexor, track, param)) Py_RETURN_NONE;
    return PyLong_FromLong(vexor->pCB->ReadParameterValue(vexor->ThisMachine(), P_TRACK, track, param));
}

PyObject* GetTrackCount(PyObject*, PyObject* args) {
    if (!Parse(args, ":GetTrackCount")) return nullptr;
    Vexor* vexor = Current();
    if (!vexor) return nullptr;
    return PyLong_FromLong(vexor->NumTracks());
}

// ---- The module ------------------------------------------------------------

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
    {"write", Write, METH_VARARGS, ""},
    {"SetEventTarget", Guarded<SetEventTarget>, METH_VARARGS, ""},
    {"GetEventTarget", Guarded<GetEventTarget>, METH_VARARGS, ""},
    {"GetMachineNames", Guarded<GetMachineNames>, METH_VARARGS, ""},
    {"GetMachine", Guarded<GetMachine>, METH_VARARGS, ""},
    {"GetThisMachine", Guarded<GetThisMachine>, METH_VARARGS, ""},
    {"GetMachineName", Guarded<GetMachineName>, METH_VARARGS, ""},
    {"GetMachineInfo", Guarded<GetMachineInfo>, METH_VARARGS, ""},
    {"UnpackMachineInfo", Guarded<UnpackMachineInfo>, METH_VARARGS, ""},
    {"GetPeerCtrlTarget", Guarded<GetPeerCtrlTarget>, METH_VARARGS, ""},
    {"SetPeerCtrlTarget", Guarded<SetPeerCtrlTarget>, METH_VARARGS, ""},
    {"SendPeerCtrlChange", FastCall(GuardedFast<SendPeerCtrlChange>), METH_FASTCALL, ""},
    {"SendPeerCtrlChangeNextTick", FastCall(GuardedFast<SendPeerCtrlChangeNextTick>), METH_FASTCALL, ""},
    {"GetMasterInfo", Guarded<GetMasterInfo>, METH_VARARGS, ""},
    {"GetPeerCtrlName", Guarded<GetPeerCtrlName>, METH_VARARGS, ""},
    {"SetPeerCtrlName", Guarded<SetPeerCtrlName>, METH_VARARGS, ""},
    {"GetParameter", Guarded<GetParameter>, METH_VARARGS, ""},
    {"GetParameterValue", Guarded<GetParameterValue>, METH_VARARGS, ""},
    {"GetTrackCount", Guarded<GetTrackCount>, METH_VARARGS, ""},
    {"ClearPeerCtrlTarget", Guarded<ClearPeerCtrlTarget>, METH_VARARGS, ""},
    {"AreMachinesEqual", Guarded<AreMachinesEqual>, METH_VARARGS, ""},
    {"GetPeerCtrlValue", Guarded<GetPeerCtrlValue>, METH_VARARGS, ""},
    {"GetMachineTrackCount", Guarded<GetMachineTrackCount>, METH_VARARGS, ""},
    {"GetMachineMaxTracks", Guarded<GetMachineMaxTracks>, METH_VARARGS, ""},
    {"GetMachineMinTracks", Guarded<GetMachineMinTracks>, METH_VARARGS, ""},
    {"GetSongPosition", Guarded<GetSongPosition>, METH_VARARGS, ""},
    {"SetSongPosition", Guarded<SetSongPosition>, METH_VARARGS, ""},
    {"GetLoopStart", Guarded<GetLoopStart>, METH_VARARGS, ""},
    {"GetLoopEnd", Guarded<GetLoopEnd>, METH_VARARGS, ""},
    {"GetSongEnd", Guarded<GetSongEnd>, METH_VARARGS, ""},
    {"Play", Guarded<Play>, METH_VARARGS, ""},
    {"Stop", Guarded<Stop>, METH_VARARGS, ""},
    {"Dump", Guarded<Dump>, METH_VARARGS, ""},
    {"GetMachinePosition", Guarded<GetMachinePosition>, METH_VARARGS, ""},
    {"SetMachinePosition", Guarded<SetMachinePosition>, METH_VARARGS, ""},
    {"SetNumberOfTracks", Guarded<SetNumberOfTracks>, METH_VARARGS, ""},
    {"CreatePattern", Guarded<CreatePattern>, METH_VARARGS, ""},
    {"GetPattern", Guarded<GetPattern>, METH_VARARGS, ""},
    {"GetPatternName", Guarded<GetPatternName>, METH_VARARGS, ""},
    {"RenamePattern", Guarded<RenamePattern>, METH_VARARGS, ""},
    {"DeletePattern", Guarded<DeletePattern>, METH_VARARGS, ""},
    {"GetPatternData", Guarded<GetPatternData>, METH_VARARGS, ""},
    {"SetPatternData", Guarded<SetPatternData>, METH_VARARGS, ""},
    // SetTimeBudget(ms): how long the script's handlers may run on the host's
    // audio thread before they are stopped; None or 0: no limit.
    {"SetTimeBudget", Guarded<SetTimeBudget>, METH_VARARGS, ""},
    // Python 3 flushes sys.stdout, which is this module.
    {"flush", Flush, METH_VARARGS, ""},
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

// The handle type and the constants; the generation is set by NewBuzzModule.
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

PyObject* NewBuzzModule(Generation& generation) {
    // The module is made, not imported: what describes it to the import
    // system need only carry its name, and an object that does costs less
    // than importing importlib.machinery.
    PyRef described(PyModule_New("buzz description"));
    PyRef name(PyUnicode_FromString("buzz"));
    if (!described || !name || PyObject_SetAttrString(described.get(), "name", name.get()) < 0) return nullptr;
    PyRef module(PyModule_FromDefAndSpec(&kModule, described.get()));
    if (!module || PyModule_ExecDef(module.get(), &kModule) < 0) return nullptr;
    State(module.get())->generation = &generation;
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_SetItemString(modules, "buzz", module.get()) < 0) return nullptr;
    return module.get();  // borrowed: sys.modules holds it
}

bool IsBuzzModule(PyObject* object) { return PyModule_Check(object) && PyModule_GetDef(object) == &kModule; }

}  // namespace Tamsic
