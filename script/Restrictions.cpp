// What a script cannot do inside a machine, refused with an error that says
// why instead of crashing or ending the host. The refusals live in an audit
// hook of the runtime's (C, process-wide, and out of reach of script code):
// the events come from the functions themselves, so that a fresh import of a
// module, or a module made by `_imp`, refuses the same. Our CPython build
// adds the events that the standard one lacks (python/patches). Forking and
// starting programs are refused by the interpreter's own settings.
#include "script/Restrictions.h"

#include "runtime/Guards.h"

#include <cstring>
#include <mutex>

namespace Tamsic {

namespace {

constexpr const char kNoTerminal[] = "it drives a terminal, and a machine has none";
constexpr const char kNoOwnInterpreter[] = "it cannot load in an interpreter of its own, as every machine has";
constexpr const char kOtherInterpreters[] = "it reaches the interpreters of other machines";
constexpr const char kRuntimeInside[] = "it is a test module of the runtime's that can end the host";

struct Unavailable {
    const char* name;  // a top-level module
    const char* why;
};

const Unavailable kUnavailable[] = {
    {"readline", kNoTerminal},
    {"curses", kNoTerminal},
    {"_curses", kNoTerminal},
    {"tkinter", kNoOwnInterpreter},
    {"_tkinter", kNoOwnInterpreter},
    {"numpy", kNoOwnInterpreter},
    {"_interpreters", kOtherInterpreters},
    {"_interpqueues", kOtherInterpreters},
    {"_interpchannels", kOtherInterpreters},
    {"_testinternalcapi", kRuntimeInside},
    {"_testcapi", kRuntimeInside},
    {"_testlimitedcapi", kRuntimeInside},
    {"faulthandler", "it takes over the host's crash signals, and its test functions end the host"},
};

// Calls that end the host's process, whatever their arguments.
const char* const kEndTheHost[] = {"os._exit", "os.abort", "signal.raise_signal", "signal.alarm", "signal.setitimer"};

// The host's process, read once through the runtime that the audited calls use.
long g_pid = -1;
long g_pgrp = -1;
std::once_flag g_hookOnce;
bool g_hooked = false;  // written once, under g_hookOnce

bool Refuse(const char* event, const char* why) {
    PyErr_Format(PyExc_RuntimeError, "%s() is not available inside a machine: %s", event, why);
    return false;
}

// The module's top-level name, for "import" (made by import, importlib or _imp).
bool MayImport(PyObject* args) {
    PyObject* name = PyTuple_Size(args) > 0 ? PyTuple_GetItem(args, 0) : nullptr;  // borrowed
    Py_ssize_t size = 0;
    const char* text = name && PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
    if (!text) {
        PyErr_Clear();
        return true;
    }
    const char* dot = std::strchr(text, '.');
    const size_t top = dot ? static_cast<size_t>(dot - text) : static_cast<size_t>(size);
    for (const Unavailable& module : kUnavailable) {
        if (std::strlen(module.name) != top || std::strncmp(module.name, text, top) != 0) continue;
        PyRef message(PyUnicode_FromFormat("%s is not available inside a machine: %s", text, module.why));
        if (message) PyErr_SetImportError(message.get(), name, nullptr);
        return false;
    }
    return true;
}

// The target and signal of a kill event, or false (no error) if they are not two integers.
bool KillArgs(PyObject* args, long& target, long& signal) {
    PyObject* first = nullptr;  // a pid or, for pthread_kill, a thread id that may not fit a long
    if (!PyArg_ParseTuple(args, "Ol", &first, &signal)) {
        PyErr_Clear();
        return false;
    }
    target = PyLong_AsLong(first);
    if (target == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        target = 0;  // counts as the host
    }
    return true;
}

bool MayAct(const char* event, PyObject* args) {
    if (std::strcmp(event, "import") == 0) return MayImport(args);
    for (const char* ending : kEndTheHost)
        if (std::strcmp(event, ending) == 0) return Refuse(event, "it would end the host");
    long target = 0, signal = 0;
    if (std::strcmp(event, "os.kill") == 0 && KillArgs(args, target, signal) && signal != 0 &&
        (target <= 0 || target == g_pid))
        return Refuse(event, "its signal would reach the host");
    if (std::strcmp(event, "os.killpg") == 0 && KillArgs(args, target, signal) && signal != 0 &&
        (target <= 0 || target == g_pgrp))
        return Refuse(event, "its signal would reach the host");
    // The thread is one of the host's process, whichever it is.
    if (std::strcmp(event, "signal.pthread_kill") == 0 && KillArgs(args, target, signal) && signal != 0)
        return Refuse(event, "its signal would reach a thread of the host");
    // The machine's own starter makes its threads and ends them with it;
    // these events come only from the runtime's, which a fresh import of
    // _thread gives back.
    if (std::strcmp(event, "_thread.start_new_thread") == 0 || std::strcmp(event, "_thread.start_joinable_thread") == 0)
        return Refuse(event, "a thread it starts would outlive the machine; start threads with threading");
    if (std::strcmp(event, "sys.setrecursionlimit") == 0) {
        const long limit = PyLong_AsLong(PyTuple_GetItem(args, 0));
        if (limit > kMaxRecursionLimit) {
            PyErr_Format(PyExc_ValueError,
                         "recursion limit %ld is more than a machine allows: at most %d fits the 1 MiB "
                         "stack of the host's threads",
                         limit, kMaxRecursionLimit);
            return false;
        }
    }
    return true;
}

// [any thread, its interpreter's GIL held] Every audited event of every
// interpreter; only machines' interpreters refuse.
int AuditHook(const char* event, PyObject* args, void*) {
    PyThreadState* state = PyThreadState_GetUnchecked();
    if (!state || PyThreadState_GetInterpreter(state) == PyInterpreterState_Main()) return 0;
    return MayAct(event, args) ? 0 : -1;
}

bool ReadHostProcess() {
    PyRef posix(PyImport_ImportModule("posix"));
    PyRef pid(posix ? PyObject_CallMethod(posix.get(), "getpid", nullptr) : nullptr);
    PyRef pgrp(posix ? PyObject_CallMethod(posix.get(), "getpgrp", nullptr) : nullptr);
    if (!pid || !pgrp) return false;
    g_pid = PyLong_AsLong(pid.get());
    g_pgrp = PyLong_AsLong(pgrp.get());
    return !PyErr_Occurred();
}

}  // namespace

PyObject* RunMachineSource(const char* source) {
    PyRef globals(PyDict_New());
    PyRef builtins(PyImport_ImportModule("builtins"));
    if (!globals || !builtins || PyDict_SetItemString(globals.get(), "__builtins__", builtins.get()) < 0)
        return nullptr;
    PyRef done(PyRun_String(source, Py_file_input, globals.get(), globals.get()));
    return done ? globals.release() : nullptr;
}

bool InstallRestrictions() {
    std::call_once(g_hookOnce, [] { g_hooked = ReadHostProcess() && PySys_AddAuditHook(&AuditHook, nullptr) == 0; });
    if (!g_hooked) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "the machine's restrictions could not be installed in the runtime");
        return false;
    }
    Py_SetRecursionLimit(kDefaultRecursionLimit);
    return true;
}

}  // namespace Tamsic
