// The time budget of the handlers that the host's threads call: the audio
// thread's, the window thread's (a save, a load's OnLoad, a value's name),
// any other host thread's. A handler that runs longer than its machine's
// budget is stopped with a
// KeyboardInterrupt, raised again whenever the handler catches it, until the
// call returns. The audio thread reads no clock: it only marks in a record
// of its own when each call starts and ends. One process-wide watchdog
// thread looks at the records every few milliseconds while calls are made,
// times a call from when it first saw it running, so that no call is stopped
// before its budget is over, and leaves the raising to a stopper thread per
// stopped call, so that a call that keeps its interpreter's GIL in C holds
// up no other machine's budget.
#pragma once

#include <atomic>
#include <cstdint>

namespace Tamsic {

class ScriptMachine;

constexpr unsigned kDefaultTimeBudgetMs = 250;
// Stops in a row, each let through by the handler, after which it is emptied.
constexpr unsigned kOverrunsInARow = 3;

// The budget of one generation's calls, in milliseconds; 0 when off.
class TimeBudget {
public:
    // [any thread] Takes effect at once, for a call already running too.
    void Set(unsigned ms);
    unsigned Ms() const { return ms_.load(std::memory_order_relaxed); }

private:
    std::atomic<unsigned> ms_{kDefaultTimeBudgetMs};
};

// What an audio thread publishes about the call it runs. The call's fields
// are written before `seq` turns odd and stay put until it turns even; the
// stop's fields change only under the GIL of the call's interpreter.
struct CallRecord {
    std::atomic<uint32_t> seq{0};  // odd while a call runs
    std::atomic<ScriptMachine*> machine{nullptr};
    std::atomic<const char*> what{nullptr};
    // The watchdog sleeps until a call starts.
    std::atomic<bool> watchdogAsleep{false};
    std::atomic<unsigned long> ident{0};  // the interpreter's id of the thread
    const char* where = "";               // the thread, as a stop names it; set at adoption
    // The budget the call ran over, set when the first stop is raised in it.
    std::atomic<unsigned> stoppedAt{0};
    // Stops raised in the call, and taken by it (the KeyboardInterrupt made).
    std::atomic<uint32_t> stopsRaised{0};
    std::atomic<uint32_t> stopsTaken{0};
    // GetTickCount of the last stop raised; and while the stopper waits for
    // the GIL, of when it began (else 0).
    std::atomic<uint32_t> raisedAtMs{0};
    std::atomic<uint32_t> gilWaitSinceMs{0};
    // The call found past its budget (its seq), whether a stop reached it or
    // not, and that budget.
    std::atomic<uint32_t> overdueSeq{0};
    std::atomic<unsigned> overdueBudget{0};
    // The call found stuck in C (its seq), whose machine skips calls meanwhile.
    std::atomic<uint32_t> stuckSeq{0};
};

// The calling thread's record; null on a thread that never called a handler.
inline thread_local CallRecord* t_callRecord __attribute__((tls_model("initial-exec"))) = nullptr;

// A record of the pool for this thread, given back when the thread ends;
// `where` names the thread.
void AdoptCallRecord(const char* where);
// [any thread] The watchdog looks at the records at once.
void WakeWatchdog();

// Every thread that calls a handler: its calls are timed from now on, and a
// stop names it as `where` says, unless it was named before.
inline void MarkThread(const char* where) {
    if (!t_callRecord) AdoptCallRecord(where);
}
// [Tick, Work]
inline void MarkAudioThread() { MarkThread("the audio thread"); }
// [the host's window thread: a save, a command, a value's name, a load]
inline void MarkWindowThread() { MarkThread("the window thread"); }

// Per machine: a call of it on an audio thread that is past its budget in C,
// which no stop reaches until the call returns. Other threads' calls of the
// machine are skipped meanwhile, so that none of them waits for it.
class StuckCall {
public:
    // [any thread, no lock] A call of the machine is stuck now.
    bool Now() const {
        const CallRecord* record = record_.load(std::memory_order_acquire);
        return record &&
               record->seq.load(std::memory_order_relaxed) == record->stuckSeq.load(std::memory_order_relaxed);
    }
    // [watchdog] The call `seq` of `record` is stuck; it ends by itself.
    void Mark(CallRecord& record, uint32_t seq) {
        record.stuckSeq.store(seq, std::memory_order_relaxed);
        record_.store(&record, std::memory_order_release);
    }

private:
    std::atomic<const CallRecord*> record_{nullptr};  // records are never freed
};

// What the budget did to a timed call.
enum class BudgetOutcome {
    kNone,       // not stopped: it ended in time
    kOverran,    // it ended by itself, after its budget (in C, or as the stop came)
    kStopped,    // stopped, and the stop ended the call
    kSwallowed,  // stopped, and the handler went on: it caught the stop
};

// One call timed on an audio thread, from just before it to just after it;
// inside the interpreter's entry. Elsewhere, and inside a timed call, it
// does nothing.
class BudgetedCall {
public:
    BudgetedCall(ScriptMachine& machine, const char* what) : record_(t_callRecord) {
        if (!record_) return;
        const uint32_t seq = record_->seq.load(std::memory_order_relaxed);
        if (seq & 1) {
            record_ = nullptr;
            return;
        }
        // The fields of the call before are not overwritten ahead of its end.
        std::atomic_thread_fence(std::memory_order_release);
        record_->machine.store(&machine, std::memory_order_relaxed);
        record_->what.store(what, std::memory_order_relaxed);
        record_->seq.store(seq + 1, std::memory_order_release);
        if (record_->watchdogAsleep.load(std::memory_order_relaxed)) WakeWatchdog();
    }
    ~BudgetedCall() {
        if (!record_) return;
        record_->seq.store(record_->seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        if (record_->stoppedAt.load(std::memory_order_relaxed)) ClearStop();
    }
    BudgetedCall(const BudgetedCall&) = delete;
    BudgetedCall& operator=(const BudgetedCall&) = delete;

    // After the call, `failed` if it raised: what the budget did to it. A
    // KeyboardInterrupt of the budget pending now is named: what it stopped
    // and which budget it ran over.
    BudgetOutcome Outcome(bool failed);
    // The budget the call ran over; 0 if it did not.
    unsigned OverBudget() const { return record_ ? overBudget_ : 0; }

private:
    // A stop raised as the call was ending must not hit the next one.
    void ClearStop();

    CallRecord* record_;
    unsigned overBudget_ = 0;
};

// After a handler's call, its traceback printed: says on the console what
// the budget's stop means for the handler. `overruns` counts the stops in a
// row, this one included; `emptied` tells whether its slot was emptied.
void SayBudgetOutcome(ScriptMachine& machine, const char* what, BudgetOutcome outcome, unsigned budget,
                      unsigned overruns, bool emptied);

// [any thread but the machine's audio threads; returns at once] Ctrl+C for a
// handler of the machine that an audio thread has been running for a while:
// a KeyboardInterrupt for each such call still running 100 ms after it was
// first seen. A handler that runs briefly is never hit. False if none runs.
bool InterruptLongCalls(ScriptMachine& machine);

// [machine construction and destruction] The watchdog runs while a machine
// exists. Leaving comes first in the destructor: the watchdog may be reading
// the machine of a call it found running.
void JoinBudgetWatch();
void LeaveBudgetWatch();

}  // namespace Tamsic
