// The queue of scheduled peer-controller changes: a heap earliest first.
#include "peer/ScheduledChanges.h"

#include <algorithm>
#include <tuple>

namespace Tamsic {

namespace {

// The heap's order: std::push_heap keeps the greatest first, so the later
// position compares as the smaller.
bool Later(const ScheduledChange& a, const ScheduledChange& b) {
    // Equal positions fall back to `order`, so changes at one tick and offset leave in the order
    // they were added: of orders 3 and 4, 3 goes first.
    return std::tie(a.tick, a.offset, a.order) > std::tie(b.tick, b.offset, b.order);
}

}  // namespace

bool ScheduledChanges::Add(std::uint32_t ticksAhead, std::uint32_t offset, int slot, int track, int value,
                           const void* owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (heap_.size() >= static_cast<size_t>(MAX_SCHEDULED_CHANGES)) return false;
    heap_.reserve(MAX_SCHEDULED_CHANGES);  // once: Work never allocates
    // With the count at 7, ticksAhead 2 stores tick 9. An offset that the current tick's blocks
    // have already passed still goes out with the next block, as Due tests only the block's end.
    const std::uint32_t tick = tick_.load(std::memory_order_relaxed) + ticksAhead;
    heap_.push_back({tick, offset, nextOrder_++, slot, track, value, owner});
    std::push_heap(heap_.begin(), heap_.end(), Later);
    // Mirrors the heap's size so that Count and Deliver's early return need no lock.
    size_.store(static_cast<int>(heap_.size()), std::memory_order_relaxed);
    return true;
}

int ScheduledChanges::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    const int dropped = static_cast<int>(heap_.size());
    heap_.clear();
    size_.store(0, std::memory_order_relaxed);
    return dropped;
}

int ScheduledChanges::DropAllBut(const void* keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto kept =
        std::remove_if(heap_.begin(), heap_.end(), [keep](const ScheduledChange& c) { return c.owner != keep; });
    const int dropped = static_cast<int>(heap_.end() - kept);
    heap_.erase(kept, heap_.end());
    // remove_if closes the gaps without regard to heap order, so the heap is rebuilt before the
    // next push or pop.
    std::make_heap(heap_.begin(), heap_.end(), Later);
    size_.store(static_cast<int>(heap_.size()), std::memory_order_relaxed);
    return dropped;
}

// The caller holds mutex_ and has checked that the heap is not empty, as Deliver does.
ScheduledChange ScheduledChanges::PopEarliest() {
    std::pop_heap(heap_.begin(), heap_.end(), Later);
    const ScheduledChange earliest = heap_.back();
    heap_.pop_back();
    size_.store(static_cast<int>(heap_.size()), std::memory_order_relaxed);
    return earliest;
}

}  // namespace Tamsic
