#include "host/LockTurns.h"

#include "host/Garvish.h"
#include "host/HostEdge.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

namespace Garvish {

namespace {

// Longest wait of a plain entry for a queued thread's turn: the audio
// thread enters this way.
constexpr std::chrono::microseconds kLongestGiveWay{250};

CRITICAL_SECTION& Section() { return *static_cast<LPCRITICAL_SECTION>(g_criticalSection); }

// This thread took the lock, at its outermost level, from the queue.
thread_local bool t_enteredFromQueue = false;

}  // namespace

// The queue. Its mutex is held for no wait on the lock or a GIL; its
// condition variables are the C runtime's, woken without a round trip to
// the Wine server. Plain entries and queued threads alternate: a plain
// entry waits for the turn in progress, and the next queued thread for the
// plain entries that waited.
struct LockQueue {
    static std::mutex mutex;
    static std::deque<LockQueuePlace*> places;  // the first takes the lock next
    static std::condition_variable turnEnded;   // plain entries giving way wait here
    static bool queuedHolds;                    // a thread from the queue holds the lock
    static unsigned turnsEnded;                 // releases by threads from the queue
    static int givingWay;                       // plain entries waiting for a turn to end
    // Also read without the mutex: an entry with nobody queued costs one
    // load, and a queued thread leaves the lock to a plain entry already
    // waiting in the section.
    static std::atomic<int> queued;    // places.size()
    static std::atomic<int> entering;  // plain entries waiting in the section

    // The functions below: under mutex.
    static void WakeFirst() {
        if (places.empty()) return;
        LockQueuePlace* first = places.front();
        first->woken_ = true;
        first->wake_.notify_one();
    }
    // The first is to take the lock despite the plain entry waiting for it.
    static void Promise() {
        places.front()->promised_ = true;
        WakeFirst();
    }
    static bool FirstIsReady() { return !places.empty() && places.front()->ready_; }
    static bool TurnUnderWay() { return queuedHolds || FirstIsReady(); }
    static bool PlainEntryWaits() { return givingWay != 0 || entering.load() != 0; }
};

std::mutex LockQueue::mutex;
std::deque<LockQueuePlace*> LockQueue::places;
std::condition_variable LockQueue::turnEnded;
bool LockQueue::queuedHolds = false;
unsigned LockQueue::turnsEnded = 0;
int LockQueue::givingWay = 0;
std::atomic<int> LockQueue::queued{0};
std::atomic<int> LockQueue::entering{0};

void EnterProcessLock() {
    if (LockQueue::queued.load() != 0 && !LockHeldHere()) {
        std::unique_lock<std::mutex> lock(LockQueue::mutex);
        if (LockQueue::TurnUnderWay()) {
            if (!LockQueue::queuedHolds) LockQueue::Promise();
            const unsigned turn = LockQueue::turnsEnded;
            ++LockQueue::givingWay;
            LockQueue::turnEnded.wait_for(
                lock, kLongestGiveWay, [turn] { return LockQueue::turnsEnded != turn || !LockQueue::TurnUnderWay(); });
            --LockQueue::givingWay;
        }
        // Counted before the mutex is let go: the next queued thread must
        // not slip in between.
        LockQueue::entering.fetch_add(1);
    } else {
        LockQueue::entering.fetch_add(1);
    }
    EnterCriticalSection(g_criticalSection);
    LockQueue::entering.fetch_sub(1);
}

void LeaveProcessLock() {
    const bool outermost = Section().RecursionCount == 1;
    const bool fromQueue = outermost && std::exchange(t_enteredFromQueue, false);
    LeaveCriticalSection(g_criticalSection);
    if (fromQueue) {
        std::lock_guard<std::mutex> lock(LockQueue::mutex);
        LockQueue::queuedHolds = false;
        ++LockQueue::turnsEnded;
        LockQueue::turnEnded.notify_all();
        // A plain entry that waited goes next; its release wakes the next one.
        if (!LockQueue::PlainEntryWaits()) LockQueue::WakeFirst();
        return;
    }
    if (!outermost || LockQueue::queued.load() == 0) return;
    std::lock_guard<std::mutex> lock(LockQueue::mutex);
    LockQueue::WakeFirst();
}

bool TryEnterProcessLock() {
    if (LockHeldHere()) {
        EnterCriticalSection(g_criticalSection);
        return true;
    }
    return LockQueue::queued.load() == 0 && TryEnterCriticalSection(g_criticalSection);
}

LockQueuePlace::LockQueuePlace() {
    std::lock_guard<std::mutex> lock(LockQueue::mutex);
    LockQueue::places.push_back(this);
    LockQueue::queued.store(static_cast<int>(LockQueue::places.size()));
    woken_ = LockQueue::places.front() == this;
}

LockQueuePlace::~LockQueuePlace() {
    std::lock_guard<std::mutex> lock(LockQueue::mutex);
    auto& places = LockQueue::places;
    const bool wasFirst = places.front() == this;
    places.erase(std::find(places.begin(), places.end(), this));
    LockQueue::queued.store(static_cast<int>(places.size()));
    // The next one takes its GIL now, to be ready at the next release.
    if (wasFirst) LockQueue::WakeFirst();
    LockQueue::turnEnded.notify_all();
}

void LockQueuePlace::WakeAll() {
    std::lock_guard<std::mutex> lock(LockQueue::mutex);
    for (LockQueuePlace* place : LockQueue::places) {
        place->woken_ = true;
        place->wake_.notify_one();
    }
}

void LockQueuePlace::AwaitTurn(std::chrono::milliseconds wait) {
    // The lock's owner may want the GIL held here.
    if (!Tamsic::Holds(!AnyGilHeldHere(), "LockQueuePlace::AwaitTurn with no GIL held")) return;
    std::unique_lock<std::mutex> lock(LockQueue::mutex);
    wake_.wait_for(lock, wait, [this] { return woken_; });
}

bool LockQueuePlace::Take(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(LockQueue::mutex);
    if (LockQueue::places.front() != this) return false;
    ready_ = true;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool entered = false;
    do {
        woken_ = false;
        entered = (promised_ || !LockQueue::PlainEntryWaits()) && TryEnterCriticalSection(g_criticalSection);
    } while (!entered && wake_.wait_until(lock, deadline, [this] { return woken_; }));
    ready_ = promised_ = false;
    if (entered) {
        t_enteredFromQueue = true;
        LockQueue::queuedHolds = true;
    }
    LockQueue::turnEnded.notify_all();
    return entered;
}

}  // namespace Garvish
