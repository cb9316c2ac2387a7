// Local interpreters over CPython 3.11: one thread state per OS thread per
// interpreter, created on first use and cached by the thread; the process
// lock is always taken before the GIL, so a thread holding the GIL never
// waits for the lock. Creating and ending an interpreter need only the GIL.
#include "host/Garvish.h"

#include "host/GilHandoff.h"
#include "host/RuntimeState.h"

#ifdef __linux__
#include <dlfcn.h>
#endif

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Garvish {

CriticalSection g_criticalSection;

namespace {

bool LockHeldHere() {
    CRITICAL_SECTION& section = *static_cast<LPCRITICAL_SECTION>(g_criticalSection);
    return section.OwningThread == ULongToHandle(GetCurrentThreadId());
}

// Thread states per interpreter, keyed by OS thread. The mutex is held for no
// wait on the GIL or the lock.
using ThreadStates = std::vector<std::pair<DWORD, PyThreadState*>>;
std::mutex g_statesMutex;
std::unordered_map<PyInterpreterState*, ThreadStates> g_states;  // under g_statesMutex
PyInterpreterState* g_mainInterpreter = nullptr;
std::once_flag g_runtimeOnce;
// Counts interpreters ended: a thread's cached state of an older count may
// belong to an ended interpreter whose address a new one now has.
std::atomic<unsigned> g_endings{0};

// This thread's entries: the state it has swapped in and whose GIL it holds
// (null outside), and its states found before, direct-mapped by interpreter
// so that an entry needs no lock and no map. One record, so that an entry
// looks up the thread's storage once.
struct CachedState {
    PyInterpreterState* interpreter;
    PyThreadState* state;
    unsigned endings;
};
constexpr unsigned kCacheBits = 4;
struct ThisThread {
    PyThreadState* current;
    CachedState cache[1u << kCacheBits];
};
thread_local ThisThread t_thread __attribute__((tls_model("initial-exec")));

CachedState& CacheSlot(ThisThread& self, PyInterpreterState* interpreter) {
    const auto key = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(interpreter));
    return self.cache[(key * 2654435761u) >> (32 - kCacheBits)];
}

void RegisterState(PyThreadState* state) {
    std::lock_guard<std::mutex> lock(g_statesMutex);
    g_states[PyThreadState_GetInterpreter(state)].emplace_back(GetCurrentThreadId(), state);
}

// The slow path of StateForThisThread, out of line so that the cached path
// inlines: the registry's state of this thread for the interpreter, made on
// first use, then cached.
__attribute__((noinline)) PyThreadState* FindStateForThisThread(CachedState& cached, PyInterpreterState* interpreter,
                                                                unsigned endings) {
    PyThreadState* found = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_statesMutex);
        ThreadStates& states = g_states[interpreter];
        const DWORD thisThread = GetCurrentThreadId();
        for (const auto& [thread, state] : states)
            if (thread == thisThread) found = state;
        if (!found) {
            found = PyThreadState_New(interpreter);
            states.emplace_back(thisThread, found);
        }
    }
    cached = {interpreter, found, endings};
    return found;
}

inline PyThreadState* StateForThisThread(ThisThread& self, PyInterpreterState* interpreter) {
    CachedState& cached = CacheSlot(self, interpreter);
    const unsigned endings = g_endings.load(std::memory_order_acquire);
    if (cached.interpreter == interpreter && cached.endings == endings) return cached.state;
    return FindStateForThisThread(cached, interpreter, endings);
}

// First use in the process: a runtime without signal handlers or site
// packages, its GIL released at once. Never finalised inside the host.
void EnsureRuntime() {
    std::call_once(g_runtimeOnce, [] {
        if (!Py_IsInitialized()) {
#ifdef __linux__
            // The standard library's C modules expect the interpreter library's
            // symbols to be global; a Winelib module's dependencies are not.
            dlopen("libpython3.11.so.1.0", RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD);
#endif
            PyConfig config;
            PyConfig_InitPythonConfig(&config);
            config.install_signal_handlers = 0;
            config.site_import = 0;
            config.parse_argv = 0;
            config.write_bytecode = 0;
            Py_InitializeFromConfig(&config);
            PyConfig_Clear(&config);
            PyThreadState* initial = PyEval_SaveThread();
            RegisterState(initial);
            g_mainInterpreter = PyThreadState_GetInterpreter(initial);
        } else {
            g_mainInterpreter = PyInterpreterState_Main();
        }
    });
}

// Makes `state` current on this thread, taking the GIL if the thread did not
// hold it (first in line when this thread owns the lock); returns the state
// to go back to.
PyThreadState* SwitchTo(ThisThread& self, PyThreadState* state, bool lockHeld) {
    PyThreadState* previous = self.current;
    if (previous)
        PyThreadState_Swap(state);
    else if (lockHeld && GilFreeForLockOwner())  // a dispatch's usual case, without a call
        PyEval_RestoreThread(state);
    else
        TakeGil(state, lockHeld);
    self.current = state;
    return previous;
}

void SwitchBack(PyThreadState* previous) {
    if (previous)
        PyThreadState_Swap(previous);
    else
        PyEval_SaveThread();
    t_thread.current = previous;
}

}  // namespace

_ts* CreateLocalInterpreter(std::initializer_list<const char*> preload) {
    EnsureRuntime();
    UserWithoutLock user;
    ThisThread& self = t_thread;
    PyThreadState* previous = SwitchTo(self, StateForThisThread(self, g_mainInterpreter), LockHeldHere());
    PyThreadState* created = Py_NewInterpreter();
    if (created) {  // now current on this thread
        RegisterState(created);
        self.current = created;
        for (const char* name : preload) {
            PyObject* module = PyImport_ImportModule(name);
            if (!module) PyErr_Clear();
            Py_XDECREF(module);
        }
    }
    SwitchBack(previous);
    return created;
}

_ts* EnterLocalInterpreter(_ts* interpreter) {
    EnterCriticalSection(g_criticalSection);
    return EnterLocalInterpreterLocked(interpreter);
}

void LeaveLocalInterpreter(_ts* previous) {
    LeaveLocalInterpreterLocked(previous);
    LeaveCriticalSection(g_criticalSection);
}

_ts* EnterLocalInterpreterLocked(_ts* interpreter) {
    ThisThread& self = t_thread;
    return SwitchTo(self, StateForThisThread(self, interpreter->interp), true);
}

void LeaveLocalInterpreterLocked(_ts* previous) { SwitchBack(previous); }

void DestroyLocalInterpreter(_ts* interpreter) {
    if (!interpreter) return;
    UserWithoutLock user;
    ThisThread& self = t_thread;
    PyInterpreterState* target = PyThreadState_GetInterpreter(interpreter);
    PyThreadState* mine = StateForThisThread(self, target);
    PyThreadState* previous = SwitchTo(self, mine, LockHeldHere());
    ThreadStates states;
    {
        std::lock_guard<std::mutex> lock(g_statesMutex);
        states = std::move(g_states[target]);
        g_states.erase(target);
    }
    g_endings.fetch_add(1, std::memory_order_release);
    // Py_EndInterpreter aborts the process while another state of the
    // interpreter exists, so the states other threads made go first.
    for (const auto& [thread, state] : states) {
        if (state == mine) continue;
        PyThreadState_Clear(state);
        PyThreadState_Delete(state);
    }
    Py_EndInterpreter(mine);
    ForgetInterpreter(target);
    // The GIL is still held, by no state: hand it back through our own state
    // of the main interpreter.
    self.current = StateForThisThread(self, g_mainInterpreter);
    PyThreadState_Swap(self.current);
    SwitchBack(previous);
}

_ts* AttachScriptThread(_ts* interpreter) {
    PyThreadState* state = PyThreadState_New(PyThreadState_GetInterpreter(interpreter));
    if (!state) return nullptr;
    PyEval_RestoreThread(state);
    t_thread.current = state;
    return state;
}

void DetachScriptThread(_ts* state) {
    PyThreadState_Clear(state);
    PyThreadState_DeleteCurrent();
    t_thread.current = nullptr;
}

}  // namespace Garvish
