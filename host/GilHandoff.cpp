#include "host/GilHandoff.h"

#include "host/RuntimeState.h"

#include <windows.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace Garvish {

std::atomic<int> g_usersWithoutLock{0};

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
bool g_firstSleeps = false;                        // under g_firstMutex: in CPython's wait
std::vector<PyInterpreterState*> g_askedForFirst;  // under g_firstMutex

// [under g_firstMutex] Gives up at once when the runtime holds its lists:
// the next ask comes a moment later.
void AskHolderForFirst() {
    ListsLock lists(NOWAIT_LOCK);
    if (!lists) return;
    PyThreadState* holder = GilHolder();
    if (!holder || holder == g_first || !IsListed(holder)) return;
    AskToDrop(holder->interp);
    if (std::find(g_askedForFirst.begin(), g_askedForFirst.end(), holder->interp) == g_askedForFirst.end())
        g_askedForFirst.push_back(holder->interp);
}

// [GIL held] The eval breaker as CPython computes it, less its test of which
// thread may handle a signal or a pending call: at worst one needless look.
void RecomputeEvalBreaker(_ceval_state& ceval) {
    _Py_atomic_store_relaxed(&ceval.eval_breaker, _Py_atomic_load_relaxed(&_PyRuntime.ceval.signals_pending) |
                                                      _Py_atomic_load_relaxed(&ceval.pending.calls_to_do) |
                                                      ceval.pending.async_exc);
}

// [GIL held] A request left standing once its waiter has the GIL would make
// the next thread that comes to that interpreter without waiting (a nested
// entry) drop the GIL and wait for a taker that may never come. So it is
// withdrawn, and the eval breaker recomputed. The interpreters asked are
// alive: one that ends is forgotten first.
void WithdrawRequests(const std::vector<PyInterpreterState*>& asked) {
    for (PyInterpreterState* interpreter : asked) {
        _Py_atomic_store_relaxed(&interpreter->ceval.gil_drop_request, 0);
        RecomputeEvalBreaker(interpreter->ceval);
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

// Repeats the request for the lock's owner once a millisecond while it waits
// in CPython's own wait, where it cannot ask.
void AskForFirstWhileItSleeps() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(g_firstMutex);
            if (!g_firstSleeps) return;
            AskHolderForFirst();
        }
        Sleep(1);
    }
}

// Wakes the watchdog when the lock's owner goes to CPython's own wait: a
// condition of the C++ library, whose wake-up takes no trip through the
// Win32 server.
std::condition_variable g_firstWaits;

// [watchdog thread] Never ends; it uses no Python API, only the runtime's records.
DWORD WINAPI Watch(void*) {
    unsigned long lastSwitch = 0;
    DWORD lastLook = GetTickCount();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(g_firstMutex);
            g_firstWaits.wait_for(lock, std::chrono::milliseconds(kWatchMs), [] { return g_firstSleeps; });
        }
        AskForFirstWhileItSleeps();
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

// [the lock's owner, GIL not held] Takes the GIL for `state` if no thread
// holds it, as CPython 3.11's own taking does once it finds the GIL free,
// and never waits: CPython offers no such try. Its own wait would let a thread
// woken by the last release, or back from a short system call, take the GIL
// first and keep it until someone asks.
__attribute__((cold)) bool TryTakeGil(PyThreadState* state) {
    _gil_runtime_state& gil = _PyRuntime.ceval.gil;
    if (_Py_atomic_load_relaxed(&gil.locked)) return false;
    pthread_mutex_lock(&gil.mutex);
    if (_Py_atomic_load_relaxed(&gil.locked)) {
        pthread_mutex_unlock(&gil.mutex);
        return false;
    }
    // The switch mutex guards the last holder, which a thread that dropped
    // the GIL on request waits to see change.
    pthread_mutex_lock(&gil.switch_mutex);
    _Py_atomic_store_relaxed(&gil.locked, 1);
    if (reinterpret_cast<uintptr_t>(state) != _Py_atomic_load_relaxed(&gil.last_holder)) {
        _Py_atomic_store_relaxed(&gil.last_holder, reinterpret_cast<uintptr_t>(state));
        ++gil.switch_number;
    }
    pthread_cond_signal(&gil.switch_cond);
    pthread_mutex_unlock(&gil.switch_mutex);
    _ceval_state& ceval = state->interp->ceval;
    _Py_atomic_store_relaxed(&ceval.gil_drop_request, 0);
    RecomputeEvalBreaker(ceval);
    if (state->async_exc) {
        ceval.pending.async_exc = 1;
        _Py_atomic_store_relaxed(&ceval.eval_breaker, 1);
    }
    pthread_mutex_unlock(&gil.mutex);
    PyThreadState_Swap(state);
    return true;
}

// [the lock's owner, waiting for the GIL] Spins until it has taken the GIL,
// asking its holder again and again, for up to kSpinSeconds. Both are cold:
// only a contended entry comes here, and out of the hot text they leave the
// dispatch's code where it was.
__attribute__((cold)) bool SpinUntilTaken(PyThreadState* state) {
    const double until = Now() + kSpinSeconds;
    double nextAsk = Now() + kAskAgainSeconds;
    while (!TryTakeGil(state)) {
        const double now = Now();
        if (now >= until) return false;
        if (now >= nextAsk) {
            std::lock_guard<std::mutex> lock(g_firstMutex);
            AskHolderForFirst();
            nextAsk = now + kAskAgainSeconds;
        }
        SwitchToThread();
    }
    return true;
}

}  // namespace

void TakeGil(_ts* state, bool first) {
    // Without a thread that may hold the GIL without the lock, the lock's
    // owner finds it free. With one, a GIL seen free may be taken by it the
    // next moment (a thread woken by the last release), so the owner takes
    // it only through its own spin, asking whoever holds it.
    if (!first || GilFreeForLockOwner()) {
        PyEval_RestoreThread(state);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_firstMutex);
        g_first = state;
        AskHolderForFirst();
    }
    if (!SpinUntilTaken(state)) {
        {
            std::lock_guard<std::mutex> lock(g_firstMutex);
            g_firstSleeps = true;
        }
        g_firstWaits.notify_one();
        PyEval_RestoreThread(state);
    }
    std::vector<PyInterpreterState*> asked;
    {
        std::lock_guard<std::mutex> lock(g_firstMutex);
        g_first = nullptr;
        g_firstSleeps = false;
        asked.swap(g_askedForFirst);
    }
    WithdrawRequests(asked);
}

void ForgetInterpreter(PyInterpreterState* ended) {
    std::lock_guard<std::mutex> lock(g_firstMutex);
    g_askedForFirst.erase(std::remove(g_askedForFirst.begin(), g_askedForFirst.end(), ended), g_askedForFirst.end());
}

UserWithoutLock::UserWithoutLock() {
    StartWatchdog();
    g_usersWithoutLock.fetch_add(1, std::memory_order_acq_rel);
}

UserWithoutLock::~UserWithoutLock() { g_usersWithoutLock.fetch_sub(1, std::memory_order_acq_rel); }

void WatchScriptThread(_ts* state) {
    std::lock_guard<std::mutex> lock(g_watchedMutex);
    g_watched.push_back(state);
}

void UnwatchScriptThread(_ts* state) {
    std::lock_guard<std::mutex> lock(g_watchedMutex);
    g_watched.erase(std::remove(g_watched.begin(), g_watched.end(), state), g_watched.end());
}

}  // namespace Garvish
