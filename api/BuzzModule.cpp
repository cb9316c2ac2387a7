// The buzz module: method table, constants and the functions a script uses to
// reach its console, its handlers and the host.
#include "api/BuzzModule.h"

#include "api/HostText.h"
#include "machine/Vexor.h"
#include "script/Guards.h"

namespace Tamsic {

namespace {

PyObject* Write(PyObject*, PyObject* args) {
    PyObject* text;
    if (!PyArg_ParseTuple(args, "U:write", &text)) return nullptr;
    if (g_current) g_current->AddText(StrToConsole(text).c_str());
    Py_RETURN_NONE;
}

PyObject* Flush(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* SetEventTarget(PyObject*, PyObject* args) {
    const char* name;
    PyObject* target;
    if (!PyArg_ParseTuple(args, "sO:SetEventTarget", &name, &target)) return nullptr;
    HandlerSlot* slot = g_current ? g_current->FindHandler(name) : nullptr;
    if (!slot) return PyLong_FromLong(0);
    Py_CLEAR(slot->callable);
    if (target != Py_None) slot->callable = Py_NewRef(target);
    return PyLong_FromLong(1);
}

PyMethodDef kMethods[] = {
    {"write", Write, METH_VARARGS, ""},
    {"SetEventTarget", SetEventTarget, METH_VARARGS, ""},
    {"flush", Flush, METH_VARARGS, ""},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "buzz", nullptr, 0, kMethods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyObject* NewBuzzModule() {
    PyRef module(PyModule_Create(&kModule));
    if (!module) return nullptr;
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_SetItemString(modules, "buzz", module.get()) < 0) return nullptr;
    return module.get();  // borrowed: sys.modules holds it
}

}  // namespace Tamsic
