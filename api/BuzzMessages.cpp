// The buzz function that posts a value to another machine, and what the
// receiver makes of a message: the value goes as marshal bytes, so that no
// object of one interpreter reaches another.
#include "api/BuzzFunctions.h"
#include "api/HostText.h"
#include "api/Mailbox.h"
#include "runtime/Guards.h"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace Tamsic {

namespace {

// Deeper data is refused before marshal's own limit, whose writing and
// reading would take much of a host thread's 1 MiB stack.
constexpr int kMaxDepth = 100;

bool IsLeaf(PyObject* o) {
    return o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
           PyComplex_CheckExact(o) || PyUnicode_CheckExact(o) || PyBytes_CheckExact(o) || PyByteArray_CheckExact(o);
}

bool IsContainer(PyObject* o) {
    return PyTuple_CheckExact(o) || PyList_CheckExact(o) || PyDict_CheckExact(o) || PySet_CheckExact(o) ||
           PyFrozenSet_CheckExact(o);
}

// Each of the value's parts is of a type marshal writes as it is, code
// objects excluded, nested at most kMaxDepth deep; else a Python error. No
// Python code runs meanwhile (3.13 collects garbage only between bytecodes),
// so what is checked is what marshal then writes.
bool CheckCarried(PyObject* value) {
    std::vector<std::pair<PyObject*, int>> pending{{value, 0}};
    std::unordered_set<PyObject*> seen;  // shared and self-containing parts
    while (!pending.empty()) {
        const auto [o, depth] = pending.back();
        pending.pop_back();
        if (IsLeaf(o)) continue;
        if (!IsContainer(o)) {
            PyErr_Format(PyExc_TypeError,
                         "PostMessage() cannot send a value of type '%T': a message carries None, bool, int, float, "
                         "complex, str, "
                         "bytes, bytearray and tuples, lists, dicts, sets and frozensets of them",
                         o);
            return false;
        }
        if (depth >= kMaxDepth) {
            PyErr_Format(PyExc_ValueError, "PostMessage() value is nested deeper than %d levels", kMaxDepth);
            return false;
        }
        if (!seen.insert(o).second) continue;
        if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
            PyObject* const* items = PySequence_Fast_ITEMS(o);
            for (Py_ssize_t i = PySequence_Fast_GET_SIZE(o); i-- > 0;) pending.emplace_back(items[i], depth + 1);
        } else if (PyDict_CheckExact(o)) {
            Py_ssize_t at = 0;
            PyObject *key, *item;
            while (PyDict_Next(o, &at, &key, &item)) {
                pending.emplace_back(item, depth + 1);
                pending.emplace_back(key, depth + 1);
            }
        } else {
            PyRef iterator(PyObject_GetIter(o));
            if (!iterator) return false;
            // Borrowed once released: the set holds its items.
            for (PyRef item(PyIter_Next(iterator.get())); item; item = PyRef(PyIter_Next(iterator.get())))
                pending.emplace_back(item.get(), depth + 1);
            if (PyErr_Occurred()) return false;
        }
    }
    return true;
}

}  // namespace

PyObject* MessageArguments(const Message& message) {
    // The bytes are what a post of this module wrote after CheckCarried: data only.
    PyRef value(PyMarshal_ReadObjectFromString(message.value.data(), static_cast<Py_ssize_t>(message.value.size())));
    PyRef sender(value ? StrFromHost(message.sender) : nullptr);
    return sender ? PyTuple_Pack(2, sender.get(), value.get()) : nullptr;
}

namespace BuzzApi {

PyObject* PostToMachine(PyObject*, PyObject* args) {
    PyObject* name;
    PyObject* value;
    if (!Parse(args, "UO:PostMessage", &name, &value)) return nullptr;
    std::string hostName;
    if (!HostArgument(name, "PostMessage", hostName) || !CheckCarried(value)) return nullptr;
    PyRef bytes(PyMarshal_WriteObjectToString(value, Py_MARSHAL_VERSION));
    if (!bytes) return nullptr;
    const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()));
    if (size > Mailbox::kMaxBytes) {
        PyErr_Format(PyExc_ValueError, "PostMessage() value takes %zu bytes, more than the %zu a machine's queue holds",
                     size, Mailbox::kMaxBytes);
        return nullptr;
    }
    return WithMachine([&](BuzzMachine& m) -> PyObject* {
        CMICallbacks* host = m.HostCallbacks();
        const char* sender = host->GetMachineName(m.ThisMachine());
        Message message{sender ? sender : "", std::string(PyBytes_AS_STRING(bytes.get()), size)};
        switch (MessageBoard::Post(host->GetMachine(hostName.c_str()), std::move(message))) {
        case PostOutcome::kPosted: Py_RETURN_NONE;
        case PostOutcome::kNoReceiver:
            PyErr_Format(PyExc_LookupError, "PostMessage(): no Vexor machine named %R is in the song", name);
            return nullptr;
        case PostOutcome::kNoHandler:
            PyErr_Format(PyExc_RuntimeError, "PostMessage(): machine %R has no OnMessage handler; nothing was sent",
                         name);
            return nullptr;
        case PostOutcome::kFull:
            PyErr_Format(PyExc_OverflowError,
                         "PostMessage(): the message queue of %R is full (%zu messages or %zu bytes wait for its "
                         "next tick); nothing was sent",
                         name, Mailbox::kMaxMessages, Mailbox::kMaxBytes);
            return nullptr;
        }
        return nullptr;
    });
}

}  // namespace BuzzApi

}  // namespace Tamsic
