#include "script/GilNudge.h"

#include "host/PythonApi.h"

#include <windows.h>

// The GIL's state and an interpreter's drop request live in the runtime's
// internal records; their C++-safe form needs the builtin atomics.
#define Py_BUILD_CORE 1
#undef HAVE_STD_ATOMIC
#define VEXOR_GUARDED_INCLUDE <internal/pycore_interp.h>
#include "host/WinMacroGuard.h"
#define VEXOR_GUARDED_INCLUDE <internal/pycore_runtime.h>
#include "host/WinMacroGuard.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace Tamsic {

namespace {

constexpr DWORD kWatchMs = 5;  // CPython's own switch interval

std::mutex g_watchedMutex;
std::vector<PyThreadState*> g_watched;  // under g_watchedMutex

// A thread waiting for the GIL asks its own interpreter to drop it after one
// switch interval; the interpreters' list is guarded by the runtime's lock.
bool OtherInterpreterWaits(PyInterpreterState* holder) {
    PyThread_acquire_lock(_PyRuntime.interpreters.mutex, WAIT_LOCK);
    bool waits = false;
    for (PyInterpreterState* interp = _PyRuntime.interpreters.head; interp && !waits; interp = interp->next)
        waits = interp != holder && _Py_atomic_load_relaxed(&interp->ceval.gil_drop_request);
    PyThread_release_lock(_PyRuntime.interpreters.mutex);
    return waits;
}

// [watchdog thread] Never ends; it uses no Python API, only the two records.
DWORD WINAPI Watch(void*) {
    unsigned long lastSwitch = 0;
    for (;;) {
        Sleep(kWatchMs);
        _gil_runtime_state& gil = _PyRuntime.ceval.gil;
        const unsigned long switches = gil.switch_number;
        const bool held = _Py_atomic_load_relaxed(&gil.locked);
        if (held && switches == lastSwitch) {
            std::lock_guard<std::mutex> lock(g_watchedMutex);
            auto* holder =
                reinterpret_cast<PyThreadState*>(_Py_atomic_load_relaxed(&_PyRuntime.gilstate.tstate_current));
            if (std::find(g_watched.begin(), g_watched.end(), holder) != g_watched.end() &&
                OtherInterpreterWaits(holder->interp)) {
                _ceval_state& ceval = holder->interp->ceval;
                _Py_atomic_store_relaxed(&ceval.gil_drop_request, 1);
                _Py_atomic_store_relaxed(&ceval.eval_breaker, 1);
            }
        }
        lastSwitch = switches;
    }
}

}  // namespace

void WatchScriptThread(_ts* state) {
    static const HANDLE watchdog =
        CreateThread(nullptr, 64 << 10, &Watch, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    (void)watchdog;
    std::lock_guard<std::mutex> lock(g_watchedMutex);
    g_watched.push_back(state);
}

void UnwatchScriptThread(_ts* state) {
    std::lock_guard<std::mutex> lock(g_watchedMutex);
    g_watched.erase(std::remove(g_watched.begin(), g_watched.end(), state), g_watched.end());
}

}  // namespace Tamsic
