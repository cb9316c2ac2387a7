// The buzz functions that ask the host about machines and the song, and move
// its transport.
#include "api/BuzzFunctions.h"
#include "api/HostText.h"
#include "host/MachineNameOutput.h"
#include "runtime/Guards.h"

#include <string>
#include <vector>

namespace Tamsic::BuzzApi {

namespace {

// Appends a new reference to the list and drops it; false on failure.
bool Append(PyObject* list, PyObject* item) {
    // The item may be null, which lets callers pass a constructor's result unchecked: the failed
    // call's error stays set and false is returned. PyList_Append takes a reference of its own, so
    // the one handed in is dropped whether or not it succeeds.
    PyRef owned(item);
    return owned && PyList_Append(list, owned.get()) == 0;
}

PyObject* UnpackParameter(const CMachineParameter* p) {
    // None keeps the place of a missing parameter, so the indexes of the others do not shift.
    if (!p) Py_RETURN_NONE;
    PyRef entry(PyList_New(0));
    if (!entry) return nullptr;
    PyObject* list = entry.get();
    // The chain runs left to right and stops at the first failure, so no further object is made
    // while an error is set, and entry then frees the partial list. The order is the one scripts
    // index by, from the type at 0 to the default at 7.
    if (!Append(list, PyLong_FromLong(p->Type)) || !Append(list, TextOrNone(p->Name)) ||
        !Append(list, TextOrNone(p->Description)) || !Append(list, PyLong_FromLong(p->MinValue)) ||
        !Append(list, PyLong_FromLong(p->MaxValue)) || !Append(list, PyLong_FromLong(p->NoValue)) ||
        !Append(list, PyLong_FromLong(p->Flags)) || !Append(list, PyLong_FromLong(p->DefValue)))
        return nullptr;
    return entry.release();
}

template <int CMachineInfo::*Field>
PyObject* TracksFromInfo(PyObject* self, PyObject* args, const char* format, const char* function) {
    PyObject* machine;
    // Parse must come first, since it sets machine, and IsMachine is skipped when it fails. The
    // name is passed twice, because Parse finds it after the format's colon while the later checks
    // need it alone.
    if (!Parse(args, format, HandleType(self), &machine) || !IsMachine(machine, function)) return nullptr;
    return WithMachine([&](BuzzMachine& m) -> PyObject* {
        // A null answer becomes a ValueError here; without the test below, the field would be read
        // through a null pointer.
        const CMachineInfo* info = Description(m.HostCallbacks()->GetMachineInfo(Pointer<CMachine>(machine)), function);
        if (!info) return nullptr;
        return PyLong_FromLong(info->*Field);
    });
}

template <int (HOSTCALL CMICallbacks::*Query)()>
PyObject* HostInteger(PyObject* args, const char* format) {
    if (!Parse(args, format)) return nullptr;
    return WithMachine([](BuzzMachine& m) { return PyLong_FromLong((m.HostCallbacks()->*Query)()); });
}

template <void (HOSTCALL CMICallbacks::*Action)()>
PyObject* HostAction(PyObject* args, const char* format) {
    if (!Parse(args, format)) return nullptr;
    return WithMachine([](BuzzMachine& m) {
        (m.HostCallbacks()->*Action)();
        Py_RETURN_NONE;
    });
}

}  // namespace

// ---- Machines and descriptions ---------------------------------------------

PyObject* GetMachineNames(PyObject*, PyObject* args) {
    if (!Parse(args, ":GetMachineNames")) return nullptr;
    return WithMachine([](BuzzMachine& m) -> PyObject* {
        std::vector<std::string> names;
        MachineNameOutput output(names);
        // The names are gathered in the vector first and the Python list is built after the host
        // returns, so a failure to make a Python object cannot cut into the host's call.
        m.HostCallbacks()->GetMachineNames(&output);
        PyRef list(PyList_New(0));
        if (!list) return nullptr;
        for (const std::string& name : names) {
            PyRef item(StrFromHost(name));
            if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
        }
        return list.release();
    });
}

PyObject* GetMachine(PyObject* self, PyObject* args) {
    PyObject* name;
    // U takes the str object itself rather than its UTF-8 text, because the host expects bytes in
    // its own code page, which HostArgument makes.
    if (!Parse(args, "U:GetMachine", &name)) return nullptr;
    std::string hostName;
    if (!HostArgument(name, "GetMachine", hostName)) return nullptr;
    return WithMachine(
        [&](BuzzMachine& m) { return MachineOrNone(self, m.HostCallbacks()->GetMachine(hostName.c_str())); });
}

PyObject* GetThisMachine(PyObject* self, PyObject* args) {
    if (!Parse(args, ":GetThisMachine")) return nullptr;
    return WithMachine([&](BuzzMachine& m) { return MachineOrNone(self, m.ThisMachine()); });
}

PyObject* GetMachineName(PyObject* self, PyObject* args) {
    PyObject* machine;
    if (!Parse(args, "O!:GetMachineName", HandleType(self), &machine) || !IsMachine(machine, "GetMachineName"))
        return nullptr;
    return WithMachine(
        [&](BuzzMachine& m) { return TextOrNone(m.HostCallbacks()->GetMachineName(Pointer<CMachine>(machine))); });
}

PyObject* GetMachineInfo(PyObject* self, PyObject* args) {
    PyObject* machine;
    if (!Parse(args, "O!:GetMachineInfo", HandleType(self), &machine) || !IsMachine(machine, "GetMachineInfo"))
        return nullptr;
    return WithMachine([&](BuzzMachine& m) {
        // A null description is wrapped, not refused; the ValueError comes only when
        // UnpackMachineInfo is given the handle.
        return NewHandle(self, m.HostCallbacks()->GetMachineInfo(Pointer<CMachine>(machine)), HandleKind::kDescription);
    });
}

// Reads the description straight through the handle and asks the host nothing, so it needs no
// current machine and does not go through WithMachine. On a failure at any step the PyRefs drop
// the lists built so far.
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
    // Both kinds share one table, globals first. With 2 global and 3 track parameters the loop
    // runs 5 times: entries 0 and 1 are global, 2 to 4 belong to tracks. If the table pointer is
    // null, all 5 entries are None.
    const int count = info->numGlobalParameters + info->numTrackParameters;
    for (int i = 0; i < count; ++i)
        if (!Append(parameters.get(), UnpackParameter(info->Parameters ? info->Parameters[i] : nullptr)))
            return nullptr;
    // The PyRef parameters still owns its reference and drops it on return, so the list is added
    // with plain PyList_Append; Append would drop that reference a second time.
    if (PyList_Append(list, parameters.get()) < 0 || !Append(list, PyLong_FromLong(info->numAttributes)) ||
        !Append(list, NewHandle(self, info->Attributes, HandleKind::kAttributes)) ||
        !Append(list, TextOrNone(info->Name)) || !Append(list, TextOrNone(info->ShortName)) ||
        !Append(list, TextOrNone(info->Author)) || !Append(list, TextOrNone(info->Commands)))
        return nullptr;
    return result.release();
}

PyObject* AreMachinesEqual(PyObject* self, PyObject* args) {
    PyObject *a, *b;
    if (!Parse(args, "O!O!:AreMachinesEqual", HandleType(self), &a, HandleType(self), &b) ||
        !IsMachine(a, "AreMachinesEqual") || !IsMachine(b, "AreMachinesEqual"))
        return nullptr;
    // Only the wrapped addresses are compared, so this works without a current machine, and two
    // null handles give 1.
    return PyLong_FromLong(Pointer(a) == Pointer(b) ? 1 : 0);
}

PyObject* GetMachineTrackCount(PyObject* self, PyObject* args) {
    PyObject* machine;
    if (!Parse(args, "O!:GetMachineTrackCount", HandleType(self), &machine) ||
        !IsMachine(machine, "GetMachineTrackCount"))
        return nullptr;
    return WithMachine([&](BuzzMachine& m) {
        return PyLong_FromLong(m.HostCallbacks()->GetMachineTrackCount(Pointer<CMachine>(machine)));
    });
}

PyObject* GetMachineMaxTracks(PyObject* self, PyObject* args) {
    return TracksFromInfo<&CMachineInfo::maxTracks>(self, args, "O!:GetMachineMaxTracks", "GetMachineMaxTracks");
}

PyObject* GetMachineMinTracks(PyObject* self, PyObject* args) {
    return TracksFromInfo<&CMachineInfo::minTracks>(self, args, "O!:GetMachineMinTracks", "GetMachineMinTracks");
}

// ---- Machine positions -----------------------------------------------------

PyObject* GetMachinePosition(PyObject* self, PyObject* args) {
    PyObject* machine;
    if (!Parse(args, "O!:GetMachinePosition", HandleType(self), &machine) || !IsMachine(machine, "GetMachinePosition"))
        return nullptr;
    return WithMachine([&](BuzzMachine& m) {
        // Zeroed so that the answer is (0.0, 0.0) if the host leaves the references unset.
        float x = 0, y = 0;
        m.HostCallbacks()->GetMachinePosition(Pointer<CMachine>(machine), x, y);
        return Py_BuildValue("(ff)", static_cast<double>(x), static_cast<double>(y));
    });
}

PyObject* SetMachinePosition(PyObject* self, PyObject* args) {
    PyObject* machine;
    float x, y;
    // The f format stores a C float, so x and y must keep that type; a double would be only partly
    // written.
    if (!Parse(args, "O!ff:SetMachinePosition", HandleType(self), &machine, &x, &y) ||
        !IsMachine(machine, "SetMachinePosition"))
        return nullptr;
    return WithMachine([&](BuzzMachine& m) {
        m.HostCallbacks()->SetMachinePosition(Pointer<CMachine>(machine), x, y);
        Py_RETURN_NONE;
    });
}

// ---- Song position and transport -------------------------------------------

PyObject* GetMasterInfo(PyObject*, PyObject* args) {
    if (!Parse(args, ":GetMasterInfo")) return nullptr;
    return WithMachine([](BuzzMachine& m) {
        const CMasterInfo* i = m.MasterInfo();
        // Tested because the fields below are read through the pointer. A script that unpacks the
        // result must allow for None.
        if (!i) Py_RETURN_NONE;
        return Py_BuildValue("(iiiiif)", i->BeatsPerMin, i->TicksPerBeat, i->SamplesPerSec, i->SamplesPerTick,
                             i->PosInTick, static_cast<double>(i->TicksPerSec));
    });
}

PyObject* GetSongPosition(PyObject*, PyObject* args) {
    // A format that begins with the colon accepts no arguments; the text after it only names the
    // function in errors.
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
    // The i format refuses an int that does not fit a C int with OverflowError, before the host is
    // called. Any value that fits, negative ones included, goes to the host as it is.
    if (!Parse(args, "i:SetSongPosition", &position)) return nullptr;
    return WithMachine([&](BuzzMachine& m) {
        m.HostCallbacks()->SetSongPosition(position);
        Py_RETURN_NONE;
    });
}

}  // namespace Tamsic::BuzzApi
