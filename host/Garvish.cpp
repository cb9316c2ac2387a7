// Local interpreters over CPython 3.11: one thread state per OS thread per
// interpreter, created on first use; the process lock is always taken before
// the GIL, so a thread holding the GIL never waits for the lock.
#include "host/Garvish.h"

#include "host/PythonApi.h"

#ifdef __linux__
#include <dlfcn.h>
#endif

#include <unordered_map>
#include <utility>
#include <vector>

namespace Garvish {

CriticalSection g_criticalSection;

namespace {

class Locked {
public:
    Locked() { EnterCriticalSection(g_criticalSection); }
    ~Locked() { LeaveCriticalSection(g_criticalSection); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// Thread states per interpreter, keyed by OS thread. Guarded by the lock.
using ThreadStates = std::vector<std::pair<DWORD, PyThreadState*>>;
std::unordered_map<PyInterpreterState*, ThreadStates> g_states;
PyInterpreterState* g_mainInterpreter = nullptr;

// The state this thread has swapped in and whose GIL it holds; null outside.
thread_local PyThreadState* t_current = nullptr;

void RegisterState(PyThreadState* state) {
    g_states[PyThreadState_GetInterpreter(state)].emplace_back(GetCurrentThreadId(), state);
}

PyThreadState* StateForThisThread(PyInterpreterState* interpreter) {
    ThreadStates& states = g_states[interpreter];
    const DWORD self = GetCurrentThreadId();
    for (const auto& [thread, state] : states)
        if (thread == self) return state;
    PyThreadState* state = PyThreadState_New(interpreter);
    states.emplace_back(self, state);
    return state;
}

// First use in the process: a runtime without signal handlers or site
// packages, its GIL released at once. Never finalised inside the host.
void EnsureRuntime() {
    if (g_mainInterpreter) return;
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
}

// Makes `state` current on this thread, taking the GIL if the thread did not
// hold it; returns the state to go back to.
PyThreadState* SwitchTo(PyThreadState* state) {
    PyThreadState* previous = t_current;
    if (previous)
        PyThreadState_Swap(state);
    else
        PyEval_RestoreThread(state);
    t_current = state;
    return previous;
}

void SwitchBack(PyThreadState* previous) {
    if (previous)
        PyThreadState_Swap(previous);
    else
        PyEval_SaveThread();
    t_current = previous;
}

}  // namespace

_ts* CreateLocalInterpreter() {
    Locked lock;
    EnsureRuntime();
    PyThreadState* previous = SwitchTo(StateForThisThread(g_mainInterpreter));
    PyThreadState* created = Py_NewInterpreter();
    if (created) {  // now current on this thread
        RegisterState(created);
        t_current = created;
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
    return SwitchTo(StateForThisThread(PyThreadState_GetInterpreter(interpreter)));
}

void LeaveLocalInterpreterLocked(_ts* previous) { SwitchBack(previous); }

void DestroyLocalInterpreter(_ts* interpreter) {
    if (!interpreter) return;
    Locked lock;
    PyInterpreterState* target = PyThreadState_GetInterpreter(interpreter);
    PyThreadState* mine = StateForThisThread(target);
    PyThreadState* previous = SwitchTo(mine);
    // Py_EndInterpreter aborts the process while another state of the
    // interpreter exists, so the states other threads made go first.
    for (const auto& [thread, state] : g_states[target]) {
        if (state == mine) continue;
        PyThreadState_Clear(state);
        PyThreadState_Delete(state);
    }
    g_states.erase(target);
    Py_EndInterpreter(mine);
    // The GIL is still held, by no state: hand it back through our own state
    // of the main interpreter.
    t_current = StateForThisThread(g_mainInterpreter);
    PyThreadState_Swap(t_current);
    SwitchBack(previous);
}

_ts* AttachScriptThread(_ts* interpreter) {
    PyThreadState* state = PyThreadState_New(PyThreadState_GetInterpreter(interpreter));
    if (!state) return nullptr;
    PyEval_RestoreThread(state);
    t_current = state;
    return state;
}

void DetachScriptThread(_ts* state) {
    PyThreadState_Clear(state);
    PyThreadState_DeleteCurrent();
    t_current = nullptr;
}

}  // namespace Garvish
