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
    Boot* handed = nullptr;          // a parked thread's work; under reserveMutex_
    std::atomic<bool> ended{false};  // set once it holds no state and no reference
};

namespace {

constexpr const char kCapsuleName[] = "vexor.ScriptThreads";
// Threads started before the ended ones are first forgotten.
constexpr size_t kFirstPrune = 16;
// Threads made and not yet begun beyond which a start waits for its thread.
constexpr int kMostBeginning = 8;

}  // namespace

struct ScriptThreads::Boot {
    std::shared_ptr<ScriptThreads> group;
    std::shared_ptr<ScriptThreads::Thread> thread;
    PyObject* function;
    PyObject* args;
    PyObject* kwargs;
    PyObject* handle;  // or null
    HANDLE started;    // or null; set once `thread->ident` is known, for a starter that waits
};

// A thread made ahead of its start, and the group it waits in.
struct ScriptThreads::Parked {
    std::shared_ptr<ScriptThreads> group;
    std::shared_ptr<Thread> thread;
};

namespace {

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
    for (HANDLE ended : closing_) CloseHandle(ended);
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
    // Their handles are closed by the next thread that begins: each close is
    // a call into Wine's server, and a start on the audio thread would pay them.
    if (threads_.size() >= pruneAt_) {
        std::lock_guard<std::mutex> lock(reserveMutex_);
        closing_.reserve(closing_.size() + threads_.size());
        threads_.erase(std::remove_if(threads_.begin(), threads_.end(),
                                      [this](const std::shared_ptr<Thread>& t) {
                                          if (!t->ended.load(std::memory_order_acquire)) return false;
                                          closing_.push_back(t->handle);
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
    // A start that returns at once hands its work to the thread in reserve:
    // making a thread costs its maker a few tenths of a millisecond, at
    // times milliseconds, which a handler on the audio thread then does not pay.
    std::shared_ptr<Thread> parked = await ? nullptr : TakeReserve();
    if (parked) thread = boot->thread = parked;
    HANDLE started = boot->started = await ? CreateEventA(nullptr, TRUE, FALSE, nullptr) : nullptr;
    ++beginning_;
    if (parked) {
        {
            std::lock_guard<std::mutex> lock(reserveMutex_);
            parked->handed = boot;
        }
        reserveWake_.notify_all();
    } else if (!await || started) {
        thread->handle = CreateThread(nullptr, Garvish::kScriptThreadStack, &Begin, boot,
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    }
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

std::shared_ptr<ScriptThreads::Thread> ScriptThreads::TakeReserve() {
    std::lock_guard<std::mutex> lock(reserveMutex_);
    return std::move(reserve_);
}

void ScriptThreads::KeepOneInReserve() {
    std::vector<HANDLE> closing;
    {
        std::lock_guard<std::mutex> lock(reserveMutex_);
        closing.swap(closing_);
    }
    for (HANDLE ended : closing) CloseHandle(ended);
    {
        std::lock_guard<std::mutex> lock(reserveMutex_);
        if (reserve_ || reserveMaking_ || reserveClosed_) return;
        reserveMaking_ = true;
    }
    auto thread = std::make_shared<Thread>();
    auto* parked = new Parked{shared_from_this(), thread};
    thread->handle =
        CreateThread(nullptr, Garvish::kScriptThreadStack, &Park, parked, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread->handle) delete parked;
    std::lock_guard<std::mutex> lock(reserveMutex_);
    reserveMaking_ = false;
    if (!thread->handle) return;
    // Closed meanwhile, the parked thread ends by itself.
    if (reserveClosed_)
        CloseHandle(thread->handle);
    else
        reserve_ = std::move(thread);
}

std::shared_ptr<ScriptThreads::Thread> ScriptThreads::EndReserve() {
    std::shared_ptr<Thread> parked;
    {
        std::lock_guard<std::mutex> lock(reserveMutex_);
        reserveClosed_ = true;
        parked = std::move(reserve_);
    }
    reserveWake_.notify_all();
    return parked;
}

// [a thread made in reserve] Waits until a start hands it its work, or its group ends.
DWORD WINAPI ScriptThreads::Park(void* raw) {
    ReleaseUnusedStack();
    Boot* boot = nullptr;
    {
        const std::unique_ptr<Parked> parked(static_cast<Parked*>(raw));
        ScriptThreads& group = *parked->group;
        std::unique_lock<std::mutex> lock(group.reserveMutex_);
        group.reserveWake_.wait(lock, [&] { return parked->thread->handed || group.reserveClosed_; });
        boot = std::exchange(parked->thread->handed, nullptr);
    }
    return boot ? Run(boot) : 0;
}

// [a thread a script started, made at its start]
DWORD WINAPI ScriptThreads::Begin(void* boot) {
    ReleaseUnusedStack();
    return Run(static_cast<Boot*>(boot));
}

// [a thread a script started] Runs the function in a state of its own, as
// the interpreter's own starter does: SystemExit ends it silently.
DWORD ScriptThreads::Run(Boot* raw) {
    std::unique_ptr<Boot> boot(raw);
    // Marked at the return, after the state's end: then the group forgets it.
    struct Ending {
        std::shared_ptr<Thread> thread;
        ~Ending() { thread->ended.store(true, std::memory_order_release); }
    } ending{boot->thread};
    ScriptThreads& group = *boot->group;
    boot->thread->ident = PyThread_get_thread_ident();
    --group.beginning_;
    if (boot->started) SetEvent(boot->started);
    // Before its first wait for the GIL, so that no start waits meanwhile.
    group.KeepOneInReserve();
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
    // The thread in reserve ends by itself; joined with the rest, and closed with them.
    if (std::shared_ptr<Thread> parked = EndReserve()) threads_.push_back(std::move(parked));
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
