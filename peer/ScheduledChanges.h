// Peer-controller changes that scripts place at a later position, a tick and
// a sample offset within it, and that the machine's Work sends from the audio
// block holding that position.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace Tamsic {

// The most changes that wait at once in one machine.
constexpr int MAX_SCHEDULED_CHANGES = 4096;

struct ScheduledChange {
    std::uint32_t tick;    // in the machine's own tick count
    std::uint32_t offset;  // samples into that tick
    std::uint64_t order;   // schedule order, among changes at one position
    int slot, track, value;
    const void* owner;  // the interpreter that placed it
};

// A binary heap of plain records, earliest first, in storage reserved once.
// Scripts add under a lock of the queue's own, held for a heap step and
// never while script code runs; Work only tries that lock, and a block that
// finds it held leaves its changes to the next block.
class ScheduledChanges {
public:
    // [audio thread, each Tick] The tick that Work's blocks now belong to.
    // The host ticks a machine from one thread at a time: no locked increment.
    void AtTick() { tick_.store(tick_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

    // [script] A change `ticksAhead` ticks after the one under way (0: this
    // tick), `offset` samples into it. False, with nothing added, when full.
    bool Add(std::uint32_t ticksAhead, std::uint32_t offset, int slot, int track, int value, const void* owner);
    // [any thread] How many wait.
    int Count() const { return size_.load(std::memory_order_relaxed); }
    // [script] Drops them all; returns how many there were.
    int Clear();
    // [reload, under the lock] Drops every change that `keep` did not place.
    int DropAllBut(const void* keep);

    // [audio thread, Work] Sends, in position order, each change whose
    // position lies before the end of the block of `count` samples that
    // starts `posInTick` into the tick; the tick's last block takes the
    // rest of its tick. Sends at most what waits, without allocating.
    template <class Send>
    void Deliver(int posInTick, int count, int samplesPerTick, Send&& send) {
        if (size_.load(std::memory_order_relaxed) == 0) return;
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock) return;
        const std::uint32_t now = tick_.load(std::memory_order_relaxed);
        const std::int64_t blockEnd = std::int64_t{posInTick} + count;
        const std::uint32_t end = blockEnd >= samplesPerTick ? UINT32_MAX : static_cast<std::uint32_t>(blockEnd);
        while (!heap_.empty() && Due(heap_.front(), now, end)) {
            const ScheduledChange change = PopEarliest();
            send(change);
        }
    }

private:
    // Before the block's end: an earlier tick (modulo the count's wrap), or
    // this tick at an offset below `end`.
    static bool Due(const ScheduledChange& c, std::uint32_t now, std::uint32_t end) {
        const auto ahead = static_cast<std::int32_t>(c.tick - now);
        return ahead < 0 || (ahead == 0 && c.offset < end);
    }
    ScheduledChange PopEarliest();

    mutable std::mutex mutex_;
    std::vector<ScheduledChange> heap_;  // under mutex_
    std::uint64_t nextOrder_ = 0;        // under mutex_
    std::atomic<int> size_{0};
    std::atomic<std::uint32_t> tick_{0};
};

}  // namespace Tamsic
