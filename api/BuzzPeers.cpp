// The buzz functions of the machine's peer controllers: their targets, names,
// values and sends.
#include "api/BuzzFunctions.h"
#include "host/Guards.h"

#include <climits>
#include <string>

namespace Tamsic::BuzzApi {

namespace {

bool SlotInRange(int slot) { return static_cast<unsigned>(slot) < static_cast<unsigned>(MAX_PEERCTRLS); }

// The controller of a slot that is in range and bound, else null.
CPeerCtrlX* BoundPeer(BuzzMachine& machine, int slot) {
    if (!SlotInRange(slot)) return nullptr;
    CPeerCtrlX* peer = machine.Peer(slot);
    return peer && peer->IsAssigned() ? peer : nullptr;
}

// Sends are called once per value from tick handlers, so three plain ints are
// taken without building an argument tuple; anything else goes through the
// tuple parser, whose errors and conversions stay as they always were.
bool ParseSendArguments(PyObject* const* args, Py_ssize_t count, const char* format, int& slot, int& track,
                        int& value) {
    int* out[3] = {&slot, &track, &value};
    bool plain = count == 3;
    for (Py_ssize_t i = 0; plain && i < 3; ++i) {
        // A small int is read inline; a larger one through the converter.
        PyObject* arg = args[i];
        plain = PyLong_CheckExact(arg);
        if (!plain) break;
        if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(arg))) {
            const Py_ssize_t v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(arg));
            plain = v >= INT_MIN && v <= INT_MAX;
            *out[i] = static_cast<int>(v);
            continue;
        }
        int overflow = 0;
        const long v = PyLong_AsLongAndOverflow(arg, &overflow);
        plain = !overflow && v >= INT_MIN && v <= INT_MAX;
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
    return WithMachine([&](BuzzMachine& m) {
        if (CPeerCtrlX* peer = BoundPeer(m, slot)) (peer->*Send)(track, value);
        Py_RETURN_NONE;
    });
}

}  // namespace

PyObject* GetPeerCtrlTarget(PyObject* self, PyObject* args) {
    int slot;
    if (!Parse(args, "i:GetPeerCtrlTarget", &slot)) return nullptr;
    return WithMachine([&](BuzzMachine& m) {
        CPeerCtrlX* peer = BoundPeer(m, slot);
        if (!peer) Py_RETURN_NONE;
        return Py_BuildValue("(Nii)", NewHandle(self, peer->GetTargetMachine(), HandleKind::kMachine),
                             peer->GetTargetGroup(), peer->GetTargetIndex());
    });
}

PyObject* SetPeerCtrlTarget(PyObject* self, PyObject* args) {
    int slot, group, index;
    PyObject* machine;
    if (!Parse(args, "iO!ii:SetPeerCtrlTarget", &slot, HandleType(self), &machine, &group, &index) ||
        !IsMachine(machine, "SetPeerCtrlTarget"))
        return nullptr;
    return WithMachine([&](BuzzMachine& m) {
        if (!SlotInRange(slot)) Py_RETURN_NONE;
        CPeerCtrlX* peer = m.Peer(slot);
        if (peer->IsAssigned()) peer->ClearTarget();
        peer->SetTarget(Pointer<CMachine>(machine), group, index, -1);
        m.PostPeerRefresh();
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
        if (peer->IsAssigned()) peer->ClearTarget();
        m.PostPeerRefresh();
        Py_RETURN_NONE;
    });
}

PyObject* GetPeerCtrlValue(PyObject*, PyObject* args) {
    int slot, track;
    if (!Parse(args, "ii:GetPeerCtrlValue", &slot, &track)) return nullptr;
    return WithMachine([&](BuzzMachine& m) {
        CPeerCtrlX* peer = BoundPeer(m, slot);
        if (!peer) Py_RETURN_NONE;
        return PyLong_FromLong(m.HostCallbacks()->ReadParameterValue(peer->GetTargetMachine(), peer->GetTargetGroup(),
                                                                     track, peer->GetTargetIndex()));
    });
}

}  // namespace Tamsic::BuzzApi
