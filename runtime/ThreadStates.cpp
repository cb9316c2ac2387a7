// The thread-state registry: each thread finds its state of an interpreter
// in a small cache of its own, then in the registry, and makes it there on
// first use; what remembers a state is kept until it can no longer be used.
#include "runtime/ThreadStates.h"

#include "host/HostEdge.h"
#include "runtime/Garvish.h"

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace Garvish {

namespace Registry {

PyInterpreterState* g_mainInterpreter = nullptr;
std::atomic<int> g_runtimeBusy{0};

}  // namespace Registry

namespace {

using namespace Registry;

// Thread states per interpreter. The mutex is held for no wait on a GIL or the lock.
std::mutex g_statesMutex;
// Never destroyed: a record's end closes a handle, which the process's exit must not see.
std::unordered_map<PyInterpreterState*, ThreadStates>& g_states =
    *new std::unordered_map<PyInterpreterState*, ThreadStates>;  // under g_statesMutex
// Counts interpreters ended: a thread's cached state of an older count may
// belong to an ended interpreter whose address a new one now has.
std::atomic<unsigned> g_endings{0};

// The runtime's own allocator of raw memory, which ours wraps.
PyMemAllocatorEx g_rawAllocator;

void FreeRaw(void* block) {
    if (block) g_rawAllocator.free(g_rawAllocator.ctx, block);
}

// This thread's entries: the state it has swapped in and whose GIL it holds
// (null outside), and its states found before, direct-mapped by interpreter
// so that an entry needs no lock and no map.
struct CachedState {
    PyInterpreterState* interpreter;
    PyThreadState* state;
    unsigned endings;
};
constexpr unsigned kCacheBits = 4;
// The runtime remembers, per OS thread, the thread state it attached last, and
// writes into that state when the thread next attaches another. Ending an
// interpreter frees the states other threads made for it, and no thread can
// make another one forget its last state. So a living thread's last state is
// kept from the allocator when its interpreter ends (`held`) and freed once
// the thread has attached another. A thread that leaves its entries rests on
// its state of the main interpreter, which never ends; a ticking thread, for
// which that would cost every tick, rests where it was.
}  // namespace

struct Registry::ThreadRecord {
    ThreadRecord() : handle(OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId())) {}
    ~ThreadRecord() {
        FreeRaw(held.exchange(nullptr));
        if (handle) CloseHandle(handle);
    }
    ThreadRecord(const ThreadRecord&) = delete;
    ThreadRecord& operator=(const ThreadRecord&) = delete;
    // The thread ended: nothing of the runtime remembers its states any more.
    bool Ended() const { return !handle || WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }

    const HANDLE handle;  // not its id, which a later thread may reuse
    std::atomic<PyThreadState*> lastAttached{nullptr};
    std::atomic<void*> held{nullptr};
    std::atomic<bool> forgotten{false};  // ended, and to leave the list
};

namespace {
// Records of threads that run; those of ended threads go when a thread makes its own.
std::vector<std::shared_ptr<ThreadRecord>>& g_threads =
    *new std::vector<std::shared_ptr<ThreadRecord>>;  // under g_statesMutex; never destroyed, as g_states

struct ThisThread {
    PyThreadState* current;
    ThreadRecord* record;
    bool ticking;  // rests where it was, not on the main interpreter
    CachedState cache[1u << kCacheBits];
};
thread_local ThisThread t_thread __attribute__((tls_model("initial-exec")));

// The records of ended threads forgotten. Their ends are asked (each a call
// into Wine's server), and their handles closed, outside the mutex: a thread
// that ends its state holds its GIL while it waits for the mutex.
void ForgetEndedThreads() {
    std::vector<std::shared_ptr<ThreadRecord>> known;
    {
        std::lock_guard<std::mutex> lock(g_statesMutex);
        known = g_threads;
    }
    for (const auto& record : known)
        if (record->Ended()) record->forgotten.store(true, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(g_statesMutex);
        g_threads.erase(std::remove_if(g_threads.begin(), g_threads.end(),
                                       [](const std::shared_ptr<ThreadRecord>& r) {
                                           return r->forgotten.load(std::memory_order_relaxed);
                                       }),
                        g_threads.end());
    }
}  // the ended records' handles are closed here, with the last references

ThreadRecord& RecordOf(ThisThread& self) {
    if (!self.record) {
        ForgetEndedThreads();
        auto record = std::make_shared<ThreadRecord>();
        std::lock_guard<std::mutex> lock(g_statesMutex);
        g_threads.push_back(record);
        self.record = record.get();
    }
    return *self.record;
}

// [under g_statesMutex] This thread's record, shared.
std::shared_ptr<ThreadRecord> SharedRecordOf(ThisThread& self) {
    ThreadRecord* mine = self.record;
    for (const auto& record : g_threads)
        if (record.get() == mine) return record;
    return nullptr;
}

// [this thread, just after it attached `state`] The runtime has forgotten
// the state it remembered before, so a block held for it can go.
inline void NoteAttached(ThisThread& self, PyThreadState* state) {
    ThreadRecord& record = RecordOf(self);
    record.lastAttached.store(state, std::memory_order_relaxed);
    if (record.held.load(std::memory_order_relaxed)) FreeRaw(record.held.exchange(nullptr));
}

// States about to be freed that a living thread's runtime memory points at:
// the block freed for each (the state's own, or its interpreter's, which
// holds the interpreter's first state) goes to the thread's record instead.
struct HoldWanted {
    void* state;
    void* interpreter;
    ThreadRecord* record;
};
std::mutex g_holdMutex;
std::vector<HoldWanted> g_holdWanted;  // under g_holdMutex
std::atomic<bool> g_holding{false};    // g_holdWanted is not empty

// [any thread, no GIL needed] True when the block was taken for a record.
bool HoldOnFree(void* block) {
    std::lock_guard<std::mutex> lock(g_holdMutex);
    for (auto wanted = g_holdWanted.begin(); wanted != g_holdWanted.end(); ++wanted) {
        if (block != wanted->state && block != wanted->interpreter) continue;
        FreeRaw(wanted->record->held.exchange(block));
        g_holdWanted.erase(wanted);
        g_holding.store(!g_holdWanted.empty());
        return true;
    }
    return false;
}

void* RawMalloc(void*, size_t size) { return g_rawAllocator.malloc(g_rawAllocator.ctx, size); }
void* RawCalloc(void*, size_t count, size_t size) { return g_rawAllocator.calloc(g_rawAllocator.ctx, count, size); }
void* RawRealloc(void*, void* block, size_t size) { return g_rawAllocator.realloc(g_rawAllocator.ctx, block, size); }
void RawFree(void*, void* block) {
    if (block && g_holding.load(std::memory_order_acquire) && HoldOnFree(block)) return;
    FreeRaw(block);
}

CachedState& CacheSlot(ThisThread& self, PyInterpreterState* interpreter) {
    const auto key = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(interpreter));
    return self.cache[(key * 2654435761u) >> (32 - kCacheBits)];
}

// [GIL of the state's interpreter, or none needed: a state just made] Lists a
// state of this thread.
void RegisterState(PyThreadState* state) {
    ThisThread& self = t_thread;
    RecordOf(self);
    std::lock_guard<std::mutex> lock(g_statesMutex);
    g_states[PyThreadState_GetInterpreter(state)].push_back(
        {GetCurrentThreadId(), PyThread_get_thread_ident(), state, SharedRecordOf(self)});
}

// The registry's state of this thread for the interpreter, or null.
PyThreadState* ListedState(PyInterpreterState* interpreter) {
    std::lock_guard<std::mutex> lock(g_statesMutex);
    auto it = g_states.find(interpreter);
    if (it == g_states.end()) return nullptr;
    const DWORD thisThread = GetCurrentThreadId();
    for (const KnownState& known : it->second)
        if (known.thread == thisThread) return known.state;
    return nullptr;
}

// A thread state is made by the thread that uses it: the runtime binds it to
// the thread that makes it.
PyThreadState* MakeState(PyInterpreterState* interpreter) {
    PyThreadState* made = PyThreadState_New(interpreter);
    if (made) RegisterState(made);
    return made;
}

// The slow path of StateForThisThread, out of line so that the cached path
// inlines: the registry's state of this thread, made on first use, then cached.
__attribute__((noinline)) PyThreadState* FindStateForThisThread(CachedState& cached, PyInterpreterState* interpreter,
                                                                unsigned endings) {
    PyThreadState* found = ListedState(interpreter);
    if (!found) found = MakeState(interpreter);
    if (found) cached = {interpreter, found, endings};
    return found;
}

inline PyThreadState* StateForThisThread(ThisThread& self, PyInterpreterState* interpreter) {
    CachedState& cached = CacheSlot(self, interpreter);
    const unsigned endings = g_endings.load(std::memory_order_acquire);
    if (cached.interpreter == interpreter && cached.endings == endings) return cached.state;
    return FindStateForThisThread(cached, interpreter, endings);
}

// Makes `state` current on this thread, taking its interpreter's GIL (and
// giving up the GIL of the state it replaces); returns the state to go back to.
PyThreadState* SwitchTo(ThisThread& self, PyThreadState* state) {
    PyThreadState* previous = self.current;
    if (previous == state) return previous;
    if (previous)
        PyThreadState_Swap(state);
    else
        PyEval_RestoreThread(state);
    self.current = state;
    NoteAttached(self, state);
    return previous;
}

// Attaches this thread's state of the main interpreter and leaves it at once.
void RestOnMainInterpreter(ThisThread& self, PyThreadState* from) {
    PyThreadState* anchor = StateForThisThread(self, g_mainInterpreter);
    if (!anchor || anchor == from) {
        if (from) PyEval_SaveThread();
        return;
    }
    if (from)
        PyThreadState_Swap(anchor);
    else
        PyEval_RestoreThread(anchor);
    NoteAttached(self, anchor);
    PyEval_SaveThread();
}

void SwitchBack(ThisThread& self, PyThreadState* previous) {
    if (self.current == previous) return;
    if (previous) {
        PyThreadState_Swap(previous);
        NoteAttached(self, previous);
    } else if (self.ticking) {
        PyEval_SaveThread();
    } else {
        RestOnMainInterpreter(self, self.current);
    }
    self.current = previous;
}

// [the ender] The states of these that a living thread other than this one
// attached last: their blocks are held when the runtime frees them.
void HoldRestingStates(const ThreadStates& states) {
    const DWORD thisThread = GetCurrentThreadId();
    std::lock_guard<std::mutex> lock(g_holdMutex);
    for (const KnownState& known : states) {
        if (known.thread == thisThread || !known.record || known.record->Ended()) continue;
        if (known.record->lastAttached.load(std::memory_order_acquire) != known.state) continue;
        g_holdWanted.push_back({known.state, PyThreadState_GetInterpreter(known.state), known.record.get()});
    }
    g_holding.store(!g_holdWanted.empty());
}

// [the ender] The holds asked for these states and not taken are dropped.
void DropUnusedHolds(const ThreadStates& states) {
    std::lock_guard<std::mutex> lock(g_holdMutex);
    g_holdWanted.erase(std::remove_if(g_holdWanted.begin(), g_holdWanted.end(),
                                      [&](const HoldWanted& wanted) {
                                          return std::any_of(states.begin(), states.end(), [&](const KnownState& k) {
                                              return k.state == wanted.state;
                                          });
                                      }),
                       g_holdWanted.end());
    g_holding.store(!g_holdWanted.empty());
}

}  // namespace

namespace Registry {

void AdoptRuntime(PyThreadState* initial) {
    PyMem_GetAllocator(PYMEM_DOMAIN_RAW, &g_rawAllocator);
    PyMemAllocatorEx held = {nullptr, RawMalloc, RawCalloc, RawRealloc, RawFree};
    PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &held);
    RegisterState(initial);
    g_mainInterpreter = PyThreadState_GetInterpreter(initial);
}

PyThreadState* OwnState(PyInterpreterState* interpreter) { return StateForThisThread(t_thread, interpreter); }

PyThreadState* SwitchTo(PyThreadState* state) { return Garvish::SwitchTo(t_thread, state); }

void SwitchBack(PyThreadState* previous) { Garvish::SwitchBack(t_thread, previous); }

void AdoptCreated(PyThreadState* created) {
    ThisThread& self = t_thread;
    RegisterState(created);
    self.current = created;
    CacheSlot(self, PyThreadState_GetInterpreter(created)) = {PyThreadState_GetInterpreter(created), created,
                                                              g_endings.load(std::memory_order_acquire)};
}

Ending::Ending(PyInterpreterState* target, PyThreadState* mine) {
    {
        std::lock_guard<std::mutex> lock(g_statesMutex);
        states_ = std::move(g_states[target]);
        g_states.erase(target);
    }
    g_endings.fetch_add(1, std::memory_order_release);
    HoldRestingStates(states_);
    for (const KnownState& known : states_) {
        if (known.state == mine) continue;
        PyThreadState_Clear(known.state);
        PyThreadState_Delete(known.state);
    }
}

void Ending::Ended(PyThreadState* previous) {
    DropUnusedHolds(states_);
    // No state is current now and no GIL held.
    ThisThread& self = t_thread;
    self.current = nullptr;
    RecordOf(self).lastAttached.store(nullptr, std::memory_order_relaxed);
    if (previous) {
        PyEval_RestoreThread(previous);
        self.current = previous;
        NoteAttached(self, previous);
    }
}

}  // namespace Registry

// A thread holds a GIL exactly while a state is attached to it, and each
// interpreter has a GIL of its own, so the attached state tells whose.
bool GilHeldHere(_ts* interpreter) {
    PyThreadState* current = PyThreadState_GetUnchecked();
    return current && interpreter && PyThreadState_GetInterpreter(current) == PyThreadState_GetInterpreter(interpreter);
}

bool AnyGilHeldHere() { return PyThreadState_GetUnchecked() != nullptr; }

_ts* EnterLocalInterpreter(_ts* interpreter) {
    ThisThread& self = t_thread;
    return SwitchTo(self, StateForThisThread(self, PyThreadState_GetInterpreter(interpreter)));
}

void LeaveLocalInterpreter(_ts* previous) { SwitchBack(t_thread, previous); }

_ts* PrepareThisThread(_ts* interpreter) {
    PyInterpreterState* target = PyThreadState_GetInterpreter(interpreter);
    ThisThread& self = t_thread;
    CachedState& cached = CacheSlot(self, target);
    const unsigned endings = g_endings.load(std::memory_order_acquire);
    if (cached.interpreter == target && cached.endings == endings) return cached.state;
    if (PyThreadState* listed = ListedState(target)) {
        cached = {target, listed, endings};
        return listed;
    }
    if (g_runtimeBusy.load() != 0) return nullptr;
    PyThreadState* made = MakeState(target);
    if (made) cached = {target, made, endings};
    return made;
}

_ts* EnterThisThreadsState(_ts* state) { return SwitchTo(t_thread, state); }

void ThisThreadTicks() {
    ThisThread& self = t_thread;
    if (self.ticking) return;
    self.ticking = true;
#ifdef __linux__
    // Linux lets a timed wait of an ordinary thread end up to 50 us late (its
    // timer slack), which would double a wait for the GIL of one switch
    // interval; a host's real-time audio thread has none.
    prctl(PR_SET_TIMERSLACK, 1UL);
#endif
}

_ts* AttachScriptThread(_ts* interpreter) {
    PyThreadState* state = PyThreadState_New(PyThreadState_GetInterpreter(interpreter));
    if (!state) return nullptr;
    // Listed before its GIL: a new thread's record takes calls into Wine's
    // server, for which the interpreter's other threads, its tick among them,
    // would wait.
    RegisterState(state);
    PyEval_RestoreThread(state);
    t_thread.current = state;
    return state;
}

void DetachScriptThread(_ts* state) {
    {
        std::lock_guard<std::mutex> lock(g_statesMutex);
        auto it = g_states.find(PyThreadState_GetInterpreter(state));
        if (it != g_states.end())
            for (auto known = it->second.begin(); known != it->second.end(); ++known)
                if (known->state == state) {
                    it->second.erase(known);
                    break;
                }
    }
    PyThreadState_Clear(state);
    PyThreadState_DeleteCurrent();
    t_thread.current = nullptr;
}

int RaiseInRunningThreads(_ts* interpreter, PyObject* exception, unsigned long onlyIdent) {
    if (!Tamsic::Holds(GilHeldHere(interpreter), "RaiseInRunningThreads inside an entry of its interpreter")) return 0;
    PyInterpreterState* target = PyThreadState_GetInterpreter(interpreter);
    std::vector<KnownState> states;
    {
        std::lock_guard<std::mutex> lock(g_statesMutex);
        auto it = g_states.find(target);
        if (it != g_states.end()) states = it->second;
    }
    int raised = 0;
    const DWORD thisThread = GetCurrentThreadId();
    for (const KnownState& known : states) {
        if (known.thread == thisThread || (onlyIdent && known.ident != onlyIdent)) continue;
        PyFrameObject* frame = PyThreadState_GetFrame(known.state);
        if (!frame) continue;  // in this interpreter, but running no Python code
        Py_DECREF(frame);
        raised += PyThreadState_SetAsyncExc(known.ident, exception);
    }
    return raised;
}

}  // namespace Garvish
