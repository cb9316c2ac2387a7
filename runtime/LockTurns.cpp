#include "runtime/LockTurns.h"

#include "host/HostEdge.h"
#include "runtime/Garvish.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

namespace Garvish {

namespace {

// Longest wait of a plain entry for a queued thread's turn: the audio
// thread enters this way. Spent on the processor: a thread that keeps its
// core busy may be woken milliseconds after the end it waited for.
constexpr std::chrono::microseconds kLongestGiveWay{250};

// This thread took the lock, at its outermost level, from the queue.
thread_local bool t_enteredFromQueue = false;

}  // namespace

// The queue. Plain entries and queued threads alternate: a plain entry waits
// for the turn in progress, and the next queued thread for the plain entries
// that waited. A plain entry never waits for the queue's mutex (a queued
// thread may be preempted holding it): it reads the turn's state from
// atomics, and asks for the first to be woken by whoever holds the mutex.
struct LockQueue {
    // The queue's mutex: its release also does the wake-up asked for while
    // it was held.
    class Mutex {
    public:
        void lock() { mutex_.lock(); }
        bool try_lock() { return mutex_.try_lock(); }
        void unlock() {
            for (;;) {
                if (wakeAsked_.exchange(false)) WakeFirst();
                mutex_.unlock();
                // Pairs with the fence in WakeFirstSoon: either that sees the
                // mutex free or this sees the ask.
                std::atomic_thread_fence(std::memory_order_seq_cst);
                if (!wakeAsked_.load() || !mutex_.try_lock()) return;
            }
        }
        // Wakes the first now if the mutex is free, else at its release.
        void WakeFirstSoon() {
            wakeAsked_.store(true);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (mutex_.try_lock()) unlock();
        }

    private:
        std::mutex mutex_;
        std::atomic<bool> wakeAsked_{false};
    };

    static Mutex mutex;
    static std::deque<LockQueuePlace*> places;  // under mutex; the first takes the lock next
    static std::atomic<int> queued;             // places.size()
    static std::atomic<bool> queuedHolds;       // a thread from the queue holds the lock
    static std::atomic<bool> firstReady;        // the first is in Take
    static std::atomic<unsigned> turnsEnded;    // releases by threads from the queue
    // turnsEnded + 1 while a plain entry lets the first go before it.
    static std::atomic<unsigned> promised;
    static std::atomic<int> givingWay;  // plain entries waiting for a turn to end
    static std::atomic<int> entering;   // plain entries waiting in the section

    // Under mutex.
    static void Wake(LockQueuePlace& place) {
        place.woken_ = true;
        std::lock_guard<std::mutex> lock(place.signalMutex_);
        place.signalled_ = true;
        place.signal_.notify_one();
    }
    static void WakeFirst() {
        if (!places.empty()) Wake(*places.front());
    }
    // Under mutex, held by `lock`: waits for the place's wake-up until the deadline.
    static bool AwaitWake(LockQueuePlace& place, std::unique_lock<Mutex>& lock,
                          std::chrono::steady_clock::time_point deadline) {
        while (!place.woken_) {
            lock.unlock();
            bool signalled;
            {
                std::unique_lock<std::mutex> signal(place.signalMutex_);
                signalled = place.signal_.wait_until(signal, deadline, [&place] { return place.signalled_; });
                place.signalled_ = false;
            }
            lock.lock();
            if (!signalled) return place.woken_;
        }
        return true;
    }
    static bool TurnUnderWay() { return queuedHolds.load() || firstReady.load(); }
    static bool PlainEntryWaits() { return givingWay.load() != 0 || entering.load() != 0; }
    static bool FirstMayGo() { return promised.load() == turnsEnded.load() + 1 || !PlainEntryWaits(); }

    // [a plain entry, counted in givingWay] Waits on the processor for the
    // turn under way to end, at most kLongestGiveWay.
    static void GiveWay() {
        const auto deadline = std::chrono::steady_clock::now() + kLongestGiveWay;
        const unsigned turn = turnsEnded.load();
        // A first that is ready goes before this entry.
        const bool promising = !queuedHolds.load();
        if (promising) {
            promised.store(turn + 1);
            mutex.WakeFirstSoon();
        }
        while (turnsEnded.load() == turn && TurnUnderWay() && std::chrono::steady_clock::now() < deadline)
            YieldProcessor();
        // The promise ends with the give-way: a first not in yet waits for this entry.
        unsigned promise = turn + 1;
        if (promising) promised.compare_exchange_strong(promise, 0);
    }
};

LockQueue::Mutex LockQueue::mutex;
std::deque<LockQueuePlace*> LockQueue::places;
std::atomic<int> LockQueue::queued{0};
std::atomic<bool> LockQueue::queuedHolds{false};
std::atomic<bool> LockQueue::firstReady{false};
std::atomic<unsigned> LockQueue::turnsEnded{0};
std::atomic<unsigned> LockQueue::promised{0};
std::atomic<int> LockQueue::givingWay{0};
std::atomic<int> LockQueue::entering{0};

void EnterProcessLock() {
    if (LockQueue::queued.load() != 0 && !LockHeldHere()) {
        // Counted before the turn is read: a first that turns ready from now
        // on sees this entry and waits for its promise.
        LockQueue::givingWay.fetch_add(1);
        if (LockQueue::TurnUnderWay()) LockQueue::GiveWay();
        // Counted as entering first: the next queued thread must not slip in between.
        LockQueue::entering.fetch_add(1);
        LockQueue::givingWay.fetch_sub(1);
    } else {
        LockQueue::entering.fetch_add(1);
    }
    EnterCriticalSection(g_criticalSection);
    ++t_lockDepth;
    LockQueue::entering.fetch_sub(1);
}

void LeaveProcessLock() {
    const bool outermost = --t_lockDepth == 0;
    const bool fromQueue = outermost && std::exchange(t_enteredFromQueue, false);
    LeaveCriticalSection(g_criticalSection);
    if (fromQueue) {
        LockQueue::turnsEnded.fetch_add(1);
        LockQueue::queuedHolds.store(false);
        // A plain entry that waited goes next; its release wakes the next one.
        if (!LockQueue::PlainEntryWaits()) {
            std::lock_guard<LockQueue::Mutex> lock(LockQueue::mutex);
            LockQueue::WakeFirst();
        }
        return;
    }
    if (outermost && LockQueue::queued.load() != 0) LockQueue::mutex.WakeFirstSoon();
}

bool TryEnterProcessLock() {
    if (LockHeldHere())
        EnterCriticalSection(g_criticalSection);
    else if (LockQueue::queued.load() != 0 || !TryEnterCriticalSection(g_criticalSection))
        return false;
    ++t_lockDepth;
    return true;
}

LockQueuePlace::LockQueuePlace() {
    std::lock_guard<LockQueue::Mutex> lock(LockQueue::mutex);
    LockQueue::places.push_back(this);
    LockQueue::queued.store(static_cast<int>(LockQueue::places.size()));
    woken_ = LockQueue::places.front() == this;
}

LockQueuePlace::~LockQueuePlace() {
    if (!inQueue_) return;
    std::lock_guard<LockQueue::Mutex> lock(LockQueue::mutex);
    auto& places = LockQueue::places;
    const bool wasFirst = places.front() == this;
    places.erase(std::find(places.begin(), places.end(), this));
    LockQueue::queued.store(static_cast<int>(places.size()));
    // The next one takes its GIL now, to be ready at the next release.
    if (wasFirst) LockQueue::WakeFirst();
}

void LockQueuePlace::WakeAll() {
    std::lock_guard<LockQueue::Mutex> lock(LockQueue::mutex);
    for (LockQueuePlace* place : LockQueue::places) LockQueue::Wake(*place);
}

void LockQueuePlace::AwaitTurn(std::chrono::milliseconds wait) {
    // The lock's owner may want the GIL held here.
    if (!Tamsic::Holds(!AnyGilHeldHere(), "LockQueuePlace::AwaitTurn with no GIL held")) return;
    std::unique_lock<LockQueue::Mutex> lock(LockQueue::mutex);
    LockQueue::AwaitWake(*this, lock, std::chrono::steady_clock::now() + wait);
}

bool LockQueuePlace::Take(std::chrono::milliseconds wait) {
    std::unique_lock<LockQueue::Mutex> lock(LockQueue::mutex);
    auto& places = LockQueue::places;
    if (places.front() != this) return false;
    // Before the plain entries are read: one that comes from now on sees this.
    LockQueue::firstReady.store(true);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool entered = false;
    do {
        woken_ = false;
        entered = LockQueue::FirstMayGo() && TryEnterCriticalSection(g_criticalSection);
    } while (!entered && LockQueue::AwaitWake(*this, lock, deadline));
    if (entered) {
        ++t_lockDepth;
        t_enteredFromQueue = true;
        // Before firstReady goes: the turn stays under way for plain entries.
        LockQueue::queuedHolds.store(true);
        // Out of the queue under the mutex already held, so that nothing
        // waits for it while this thread holds the lock.
        places.pop_front();
        inQueue_ = false;
        LockQueue::queued.store(static_cast<int>(places.size()));
        // The next one takes its GIL now, to be ready at the next release.
        LockQueue::WakeFirst();
    }
    LockQueue::firstReady.store(false);
    return entered;
}

}  // namespace Garvish
