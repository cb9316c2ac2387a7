// The process lock handed out in turns. A critical section lets the thread
// that releases it, or any thread that happens to ask first, take it again,
// so a thread that cannot block for good (one a script started) could wait
// forever beside handlers that take the lock tick after tick. Such threads
// queue here instead, first come first served: the first of them takes the
// lock at its next release, and plain entries give way to it meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Garvish {

// Takes the process lock (re-entrant). While a queued thread holds the lock
// or the first is ready to take it, an outermost entry waits for that turn
// (a quarter of a millisecond at most, spent on the processor, so that the
// end of the turn is seen at once); queued threads then let it go first.
void EnterProcessLock();
// Releases one level; the outermost release wakes the first queued thread.
void LeaveProcessLock();
// Takes the lock if this thread holds it already, or if it is free and
// nobody is queued for it; never waits. Released as a plain entry is.
bool TryEnterProcessLock();

// A thread's place in the queue, from construction until it takes the lock
// or gives up. The thread waits for its turn without its GIL, then takes its
// GIL and then the lock: a thread that holds the lock never waits for a GIL
// that many threads ask for, while every other machine waits for the lock.
class LockQueuePlace {
public:
    LockQueuePlace();
    ~LockQueuePlace();
    LockQueuePlace(const LockQueuePlace&) = delete;
    LockQueuePlace& operator=(const LockQueuePlace&) = delete;

    // [no GIL held] Waits until this place is first and the lock has been
    // released since the last Take, at most `wait`.
    void AwaitTurn(std::chrono::milliseconds wait);
    // Every queued thread stops waiting for its turn, to ask whether to give up.
    static void WakeAll();
    // When first: takes the lock at its next release within `wait`, which
    // may be spent holding a GIL (the lock's owner may want that GIL, so
    // keep it short), and leaves the queue. False when not first or not
    // taken in time.
    bool Take(std::chrono::milliseconds wait);

private:
    bool woken_ = false;   // under the queue's mutex: first, and the lock released since the last Take
    bool inQueue_ = true;  // false once Take has taken the lock
    // Set by a wake-up; waited for without the queue's mutex, so that the
    // mutex's release may wake this place too.
    std::mutex signalMutex_;
    std::condition_variable signal_;
    bool signalled_ = false;
    friend struct LockQueue;
};

}  // namespace Garvish
