#include "script/ScriptThreads.h"

#include "host/HostEdge.h"
#include "runtime/Guards.h"
#include "runtime/PythonEdge.h"
#include "runtime/ThreadStack.h"
#include "runtime/Waits.h"
#include "script/ErrorPrinter.h"
#include "script/Restrictions.h"
#include "script/ScriptMachine.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace Tamsic {

struct ScriptThreads::Thread {
    HANDLE handle = nullptr;
    PyThreadState* state = nullptr;  // under the GIL; null before and after it runs
    unsigned long ident = 0;         // the interpreter's id of the thread
};

namespace {

constexpr const char kCapsuleName[] = "vexor.ScriptThreads";
// Threads started before the ended ones are first forgotten.
constexpr size_t kFirstPrune = 16;
// Threads made and not yet begun beyond which a start waits for its thread.
constexpr int kMostBeginning = 8;

struct Boot {
    std::shared_ptr<ScriptThreads> group;
    std::shared_ptr<ScriptThreads::Thread> thread;
    PyObject* function;
    PyObject* args;
    PyObject* kwargs;
    PyObject* handle;  // or null
    HANDLE started;    // or null; set once `thread->ident` is known, for a starter that waits
};

// threading's handle of a thread, for threads that are not the runtime's own:
// the ident, whether the thread is done, and a join that Ctrl+C can stop.
const char kThreadHandleSource[] = R"(
import _thread
class _ThreadHandle:
    __slots__ = ("ident", "_done", "_lock")
    def __init__(self):
        self.ident = None
        self._done = False
        self._lock = _thread.allocate_lock()
        self._lock.acquire()
    def is_done(self):
        return self._done
    def _set_done(self):
        if not self._done:
            self._done = True
            self._lock.release()
    def join(self, timeout=None):
        if self._done:
            return
        import time
        end = None if timeout is None else time.monotonic() + timeout
        while not self._done:
            wait = 0.05 if end is None else min(0.05, end - time.monotonic())
            if wait <= 0:
                return
            if self._lock.acquire(True, wait):
                self._lock.release()
                return
)";

// threading.Thread.start waits, after the start, until the new thread has
// run its first lines, which would keep a handler on the audio thread waiting
// for a thread that first needs the handler's GIL. Made, the thread is under
// way: its Thread is marked started now (`function` is its bound _bootstrap),
// and its ident follows once it runs.
void MarkThreadStarted(PyObject* function) {
    PyRef name(PyObject_GetAttrString(function, "__name__"));
    PyRef owner(name && PyUnicode_Check(name.get()) && PyUnicode_CompareWithASCIIString(name.get(), "_bootstrap") == 0
                    ? PyObject_GetAttrString(function, "__self__")
                    : nullptr);
    PyRef started(owner ? PyObject_GetAttrString(owner.get(), "_started") : nullptr);
    PyRef set(started ? PyObject_CallMethod(started.get(), "set", nullptr) : nullptr);
    PyErr_Clear();
}

void DeleteGroup(PyObject* capsule) {
    delete static_cast<std::shared_ptr<ScriptThreads>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

}  // namespace

ScriptThreads::ScriptThreads(ScriptMachine& owner, _ts* interpreter)
    : owner_(&owner), console_(&owner), interpreter_(interpreter) {}

ScriptThreads::~ScriptThreads() {
    for (auto& thread : threads_) CloseHandle(thread->handle);
}

void ScriptThreads::Orphan(Cut why) {
    std::lock_guard<std::mutex> lock(ownerMutex_);
    if (why == Cut::kMachineGone) console_ = nullptr;
    if (!owner_) return;
    replaced_ = why == Cut::kReplaced;
    owner_ = nullptr;
}

BuzzMachine* ScriptThreads::CallTarget() const {
    std::lock_guard<std::mutex> lock(ownerMutex_);
    return owner_;
}

bool ScriptThreads::AddText(const char* text) {
    std::lock_guard<std::mutex> lock(ownerMutex_);
    if (!console_) return false;
    console_->AddText(text);
    return true;
}

bool ScriptThreads::Install() {
    if (!Holds(Garvish::GilHeldHere(interpreter_), "ScriptThreads::Install inside its interpreter's entry"))
        return false;
    static PyMethodDef start = {"start_new_thread", PythonEdge<StartNewThread>::Call, METH_VARARGS, nullptr};
    // A function with keywords goes into the table as the plain kind, as CPython's own do.
    static PyMethodDef startJoinable = {
        "start_joinable_thread",
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&PythonEdge<StartJoinableThread>::Call)),
        METH_VARARGS | METH_KEYWORDS, nullptr};
    PyRef thread(PyImport_ImportModule("_thread"));
    if (!thread) return false;
    auto* self = new std::shared_ptr<ScriptThreads>(shared_from_this());
    PyRef capsule(PyCapsule_New(self, kCapsuleName, DeleteGroup));
    if (!capsule) {
        delete self;
        return false;
    }
    static PyMethodDef setSwitchInterval = {"setswitchinterval", SetSwitchInterval, METH_O, nullptr};
    PyRef sys(PyImport_ImportModule("sys"));
    PyRef switching(sys ? PyCFunction_New(&setSwitchInterval, capsule.get()) : nullptr);
    setSwitchInterval_ = switching ? PyObject_GetAttrString(sys.get(), "setswitchinterval") : nullptr;
    if (!switching || !setSwitchInterval_ ||
        PyObject_SetAttrString(sys.get(), "setswitchinterval", switching.get()) < 0 || !ApplySwitchInterval())
        return false;
    PyRef function(PyCFunction_New(&start, capsule.get()));
    PyRef joinable(PyCFunction_New(&startJoinable, capsule.get()));
    PyRef defined(function && joinable ? RunMachineSource(kThreadHandleSource) : nullptr);
    PyObject* handleType = defined ? PyDict_GetItemString(defined.get(), "_ThreadHandle") : nullptr;  // borrowed
    if (!handleType) return false;
    // threading takes its copies of these when it is imported.
    const std::pair<const char*, PyObject*> replaced[] = {
        {"start_new_thread", function.get()},
        {"start_new", function.get()},
        {"start_joinable_thread", joinable.get()},
        {"_ThreadHandle", handleType},
    };
    for (const auto& [name, value] : replaced)
        if (PyObject_SetAttrString(thread.get(), name, value) < 0) return false;
    PyObject* threading = PyDict_GetItemString(PyImport_GetModuleDict(), "threading");  // borrowed
    return !threading || (PyObject_SetAttrString(threading, "_start_new_thread", function.get()) == 0 &&
                          PyObject_SetAttrString(threading, "_start_joinable_thread", joinable.get()) == 0 &&
                          PyObject_SetAttrString(threading, "_ThreadHandle", handleType) == 0);
}

PyObject* ScriptThreads::SetSwitchInterval(PyObject* self, PyObject* arg) {
    auto* group = static_cast<std::shared_ptr<ScriptThreads>*>(PyCapsule_GetPointer(self, kCapsuleName));
    if (!group) return nullptr;
    const double seconds = PyFloat_AsDouble(arg);
    if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
    if (!(seconds > 0)) {
        PyErr_SetString(PyExc_ValueError, "switch interval must be strictly positive");
        return nullptr;
    }
    (*group)->switchWish_ = seconds;
    if (!(*group)->ApplySwitchInterval()) return nullptr;
    Py_RETURN_NONE;
}

bool ScriptThreads::ApplySwitchInterval() {
    if (!setSwitchInterval_) return true;
    const double machines = live_ <= kMostShortSwitching ? kScriptSwitchSeconds * std::max(1, live_) : kLongestSwitch;
    PyRef set(PyObject_CallFunction(setSwitchInterval_, "d", std::min({switchWish_, machines, kLongestSwitch})));
    return set.get() != nullptr;
}

PyObject* ScriptThreads::StartNewThread(PyObject* self, PyObject* args) {
    auto* group = static_cast<std::shared_ptr<ScriptThreads>*>(PyCapsule_GetPointer(self, kCapsuleName));
    if (!group) return nullptr;
    PyObject *function, *fargs, *kwargs = nullptr;
    if (!PyArg_UnpackTuple(args, "start_new_thread", 2, 3, &function, &fargs, &kwargs)) return nullptr;
    if (!PyTuple_Check(fargs)) {
        PyErr_SetString(PyExc_TypeError, "2nd arg must be a tuple");
        return nullptr;
    }
    if (kwargs && !PyDict_Check(kwargs)) {
        PyErr_SetString(PyExc_TypeError, "optional 3rd arg must be a dictionary");
        return nullptr;
    }
    return (*group)->Start(function, fargs, kwargs, nullptr);
}

PyObject* ScriptThreads::StartJoinableThread(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* group = static_cast<std::shared_ptr<ScriptThreads>*>(PyCapsule_GetPointer(self, kCapsuleName));
    if (!group) return nullptr;
    static const char* keywords[] = {"function", "handle", "daemon", nullptr};
    PyObject *function, *handle = Py_None;
    int daemon = 1;  // every thread of a machine is stopped with it, daemon or not
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|Op:start_joinable_thread", const_cast<char**>(keywords),
                                     &function, &handle, &daemon))
        return nullptr;
    PyRef made;
    if (handle == Py_None) {
        PyRef thread(PyImport_ImportModule("_thread"));
        PyRef type(thread ? PyObject_GetAttrString(thread.get(), "_ThreadHandle") : nullptr);
        made = PyRef(type ? PyObject_CallNoArgs(type.get()) : nullptr);
        if (!made) return nullptr;
        handle = made.get();
    }
    PyRef noArgs(PyTuple_New(0));
    if (!noArgs) return nullptr;
    PyRef started((*group)->Start(function, noArgs.get(), nullptr, handle));
    if (!started) return nullptr;
    MarkThreadStarted(function);
    return Py_NewRef(handle);
}

PyObject* ScriptThreads::Start(PyObject* function, PyObject* fargs, PyObject* kwargs, PyObject* handle) {
    if (!PyCallable_Check(function)) {
        PyErr_SetString(PyExc_TypeError, "first arg must be callable");
        return nullptr;
    }
    if (stopping_) {
        PyErr_SetString(PyExc_RuntimeError, "can't start new thread: its machine is stopping its threads");
        return nullptr;
    }
    auto thread = std::make_shared<Thread>();
    // Ended threads are forgotten once the list has doubled: asking every
    // thread at every start would cost a script that starts many of them
    // time that grows with the square of their number.
    if (threads_.size() >= pruneAt_) {
        threads_.erase(std::remove_if(threads_.begin(), threads_.end(),
                                      [](const std::shared_ptr<Thread>& t) {
                                          if (WaitForSingleObject(t->handle, 0) == WAIT_TIMEOUT) return false;
                                          CloseHandle(t->handle);
                                          return true;
                                      }),
                       threads_.end());
        pruneAt_ = std::max<size_t>(kFirstPrune, 2 * threads_.size());
    }
    threads_.reserve(threads_.size() + 1);
    // Made before the event: a failed allocation (MemoryError at the edge) then holds nothing.
    auto* boot = new Boot{shared_from_this(), thread, Py_NewRef(function), Py_NewRef(fargs), Py_XNewRef(kwargs),
                          Py_XNewRef(handle), nullptr};
    // A starter without a handle waits for the thread, to return its ident;
    // so does one that finds many threads not yet begun, so that a storm of
    // starts does not make them all at once.
    const bool await = !handle || beginning_.load() >= kMostBeginning;
    HANDLE started = boot->started = await ? CreateEventA(nullptr, TRUE, FALSE, nullptr) : nullptr;
    ++beginning_;
    thread->handle = !await || started ? CreateThread(nullptr, Garvish::kScriptThreadStack, &Run, boot,
                                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr)
                                       : nullptr;
    if (!thread->handle) {
        Py_DECREF(boot->function);
        Py_DECREF(boot->args);
        Py_XDECREF(boot->kwargs);
        Py_XDECREF(boot->handle);
        delete boot;
        --beginning_;
        if (started) CloseHandle(started);
        PyErr_SetString(PyExc_RuntimeError, "can't start new thread");
        return nullptr;
    }
    threads_.push_back(thread);
    ++live_;
    if (!ApplySwitchInterval()) PyErr_Clear();
    if (started) {
        // Not long: the thread sets it before it first needs the GIL.
        WaitForSingleObject(started, INFINITE);
        CloseHandle(started);
    }
    // A handle learns the ident from the thread itself.
    if (handle) Py_RETURN_NONE;
    return PyLong_FromUnsignedLong(thread->ident);
}

// [a thread a script started] Runs the function in a state of its own, as
// the interpreter's own starter does: SystemExit ends it silently.
DWORD WINAPI ScriptThreads::Run(void* raw) {
    ReleaseUnusedStack();
    std::unique_ptr<Boot> boot(static_cast<Boot*>(raw));
    ScriptThreads& group = *boot->group;
    boot->thread->ident = PyThread_get_thread_ident();
    --group.beginning_;
    if (boot->started) SetEvent(boot->started);
    ScriptThreadCall::t_scriptThreads = &group;
    _ts* state = Garvish::AttachScriptThread(group.interpreter_);
    if (!state) return 1;  // no state, so its references cannot be released either
    boot->thread->state = state;
    if (boot->handle) {
        PyRef ident(PyLong_FromUnsignedLong(boot->thread->ident));
        if (!ident || PyObject_SetAttrString(boot->handle, "ident", ident.get()) < 0) PyErr_Clear();
    }
    // Whatever the call throws, its state is let go below.
    AtHostEdge("script thread", [&] {
        if (group.stopping_) return;
        PyRef result(PyObject_Call(boot->function, boot->args, boot->kwargs));
        if (!result && PyErr_ExceptionMatches(PyExc_SystemExit)) PyErr_Clear();
        if (!result && PyErr_Occurred())
            PrintPendingError([&group](const char* text) {
                if (!group.AddText(text)) OutputDebugStringA(text);
            });
    });
    Py_CLEAR(boot->function);
    Py_CLEAR(boot->args);
    Py_CLEAR(boot->kwargs);
    if (boot->handle) {
        PyRef done(PyObject_CallMethod(boot->handle, "_set_done", nullptr));
        if (!done) PyErr_Clear();
        Py_CLEAR(boot->handle);
    }
    boot->thread->state = nullptr;
    --group.live_;
    if (!group.ApplySwitchInterval()) PyErr_Clear();
    boot->group.reset();  // may be the last reference; the GIL is still held
    Garvish::DetachScriptThread(state);
    ScriptThreadCall::t_scriptThreads = nullptr;
    return 0;
}

std::vector<HANDLE> ScriptThreads::RaiseStop() {
    std::vector<HANDLE> running;
    if (!Holds(Garvish::GilHeldHere(interpreter_), "ScriptThreads::RaiseStop inside its interpreter's entry"))
        return running;
    stopping_ = true;
    Py_CLEAR(setSwitchInterval_);
    for (const auto& thread : threads_) {
        if (WaitForSingleObject(thread->handle, 0) != WAIT_TIMEOUT) continue;
        if (thread->state) PyThreadState_SetAsyncExc(thread->ident, PyExc_SystemExit);
        running.push_back(thread->handle);
    }
    return running;
}

bool ScriptThreads::Join(const std::vector<HANDLE>& running, DWORD deadline) {
    bool allEnded = true;
    for (HANDLE handle : running) {
        const int left = static_cast<int>(deadline - GetTickCount());
        if (!WaitAnswering(handle, left > 0 ? static_cast<DWORD>(left) : 0)) allEnded = false;
    }
    return allEnded;
}

}  // namespace Tamsic
