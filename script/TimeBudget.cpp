#include "script/TimeBudget.h"

#include "host/Guards.h"
#include "host/HostEdge.h"
#include "script/Generation.h"
#include "script/ScriptMachine.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace Tamsic {

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// How often the watchdog looks while calls are made: a call is stopped at
// most this much after the end of its budget (and the few milliseconds it
// takes to get its interpreter's GIL).
constexpr Ms kLookEvery{5};
// Looks without a call made, after which the watchdog sleeps until the next one.
constexpr int kQuietLooks = 200;

// One record of the pool, with the watchdog's own notes on it.
struct PooledRecord {
    CallRecord record;
    bool inUse = false;
    uint32_t lastSeq = 0;  // as seen at the last look, and when first seen so
    Clock::time_point firstSeen;
    uint32_t stoppedSeq = 0;  // the call stopped last, and how often
    unsigned stops = 0;
};

struct Watch {
    std::mutex mutex;
    std::condition_variable wake;
    bool woken = false;
    std::vector<std::unique_ptr<PooledRecord>> records;  // never shrinks: threads point into it
    int machines = 0;
    // Changes when the watchdog is to end or a new one starts.
    unsigned epoch = 0;
    HANDLE thread = nullptr;

    // [under the mutex] Whether a call's start is to wake the watchdog.
    void MarkAsleep(bool asleep) {
        for (const auto& pooled : records) pooled->record.watchdogAsleep.store(asleep, std::memory_order_relaxed);
    }
};

// Never destroyed: records live as long as threads may point at them.
Watch& TheWatch() {
    static Watch* watch = new Watch;
    return *watch;
}

// Gives the thread's record back to the pool when the thread ends.
struct RecordReturn {
    PooledRecord* pooled = nullptr;
    ~RecordReturn() {
        if (!pooled) return;
        std::lock_guard<std::mutex> lock(TheWatch().mutex);
        pooled->inUse = false;
    }
};
thread_local RecordReturn t_recordReturn;

// A record's call number, and whether that call runs (its machine read with it).
struct RecordedCall {
    uint32_t seq;
    ScriptMachine* machine;
};

bool ReadRunning(const CallRecord& record, RecordedCall& call) {
    call.seq = record.seq.load(std::memory_order_acquire);
    if (!(call.seq & 1)) return false;
    call.machine = record.machine.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    return record.seq.load(std::memory_order_relaxed) == call.seq;
}

struct DueStop {
    PooledRecord* pooled = nullptr;
    uint32_t seq = 0;
    std::shared_ptr<Generation> generation;
    unsigned budget = 0;
};

// What one look at the records found.
struct Look {
    DueStop due;
    bool active = false;  // a call was made since the last look, or one with a budget runs
    Ms wait = kLookEvery;
};

// [watchdog, under the mutex]
Look LookAtRecords(Watch& watch) {
    Look look;
    for (const auto& pooled : watch.records) {
        RecordedCall call;
        const bool runs = ReadRunning(pooled->record, call);
        if (call.seq != pooled->lastSeq) {
            look.active = true;
            pooled->lastSeq = call.seq;
            // The call started before this moment: timed from here, it is never stopped early.
            pooled->firstSeen = Clock::now();
        }
        if (!runs) continue;
        // The call runs, so its machine lives: a machine's destruction starts
        // by taking the mutex held here.
        std::shared_ptr<Generation> generation = call.machine->RunningGeneration();
        const unsigned budget = generation ? generation->budget.Ms() : 0;
        if (!budget) continue;
        look.active = true;
        const unsigned stops = pooled->stoppedSeq == call.seq ? pooled->stops : 0;
        const Ms left = Ms(static_cast<double>(budget) * (stops + 1)) - (Clock::now() - pooled->firstSeen);
        if (left <= Ms::zero()) {
            look.due = {pooled.get(), call.seq, std::move(generation), budget};
            return look;
        }
        look.wait = std::min(look.wait, left);
    }
    return look;
}

// [watchdog, no lock held] KeyboardInterrupt in the audio thread, if the call
// still runs once this thread holds its interpreter's GIL (which the call
// gives up every few milliseconds while it runs Python code).
bool Raise(const DueStop& stop) {
    Generation& generation = *stop.generation;
    std::lock_guard<std::mutex> ending(generation.ending);
    if (generation.ended) return false;
    _ts* own = Garvish::AttachScriptThread(generation.interpreter);
    if (!own) return false;
    CallRecord& record = stop.pooled->record;
    const bool running = record.seq.load(std::memory_order_acquire) == stop.seq;
    if (running) {
        record.stoppedAt.store(stop.budget, std::memory_order_relaxed);
        PyThreadState_SetAsyncExc(record.ident.load(std::memory_order_relaxed), PyExc_KeyboardInterrupt);
    }
    Garvish::DetachScriptThread(own);
    return running;
}

// [watchdog] Looks at the records every few milliseconds while calls are
// made, sooner when a budget ends sooner, and sleeps while none is made.
// Stops a call past its budget, and again after each further budget while
// it goes on.
DWORD Watchdog(void* epochValue) {
    const unsigned epoch = static_cast<unsigned>(reinterpret_cast<uintptr_t>(epochValue));
    Watch& watch = TheWatch();
    std::unique_lock<std::mutex> lock(watch.mutex);
    int quiet = 0;
    while (watch.epoch == epoch) {
        Look look = LookAtRecords(watch);
        if (look.due.generation) {
            lock.unlock();
            const bool raised = Raise(look.due);
            look.due.generation.reset();
            lock.lock();
            if (raised) {
                PooledRecord& pooled = *look.due.pooled;
                pooled.stops = pooled.stoppedSeq == look.due.seq ? pooled.stops + 1 : 1;
                pooled.stoppedSeq = look.due.seq;
            }
            continue;
        }
        if (look.active) {
            if (quiet >= kQuietLooks) watch.MarkAsleep(false);
            quiet = 0;
        } else if (++quiet == kQuietLooks) {
            // One more look follows: a call that started as the flags were
            // set shows in its record by then.
            watch.MarkAsleep(true);
        } else if (quiet > kQuietLooks) {
            watch.wake.wait(lock, [&] { return watch.woken || watch.epoch != epoch; });
            watch.woken = false;
            watch.MarkAsleep(false);
            quiet = 0;
            continue;
        }
        watch.wake.wait_for(lock, look.wait, [&] { return watch.woken || watch.epoch != epoch; });
        watch.woken = false;
    }
    return 0;
}

DWORD WINAPI RunWatchdog(void* epochValue) {
    return AtHostEdge("time budget watchdog", DWORD{1}, [epochValue] { return Watchdog(epochValue); });
}

}  // namespace

void TimeBudget::Set(unsigned ms) {
    ms_.store(ms, std::memory_order_relaxed);
    WakeWatchdog();
}

void WakeWatchdog() {
    Watch& watch = TheWatch();
    std::lock_guard<std::mutex> lock(watch.mutex);
    watch.MarkAsleep(false);
    watch.woken = true;
    watch.wake.notify_all();
}

void AdoptCallRecord() {
    Watch& watch = TheWatch();
    {
        std::lock_guard<std::mutex> lock(watch.mutex);
        auto free = std::find_if(watch.records.begin(), watch.records.end(),
                                 [](const std::unique_ptr<PooledRecord>& pooled) { return !pooled->inUse; });
        if (free == watch.records.end()) free = watch.records.insert(free, std::make_unique<PooledRecord>());
        PooledRecord& pooled = **free;
        pooled.inUse = true;
        pooled.record.ident.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
        t_recordReturn.pooled = &pooled;
        t_callRecord = &pooled.record;
    }
    WakeWatchdog();
}

void BudgetedCall::NameStop() {
    if (!record_) return;
    const unsigned budget = record_->stoppedAt.load(std::memory_order_relaxed);
    if (!budget || !PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return;
    PyObject* stop = PyErr_GetRaisedException();
    PyRef message(PyUnicode_FromFormat("%s ran longer than its %u ms budget on the audio thread",
                                       record_->what.load(std::memory_order_relaxed), budget));
    PyRef args(message ? PyTuple_Pack(1, message.get()) : nullptr);
    if (!args || PyObject_SetAttrString(stop, "args", args.get()) < 0) PyErr_Clear();
    PyErr_SetRaisedException(stop);
}

void BudgetedCall::ClearStop() {
    PyThreadState_SetAsyncExc(record_->ident.load(std::memory_order_relaxed), nullptr);
    record_->stoppedAt.store(0, std::memory_order_relaxed);
}

void JoinBudgetWatch() {
    Watch& watch = TheWatch();
    std::lock_guard<std::mutex> lock(watch.mutex);
    if (watch.machines++) return;
    ++watch.epoch;
    watch.thread = CreateThread(nullptr, 0, &RunWatchdog, reinterpret_cast<void*>(uintptr_t{watch.epoch}), 0, nullptr);
    if (!watch.thread) OutputDebugStringA("Vexor: the time budget's watchdog could not start\n");
}

void LeaveBudgetWatch() {
    Watch& watch = TheWatch();
    HANDLE ending = nullptr;
    {
        std::lock_guard<std::mutex> lock(watch.mutex);
        if (--watch.machines) return;
        ++watch.epoch;
        ending = std::exchange(watch.thread, nullptr);
        watch.wake.notify_all();
    }
    if (!ending) return;
    WaitForSingleObject(ending, INFINITE);
    CloseHandle(ending);
}

}  // namespace Tamsic
