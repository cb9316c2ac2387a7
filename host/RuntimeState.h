// The runtime's internal records (the GIL's state, the interpreters' drop
// requests), for the handoff of the GIL and the entries' fast path only.
#pragma once

#include "host/PythonApi.h"

// Their C++-safe form needs the builtin atomics.
#define Py_BUILD_CORE 1
#undef HAVE_STD_ATOMIC
#define VEXOR_GUARDED_INCLUDE <internal/pycore_interp.h>
#include "host/WinMacroGuard.h"
#define VEXOR_GUARDED_INCLUDE <internal/pycore_runtime.h>
#include "host/WinMacroGuard.h"

#include <atomic>

// The GIL's records and the way CPython takes it, which the handoff mirrors,
// are those of 3.11.
static_assert(PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION == 11, "the runtime's internal records of CPython 3.11");

namespace Garvish {

// Threads at work that may hold the GIL without the process lock.
extern std::atomic<int> g_usersWithoutLock;

// [process lock held] No thread holds the GIL or may take it without the
// lock, so PyEval_RestoreThread takes it without waiting.
inline bool GilFreeForLockOwner() {
    return g_usersWithoutLock.load(std::memory_order_acquire) == 0 &&
           !_Py_atomic_load_relaxed(&_PyRuntime.ceval.gil.locked);
}

}  // namespace Garvish
