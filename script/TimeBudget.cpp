#include "script/TimeBudget.h"

#include "host/HostEdge.h"
#include "runtime/Guards.h"
#include "runtime/ThreadStack.h"
#include "script/Generation.h"
#include "script/ScriptMachine.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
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
// A stop that the call took and went on from is raised again this soon.
constexpr DWORD kRaiseAgainMs = 10;
// A stop not taken this long after it was raised, or a GIL not had this long
// to raise it: the call is in C, where no stop reaches it.
constexpr DWORD kStuckAfterMs = 200;
// Ctrl+C stops a handler only once it has been running this long.
constexpr Ms kLongCall{100};

// One record of the pool, with the watchdog's own notes on it.
struct PooledRecord {
    CallRecord record;
    bool inUse = false;
    uint32_t lastSeq = 0;  // as seen at the last look, and when first seen so
    Clock::time_point firstSeen;
    uint32_t stopperSeq = 0;  // the call a stopper was started for
    bool stuckSaid = false;   // for that call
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

// GetTickCount, never 0 (which the records read as "none").
uint32_t TickMs() { return std::max<uint32_t>(GetTickCount(), 1); }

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

// A call to stop, for a thread of its own; it holds the call's generation.
struct StopJob {
    PooledRecord* pooled = nullptr;
    uint32_t seq = 0;
    std::shared_ptr<Generation> generation;
    unsigned budget = 0;  // 0: Ctrl+C, raised once as a plain KeyboardInterrupt
    Ms after{0};          // how long to wait before that
};

// What one look at the records found.
struct Look {
    StopJob due;
    bool active = false;  // a call was made since the last look, or one with a budget runs
    Ms wait = kLookEvery;
};

// [watchdog, under the mutex] The machine of a stopped call that has been
// in C for a while is told, once, and its calls skip meanwhile.
void NoteStuck(PooledRecord& pooled, const RecordedCall& call, unsigned budget) {
    if (pooled.stuckSaid) return;
    const CallRecord& record = pooled.record;
    const uint32_t now = GetTickCount();
    const uint32_t waitingSince = record.gilWaitSinceMs.load(std::memory_order_relaxed);
    const uint32_t raisedAt = record.raisedAtMs.load(std::memory_order_relaxed);
    const bool untaken =
        record.stopsRaised.load(std::memory_order_relaxed) > record.stopsTaken.load(std::memory_order_relaxed);
    if (!(waitingSince && now - waitingSince >= kStuckAfterMs) &&
        !(untaken && raisedAt && now - raisedAt >= kStuckAfterMs))
        return;
    pooled.stuckSaid = true;
    call.machine->stuckCall.Mark(pooled.record, call.seq);
    char text[400];
    std::snprintf(text, sizeof text,
                  "%s is past its %u ms budget inside a call into C, which no stop reaches: the host's thread "
                  "waits until that call returns. Until then this machine's calls from other threads are "
                  "skipped.\n",
                  record.what.load(std::memory_order_relaxed), budget);
    call.machine->AddText(text);
}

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
        if (pooled->stopperSeq == call.seq) {
            // Its stopper raises until it returns; it is only watched for being stuck.
            look.active = true;
            NoteStuck(*pooled, call, budget ? budget : pooled->record.stoppedAt.load(std::memory_order_relaxed));
            continue;
        }
        if (!budget) continue;
        look.active = true;
        const Ms left = Ms(static_cast<double>(budget)) - (Clock::now() - pooled->firstSeen);
        if (left <= Ms::zero()) {
            pooled->record.overdueBudget.store(budget, std::memory_order_relaxed);
            pooled->record.overdueSeq.store(call.seq, std::memory_order_release);
            pooled->stopperSeq = call.seq;
            pooled->stuckSaid = false;
            look.due = {pooled.get(), call.seq, std::move(generation), budget, Ms(0)};
            return look;
        }
        look.wait = std::min(look.wait, left);
    }
    return look;
}

// The exception the budget raises: a KeyboardInterrupt that notes, as it
// is made in the call it stops, that the stop was taken.
int InitStop(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto init = reinterpret_cast<initproc>(
        PyType_GetSlot(reinterpret_cast<PyTypeObject*>(PyExc_KeyboardInterrupt), Py_tp_init));
    if (init && init(self, args, kwargs) < 0) return -1;
    if (CallRecord* record = t_callRecord) {
        const uint32_t taken = record->stopsTaken.load(std::memory_order_relaxed);
        if (taken < record->stopsRaised.load(std::memory_order_relaxed))
            record->stopsTaken.store(taken + 1, std::memory_order_relaxed);
    }
    return 0;
}

PyType_Slot g_stopSlots[] = {{Py_tp_init, reinterpret_cast<void*>(&InitStop)}, {0, nullptr}};
// Shown as the KeyboardInterrupt it is; immutable, so that no script undoes its note.
PyType_Spec g_stopSpec = {"builtins.KeyboardInterrupt", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                          g_stopSlots};
constexpr char kStopKey[] = "vexor.budget-stop";

// Inside an entry: this interpreter's stop type (borrowed), made at its first
// stop and kept in the interpreter's own dictionary, out of a script's reach.
// A plain KeyboardInterrupt if it cannot be made.
PyObject* StopType() {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    PyObject* type = dict ? PyDict_GetItemString(dict, kStopKey) : nullptr;  // borrowed
    if (type) return type;
    PyRef made(dict ? PyType_FromSpecWithBases(&g_stopSpec, PyExc_KeyboardInterrupt) : nullptr);
    if (!made || PyDict_SetItemString(dict, kStopKey, made.get()) < 0) {
        PyErr_Clear();
        return PyExc_KeyboardInterrupt;
    }
    return made.get();  // the dictionary holds it
}

// [stopper, attached] The call still runs: true. Raises the budget's stop
// unless one is on its way.
bool RaiseIfRunning(const StopJob& job) {
    CallRecord& record = job.pooled->record;
    if (record.seq.load(std::memory_order_acquire) != job.seq) return false;
    if (!job.budget) {
        // Ctrl+C: once, and only into Python code that runs.
        Garvish::RaiseInRunningThreads(job.generation->interpreter, PyExc_KeyboardInterrupt,
                                       record.ident.load(std::memory_order_relaxed));
        return false;
    }
    const uint32_t raised = record.stopsRaised.load(std::memory_order_relaxed);
    if (raised != record.stopsTaken.load(std::memory_order_relaxed)) return true;
    PyObject* stop = StopType();
    record.stoppedAt.store(job.budget, std::memory_order_relaxed);
    record.raisedAtMs.store(TickMs(), std::memory_order_relaxed);
    record.stopsRaised.store(raised + 1, std::memory_order_relaxed);
    PyThreadState_SetAsyncExc(record.ident.load(std::memory_order_relaxed), stop);
    return true;
}

// [a thread of its own] Raises the stop in the call, and again whenever the
// call took it and went on, until the call returns. While the call keeps the
// GIL in C this thread waits for it, which the watchdog sees.
DWORD Stopper(std::unique_ptr<StopJob> job) {
    if (job->after > Ms::zero()) Sleep(static_cast<DWORD>(job->after.count()));
    CallRecord& record = job->pooled->record;
    Generation& generation = *job->generation;
    {
        std::lock_guard<std::mutex> ending(generation.ending);
        if (generation.ended) return 0;
        record.gilWaitSinceMs.store(TickMs(), std::memory_order_relaxed);
        _ts* own = Garvish::AttachScriptThread(generation.interpreter);
        record.gilWaitSinceMs.store(0, std::memory_order_relaxed);
        if (!own) return 1;
        while (RaiseIfRunning(*job)) {
            PyThreadState* state = PyEval_SaveThread();
            Sleep(kRaiseAgainMs);
            record.gilWaitSinceMs.store(TickMs(), std::memory_order_relaxed);
            PyEval_RestoreThread(state);
            record.gilWaitSinceMs.store(0, std::memory_order_relaxed);
        }
        Garvish::DetachScriptThread(own);
    }
    return 0;
}

DWORD WINAPI RunStopper(void* raw) {
    std::unique_ptr<StopJob> job(static_cast<StopJob*>(raw));
    return AtHostEdge("time budget stopper", DWORD{1}, [&] { return Stopper(std::move(job)); });
}

// [no lock held] The job on a stopper thread of its own; false if none could start.
bool StartStopper(StopJob job) {
    auto* handed = new StopJob(std::move(job));
    HANDLE thread = CreateThread(nullptr, 0, &RunStopper, handed, 0, nullptr);
    if (!thread) {
        delete handed;
        return false;
    }
    CloseHandle(thread);
    return true;
}

// [watchdog] Looks at the records every few milliseconds while calls are
// made, sooner when a budget ends sooner, and sleeps while none is made.
// Starts a stopper for a call past its budget.
DWORD Watchdog(void* epochValue) {
    const unsigned epoch = static_cast<unsigned>(reinterpret_cast<uintptr_t>(epochValue));
    Watch& watch = TheWatch();
    std::unique_lock<std::mutex> lock(watch.mutex);
    int quiet = 0;
    while (watch.epoch == epoch) {
        Look look = LookAtRecords(watch);
        if (look.due.generation) {
            PooledRecord* pooled = look.due.pooled;
            lock.unlock();
            const bool started = StartStopper(std::move(look.due));
            lock.lock();
            if (!started) pooled->stopperSeq = 0;  // tried again at the next look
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
    ReleaseUnusedStack();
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

void AdoptCallRecord(const char* where) {
    Watch& watch = TheWatch();
    {
        std::lock_guard<std::mutex> lock(watch.mutex);
        auto free = std::find_if(watch.records.begin(), watch.records.end(),
                                 [](const std::unique_ptr<PooledRecord>& pooled) { return !pooled->inUse; });
        if (free == watch.records.end()) free = watch.records.insert(free, std::make_unique<PooledRecord>());
        PooledRecord& pooled = **free;
        pooled.inUse = true;
        pooled.record.ident.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
        pooled.record.where = where;
        t_recordReturn.pooled = &pooled;
        t_callRecord = &pooled.record;
    }
    WakeWatchdog();
}

BudgetOutcome BudgetedCall::Outcome(bool failed) {
    if (!record_) return BudgetOutcome::kNone;
    const uint32_t seq = record_->seq.load(std::memory_order_relaxed);
    const unsigned budget = record_->stoppedAt.load(std::memory_order_relaxed);
    if (!budget) {
        // Past its budget with no stop raised: it kept the GIL in C until it returned.
        if (record_->overdueSeq.load(std::memory_order_acquire) != seq) return BudgetOutcome::kNone;
        overBudget_ = record_->overdueBudget.load(std::memory_order_relaxed);
        return failed ? BudgetOutcome::kNone : BudgetOutcome::kOverran;
    }
    overBudget_ = budget;
    const bool interrupted = failed && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
    if (interrupted) {
        PyObject* stop = PyErr_GetRaisedException();
        PyRef message(PyUnicode_FromFormat("%s ran longer than its %u ms budget on %s",
                                           record_->what.load(std::memory_order_relaxed), budget, record_->where));
        PyRef args(message ? PyTuple_Pack(1, message.get()) : nullptr);
        if (!args || PyObject_SetAttrString(stop, "args", args.get()) < 0) PyErr_Clear();
        PyErr_SetRaisedException(stop);
    }
    const uint32_t taken = record_->stopsTaken.load(std::memory_order_relaxed);
    // Raised as the call was ending, it was not taken: the call ended by
    // itself (with no note of the stop taken, a plain KeyboardInterrupt
    // stopped it).
    if (!taken) return interrupted ? BudgetOutcome::kStopped : failed ? BudgetOutcome::kNone : BudgetOutcome::kOverran;
    return taken == 1 && failed ? BudgetOutcome::kStopped : BudgetOutcome::kSwallowed;
}

void BudgetedCall::ClearStop() {
    PyThreadState_SetAsyncExc(record_->ident.load(std::memory_order_relaxed), nullptr);
    record_->stoppedAt.store(0, std::memory_order_relaxed);
    record_->stopsRaised.store(0, std::memory_order_relaxed);
    record_->stopsTaken.store(0, std::memory_order_relaxed);
    record_->raisedAtMs.store(0, std::memory_order_relaxed);
}

void SayBudgetOutcome(ScriptMachine& machine, const char* what, BudgetOutcome outcome, unsigned budget,
                      unsigned overruns, bool emptied) {
    char text[400];
    if (outcome == BudgetOutcome::kSwallowed)
        std::snprintf(text, sizeof text,
                      "%s went on after the stop of its %u ms budget (the stop was caught): it is emptied and not "
                      "called again until the script sets it anew.\n",
                      what, budget);
    else if (emptied)
        std::snprintf(text, sizeof text,
                      "%s ran over its %u ms budget %u times in a row: it is emptied and not called again until "
                      "the script sets it anew.\n",
                      what, budget, overruns);
    else if (outcome == BudgetOutcome::kOverran)
        std::snprintf(text, sizeof text,
                      "%s returned by itself after its %u ms budget was over (%u of %u overruns in a row; at %u it "
                      "is emptied).\n",
                      what, budget, overruns, kOverrunsInARow, kOverrunsInARow);
    else
        std::snprintf(text, sizeof text,
                      "%s was stopped and is called again as usual (%u of %u overruns in a row; at %u it is "
                      "emptied).\n",
                      what, overruns, kOverrunsInARow, kOverrunsInARow);
    machine.AddText(text);
}

bool InterruptLongCalls(ScriptMachine& machine) {
    std::vector<StopJob> jobs;
    {
        Watch& watch = TheWatch();
        std::lock_guard<std::mutex> lock(watch.mutex);
        const Clock::time_point now = Clock::now();
        for (const auto& pooled : watch.records) {
            RecordedCall call;
            if (!ReadRunning(pooled->record, call) || call.machine != &machine) continue;
            // Seen first at the last look, or now.
            const Ms ran = pooled->lastSeq == call.seq ? Ms(now - pooled->firstSeen) : Ms(0);
            std::shared_ptr<Generation> generation = machine.RunningGeneration();
            if (generation)
                jobs.push_back({pooled.get(), call.seq, std::move(generation), 0, std::max(Ms(0), kLongCall - ran)});
        }
    }
    for (StopJob& job : jobs) StartStopper(std::move(job));
    return !jobs.empty();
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
