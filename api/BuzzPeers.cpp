// The buzz functions of the machine's peer controllers: their targets, names,
// values, sends and the changes scheduled for later positions.
#include "api/BuzzFunctions.h"
#include "runtime/Guards.h"

#include <string>

namespace Tamsic::BuzzApi {

namespace {

// The cast folds both bounds into one comparison: slot -1 becomes 4294967295 as unsigned and fails
// just as MAX_PEERCTRLS does, so 0 to MAX_PEERCTRLS - 1 pass.
bool SlotInRange(int slot) { return static_cast<unsigned>(slot) < static_cast<unsigned>(MAX_PEERCTRLS); }

// The controller of a slot in range, else null; its use reads whether it is bound.
CPeerCtrlX* PeerInRange(BuzzMachine& machine, int slot) { return SlotInRange(slot) ? machine.Peer(slot) : nullptr; }

// The arguments of a send through the tuple parser, whose errors and
// conversions stay as they always were.
bool ParseSendTuple(PyObject* const* args, Py_ssize_t count, const char* format, int& slot, int& track, int& value) {
    PyRef tuple(PyTuple_New(count));
    if (!tuple) return false;
    // PyTuple_SET_ITEM takes over a reference, but the array only lends its items, so each one
    // gets a new reference for the tuple to release.
    for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    return Parse(tuple.get(), format, &slot, &track, &value);
}

// Sends are called once per value from tick handlers, so three small ints
// are read inline, without an argument tuple; anything else goes through the
// tuple parser.
inline bool ParseSendArguments(PyObject* const* args, Py_ssize_t count, const char* format, int& slot, int& track,
                               int& value) {
    int* out[3] = {&slot, &track, &value};
    bool compact = count == 3;
    // Stops at the first argument that is not a compact exact int; the tuple parser then reads all
    // three afresh. For (2, True, 5) slot becomes 2, True fails the exact check, and the parser
    // starts over from slot.
    for (Py_ssize_t i = 0; compact && i < 3; ++i) {
        auto* arg = reinterpret_cast<PyLongObject*>(args[i]);
        // A compact int has one digit at most (30 bits): an int holds it.
        compact = PyLong_CheckExact(args[i]) && PyUnstable_Long_IsCompact(arg);
        if (compact) *out[i] = static_cast<int>(PyUnstable_Long_CompactValue(arg));
    }
    return compact || ParseSendTuple(args, count, format, slot, track, value);
}

// A slot out of range sends nothing and raises nothing: the script gets None, just as after a
// send. Arguments that do not parse raise before the machine is entered.
template <void (CPeerCtrl::*Send)(int, int)>
PyObject* SendThroughPeer(PyObject* const* args, Py_ssize_t count, const char* format) {
    int slot, track, value;
    if (!ParseSendArguments(args, count, format, slot, track, value)) return nullptr;
    return WithMachine(
        [&](BuzzMachine& m) {
            if (CPeerCtrlX* peer = PeerInRange(m, slot)) (peer->*Send)(track, value);
            Py_RETURN_NONE;
        },
        HostCall::kMakesNone);
}

}  // namespace

PyObject* GetPeerCtrlTarget(PyObject* self, PyObject* args) {
    int slot;
    if (!Parse(args, "i:GetPeerCtrlTarget", &slot)) return nullptr;
    return WithMachine([&](BuzzMachine& m) {
        CPeerCtrlX* peer = SlotInRange(slot) ? m.Peer(slot) : nullptr;
        // An empty binding stands in for a slot out of range, so it ends at the same null target
        // check as an unbound controller.
        const PeerBinding b = peer ? peer->Binding() : PeerBinding{};
        if (!b.target) Py_RETURN_NONE;
        // N hands the new handle's reference to the tuple; O would add a second one and leak the
        // handle.
        return Py_BuildValue("(Nii)", NewHandle(self, b.target, HandleKind::kMachine), b.group, b.index);
    });
}

PyObject* SetPeerCtrlTarget(PyObject* self, PyObject* args) {
    int slot, group, index;
    PyObject* machine;
    // O! accepts only the handle type, and IsMachine must then pass too, since the handle is read
    // as a CMachine below. The parsed reference is borrowed, so it is not released.
    if (!Parse(args, "iO!ii:SetPeerCtrlTarget", &slot, HandleType(self), &machine, &group, &index) ||
        !IsMachine(machine, "SetPeerCtrlTarget"))
        return nullptr;
    return WithMachine([&](BuzzMachine& m) {
        if (!SlotInRange(slot)) Py_RETURN_NONE;
        CPeerCtrlX* peer = m.Peer(slot);
        if (peer->IsAssigned()) peer->ClearTarget();
        peer->SetTarget(Pointer<CMachine>(machine), group, index, -1);
        m.PostPeerRefresh();
        // Read back from the controller: 1 when it holds a target now, 0 when the binding did not
        // take. A slot out of range has already returned None.
        return PyLong_FromLong(peer->IsAssigned() ? 1 : 0);
    });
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
    return WithMachine([&](BuzzMachine& m) {
        if (!SlotInRange(slot)) Py_RETURN_NONE;
        return TextOrNone(m.Peer(slot)->GetName().c_str());
    });
}

// Its argument errors name GetPeerCtrlName, as they always have.
PyObject* SetPeerCtrlName(PyObject*, PyObject* args) {
    int slot;
    PyObject* name;
    if (!Parse(args, "iU:GetPeerCtrlName", &slot, &name)) return nullptr;
    std::string hostName;
    // Converted before the machine is entered, so a name that fails to convert raises and leaves
    // the controller as it was, whatever the slot.
    if (!HostArgument(name, "GetPeerCtrlName", hostName)) return nullptr;
    return WithMachine([&](BuzzMachine& m) {
        if (SlotInRange(slot)) {
            m.Peer(slot)->SetName(hostName.c_str());
            m.PostPeerRefresh();
        }
        Py_RETURN_NONE;
    });
}

PyObject* ClearPeerCtrlTarget(PyObject*, PyObject* args) {
    int slot;
    if (!Parse(args, "i:ClearPeerCtrlTarget", &slot)) return nullptr;
    return WithMachine([&](BuzzMachine& m) {
        if (!SlotInRange(slot)) Py_RETURN_NONE;
        CPeerCtrlX* peer = m.Peer(slot);
        // Clearing an unbound controller is no error; the refresh is posted either way.
        if (peer->IsAssigned()) peer->ClearTarget();
        m.PostPeerRefresh();
        Py_RETURN_NONE;
    });
}

PyObject* GetPeerCtrlValue(PyObject*, PyObject* args) {
    int slot, track;
    if (!Parse(args, "ii:GetPeerCtrlValue", &slot, &track)) return nullptr;
    return WithMachine([&](BuzzMachine& m) {
        CPeerCtrlX* peer = PeerInRange(m, slot);
        if (!peer) Py_RETURN_NONE;
        // The track is the script's, -1 included, for all but track parameters.
        const CPeerCtrl::InUse b(*peer);
        // Tests track 0 unless the group is P_TRACK, while the read below still gets the script's
        // own track. For a global parameter and track -1, Reaches(0) is asked and -1 goes to the
        // host.
        if (!b->Reaches(b->group == P_TRACK ? track : 0)) Py_RETURN_NONE;
        return PyLong_FromLong(m.HostCallbacks()->ReadParameterValue(b->target, b->group, track, b->index));
    });
}

PyObject* SchedulePeerCtrlChange(PyObject*, PyObject* args) {
    int slot, track, value, tick, offset;
    if (!Parse(args, "iiiii:SchedulePeerCtrlChange", &slot, &track, &value, &tick, &offset)) return nullptr;
    return WithMachine([&](BuzzMachine& m) -> PyObject* {
        const CMasterInfo* master = m.MasterInfo();
        // Without master info the tick has no length, so the offset check below refuses every
        // offset, 0 included.
        const int samplesPerTick = master ? master->SamplesPerTick : 0;
        if (!SlotInRange(slot))
            return PyErr_Format(PyExc_ValueError, "SchedulePeerCtrlChange() slot %d is not in 0..%d", slot,
                                MAX_PEERCTRLS - 1);
        if (tick < 0) return PyErr_Format(PyExc_ValueError, "SchedulePeerCtrlChange() tick %d is in the past", tick);
        // The offset counts samples inside the tick: with 5000 samples per tick, 0 to 4999 pass
        // and 5000 is refused.
        if (offset < 0 || offset >= samplesPerTick)
            return PyErr_Format(PyExc_ValueError, "SchedulePeerCtrlChange() offset %d is not in the tick's 0..%d",
                                offset, samplesPerTick - 1);
        // The calling script's interpreter goes along with the change. A refusal raises, so the
        // script learns that this change will not be sent.
        if (!m.Schedule().Add(tick, offset, slot, track, value, PyInterpreterState_Get()))
            return PyErr_Format(PyExc_RuntimeError,
                                "SchedulePeerCtrlChange(): %d changes wait already, the most there may be "
                                "(MAX_SCHEDULED_CHANGES); this one was not scheduled",
                                MAX_SCHEDULED_CHANGES);
        Py_RETURN_NONE;
    });
}

// Nothing stands before the colon in the format, so a call with an argument raises an error that
// names this function.
PyObject* ClearScheduledPeerCtrlChanges(PyObject*, PyObject* args) {
    if (!Parse(args, ":ClearScheduledPeerCtrlChanges")) return nullptr;
    return WithMachine([](BuzzMachine& m) { return PyLong_FromLong(m.Schedule().Clear()); });
}

PyObject* GetScheduledPeerCtrlChangeCount(PyObject*, PyObject* args) {
    if (!Parse(args, ":GetScheduledPeerCtrlChangeCount")) return nullptr;
    return WithMachine([](BuzzMachine& m) { return PyLong_FromLong(m.Schedule().Count()); });
}

}  // namespace Tamsic::BuzzApi
