#include "host/GilHandoff.h"

#include "host/RuntimeState.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace Garvish {

std::atomic<int> g_usersWithoutLock{0};
std::atomic<int> g_interpreterWork{0};

namespace {

constexpr DWORD kWatchMs = 5;               // CPython's own switch interval
constexpr double kAskAgainSeconds = 20e-6;  // the lock owner's request, repeated while it waits
constexpr double kSpinSeconds = 20e-3;      // for so long; then once a millisecond

double Now() {
    static const double period = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return 1.0 / static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) * period;
}

// The runtime's lock of the lists of interpreters and their thread states:
// while it is held, no listed interpreter or state is freed.
// The runtime holds it for long stretches while it makes or ends an
// interpreter; a request for the lock's owner only tries it.
class ListsLock {
public:
    explicit ListsLock(int wait = WAIT_LOCK)
        : held_(PyThread_acquire_lock(_PyRuntime.interpreters.mutex, wait) == PY_LOCK_ACQUIRED) {}
    ~ListsLock() {
        if (held_) PyThread_release_lock(_PyRuntime.interpreters.mutex);
    }
    ListsLock(const ListsLock&) = delete;
    ListsLock& operator=(const ListsLock&) = delete;
    explicit operator bool() const { return held_; }

private:
    bool held_;
};

// [under ListsLock]
bool IsListed(PyThreadState* state) {
    for (PyInterpreterState* interp = _PyRuntime.interpreters.head; interp; interp = interp->next)
        for (PyThreadState* listed = interp->threads.head; listed; listed = listed->next)
            if (listed == state) return true;
    return false;
}

PyThreadState* GilHolder() {
    return reinterpret_cast<PyThreadState*>(_Py_atomic_load_relaxed(&_PyRuntime.gilstate.tstate_current));
}

// What a waiter of that interpreter does after a switch interval.
void AskToDrop(PyInterpreterState* interpreter) {
    _ceval_state& ceval = interpreter->ceval;
    _Py_atomic_store_relaxed(&ceval.gil_drop_request, 1);
    _Py_atomic_store_relaxed(&ceval.eval_breaker, 1);
}

// The process lock's owner while it waits for the GIL, and the interpreters
// asked to drop the GIL for it.
std::mutex g_firstMutex;
PyThreadState* g_first = nullptr;                  // under g_firstMutex
std::vector<PyInterpreterState*> g_askedForFirst;  // under g_firstMutex

// [under g_firstMutex] Gives up at once when the runtime holds its lists:
// the watchdog asks again.
void AskHolderForFirst() {
    ListsLock lists(NOWAIT_LOCK);
    if (!lists) return;
    PyThreadState* holder = GilHolder();
    if (!holder || holder == g_first || !IsListed(holder)) return;
    AskToDrop(holder->interp);
    if (std::find(g_askedForFirst.begin(), g_askedForFirst.end(), holder->interp) == g_askedForFirst.end())
        g_askedForFirst.push_back(holder->interp);
}

// [GIL held] A request left standing once its waiter has the GIL would make
// the next thread that comes to that interpreter without waiting (a nested
// entry) drop the GIL and wait for a taker that may never come. So it is
// withdrawn, and the eval breaker recomputed as CPython does (less its test
// of which thread may handle a signal: at worst one needless look). The
// interpreters asked are alive: one that ends is forgotten first.
void WithdrawRequests(const std::vector<PyInterpreterState*>& asked) {
    for (PyInterpreterState* interpreter : asked) {
        _ceval_state& ceval = interpreter->ceval;
        _Py_atomic_store_relaxed(&ceval.gil_drop_request, 0);
        _Py_atomic_store_relaxed(&ceval.eval_breaker, _Py_atomic_load_relaxed(&_PyRuntime.ceval.signals_pending) |
                                                          _Py_atomic_load_relaxed(&ceval.pending.calls_to_do) |
                                                          ceval.pending.async_exc);
    }
}

std::mutex g_watchedMutex;
std::vector<PyThreadState*> g_watched;  // under g_watchedMutex

// A thread waiting for the GIL asks its own interpreter to drop it after one
// switch interval.
bool OtherInterpreterWaits(PyInterpreterState* holder) {
    ListsLock lists;
    bool waits = false;
    for (PyInterpreterState* interp = _PyRuntime.interpreters.head; interp && !waits; interp = interp->next)
        waits = interp != holder && _Py_atomic_load_relaxed(&interp->ceval.gil_drop_request);
    return waits;
}

// A script thread that has held the GIL since the last look while a thread
// of another interpreter waits is asked to drop it.
void AskScriptThreadForOthers(unsigned long& lastSwitch) {
    _gil_runtime_state& gil = _PyRuntime.ceval.gil;
    const unsigned long switches = gil.switch_number;
    if (_Py_atomic_load_relaxed(&gil.locked) && switches == lastSwitch) {
        std::lock_guard<std::mutex> lock(g_watchedMutex);
        PyThreadState* holder = GilHolder();
        if (std::find(g_watched.begin(), g_watched.end(), holder) != g_watched.end() &&
            OtherInterpreterWaits(holder->interp))
            AskToDrop(holder->interp);
    }
    lastSwitch = switches;
}

// Repeats the request for the lock's owner while it waits: the holder asked
// first may have handed the GIL to another waiter, or moved to another
// interpreter before it looked.
void AskForFirstWhileItWaits() {
    const double start = Now();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(g_firstMutex);
            if (!g_first) return;
            AskHolderForFirst();
        }
        if (Now() - start < kSpinSeconds) {
            const double next = Now() + kAskAgainSeconds;
            while (Now() < next) SwitchToThread();
        } else {
            Sleep(1);
        }
    }
}

// Wakes the watchdog when the lock's owner begins to wait: a condition of the
// C++ library, whose wake-up takes no trip through the Win32 server.
std::condition_variable g_firstWaits;

// [watchdog thread] Never ends; it uses no Python API, only the runtime's records.
DWORD WINAPI Watch(void*) {
    unsigned long lastSwitch = 0;
    DWORD lastLook = GetTickCount();
    for (;;) {
        if (g_interpreterWork.load(std::memory_order_acquire) > 0) {
            // While an interpreter is made or ended the lock's owner waits
            // often; a condition's wake-up would come too late, so the
            // watchdog stays awake for the few milliseconds this lasts.
            const double next = Now() + kAskAgainSeconds;
            while (Now() < next && !g_first) SwitchToThread();
        } else {
            std::unique_lock<std::mutex> lock(g_firstMutex);
            g_firstWaits.wait_for(lock, std::chrono::milliseconds(kWatchMs), [] { return g_first != nullptr; });
        }
        AskForFirstWhileItWaits();
        if (GetTickCount() - lastLook >= kWatchMs) {
            lastLook = GetTickCount();
            AskScriptThreadForOthers(lastSwitch);
        }
    }
}

void StartWatchdog() {
    static const bool started = [] {
        HANDLE watchdog = CreateThread(nullptr, 64 << 10, &Watch, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (!watchdog) return false;
        CloseHandle(watchdog);
        return true;
    }();
    (void)started;
}

// [the lock's owner, waiting for the GIL] Spins while the GIL is held,
// asking its holder again and again. Asleep in CPython's wait, the owner
// would be woken by each release only after the holder, back from a short
// system call, had often taken the GIL again.
void SpinWhileHeld() {
    const double until = Now() + kSpinSeconds;
    double nextAsk = Now() + kAskAgainSeconds;
    while (_Py_atomic_load_relaxed(&_PyRuntime.ceval.gil.locked) && Now() < until) {
        YieldProcessor();
        if (Now() >= nextAsk) {
            std::lock_guard<std::mutex> lock(g_firstMutex);
            AskHolderForFirst();
            nextAsk = Now() + kAskAgainSeconds;
        }
    }
}

}  // namespace

void TakeGil(_ts* state, bool first) {
    // Without a thread that may hold the GIL without the lock, the lock's
    // owner finds it free. With one, a GIL seen free may be taken by it the
    // next moment (a thread woken by the last release), so the watchdog is
    // told every time.
    if (!first || GilFreeForLockOwner()) {
        PyEval_RestoreThread(state);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_firstMutex);
        g_first = state;
        AskHolderForFirst();
    }
    g_firstWaits.notify_one();
    SpinWhileHeld();
    PyEval_RestoreThread(state);
    std::vector<PyInterpreterState*> asked;
    {
        std::lock_guard<std::mutex> lock(g_firstMutex);
        g_first = nullptr;
        asked.swap(g_askedForFirst);
    }
    WithdrawRequests(asked);
}

void ForgetInterpreter(PyInterpreterState* ended) {
    std::lock_guard<std::mutex> lock(g_firstMutex);
    g_askedForFirst.erase(std::remove(g_askedForFirst.begin(), g_askedForFirst.end(), ended), g_askedForFirst.end());
}

UserWithoutLock::UserWithoutLock(Work work) : interpreterWork_(work == Work::kInterpreter) {
    StartWatchdog();
    g_usersWithoutLock.fetch_add(1, std::memory_order_acq_rel);
    if (interpreterWork_) g_interpreterWork.fetch_add(1, std::memory_order_acq_rel);
}

UserWithoutLock::~UserWithoutLock() {
    if (interpreterWork_) g_interpreterWork.fetch_sub(1, std::memory_order_acq_rel);
    g_usersWithoutLock.fetch_sub(1, std::memory_order_acq_rel);
}

void WatchScriptThread(_ts* state) {
    std::lock_guard<std::mutex> lock(g_watchedMutex);
    g_watched.push_back(state);
}

void UnwatchScriptThread(_ts* state) {
    std::lock_guard<std::mutex> lock(g_watchedMutex);
    g_watched.erase(std::remove(g_watched.begin(), g_watched.end(), state), g_watched.end());
}

}  // namespace Garvish
