// The buzz functions that set the script's handlers and their time budget.
#include "api/BuzzFunctions.h"
#include "api/EventTargets.h"

#include <utility>

namespace Tamsic {

void HandlerSlot::Bind(PyObject* owned) {
    // Emptied before the release, which may run code that reads the slot.
    PyObject* held = std::exchange(callable, owned);
    bound.store(owned != nullptr, std::memory_order_release);
    Py_XDECREF(held);
}

}  // namespace Tamsic

namespace Tamsic::BuzzApi {

PyObject* SetEventTarget(PyObject* self, PyObject* args) {
    const char* name;
    PyObject* target;
    if (!Parse(args, "sO:SetEventTarget", &name, &target)) return nullptr;
    if (!Current()) return nullptr;
    HandlerSlot* slot = State(self)->targets->FindHandler(name);
    if (!slot) return PyLong_FromLong(0);
    if (target != slot->callable) slot->overruns = 0;
    slot->Bind(target != Py_None ? Py_NewRef(target) : nullptr);
    return PyLong_FromLong(1);
}

PyObject* GetEventTarget(PyObject* self, PyObject* args) {
    const char* name;
    if (!Parse(args, "s:GetEventTarget", &name)) return nullptr;
    if (!Current()) return nullptr;
    HandlerSlot* slot = State(self)->targets->FindHandler(name);
    if (!slot || !slot->callable) Py_RETURN_NONE;
    return Py_NewRef(slot->callable);
}

// The budget of the handlers registered through this module, in force at once.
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
    State(self)->targets->SetTimeBudget(static_cast<unsigned>(budget));
    Py_RETURN_NONE;
}

}  // namespace Tamsic::BuzzApi
