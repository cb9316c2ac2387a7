// The time budget of script code on the host's audio thread. A handler
// called there that runs longer than its machine's budget is stopped as
// Ctrl+C stops it. The audio thread reads no
// clock: it only marks in a record of its own when each call starts and
// ends. One process-wide watchdog thread looks at the records every few
// milliseconds while calls are made, and times a call from when it first
// saw it running, so that no call is stopped before its budget is over.
#pragma once

#include <atomic>
#include <cstdint>

namespace Tamsic {

class ScriptMachine;

constexpr unsigned kDefaultTimeBudgetMs = 250;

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
// are written before `seq` turns odd and stay put until it turns even.
struct CallRecord {
    std::atomic<uint32_t> seq{0};  // odd while a call runs
    std::atomic<ScriptMachine*> machine{nullptr};
    std::atomic<const char*> what{nullptr};
    // The watchdog sleeps until a call starts.
    std::atomic<bool> watchdogAsleep{false};
    // The budget the call ran over, set by the watchdog when it raised in it.
    std::atomic<unsigned> stoppedAt{0};
    std::atomic<unsigned long> ident{0};  // the interpreter's id of the thread
};

// The calling thread's record; null on every thread but an audio thread.
inline thread_local CallRecord* t_callRecord __attribute__((tls_model("initial-exec"))) = nullptr;

// A record of the pool for this thread, given back when the thread ends.
void AdoptCallRecord();
// [any thread] The watchdog looks at the records at once.
void WakeWatchdog();

// [Tick, Work] This thread is an audio thread: its calls are timed from now on.
inline void MarkAudioThread() {
    if (!t_callRecord) AdoptCallRecord();
}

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

    // After the call failed: a KeyboardInterrupt that the watchdog raised
    // says what it stopped and which budget it ran over.
    void NameStop();

private:
    // A stop raised as the call was ending must not hit the next one.
    void ClearStop();

    CallRecord* record_;
};

// [machine construction and destruction] The watchdog runs while a machine
// exists. Leaving comes first in the destructor: the watchdog may be reading
// the machine of a call it found running.
void JoinBudgetWatch();
void LeaveBudgetWatch();

}  // namespace Tamsic
