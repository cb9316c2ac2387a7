/*
 * Queues messages per machine and finds the queue through one process-wide list. A post holds the
 * board's lock while it asks the receiver and pushes under the mailbox's own lock, so the order is
 * board first, mailbox second; a pop takes the mailbox's lock alone. The board keeps bare
 * pointers, so a receiver must be removed before it is destroyed.
 */
#include "api/Mailbox.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace Tamsic {

bool Mailbox::Push(Message&& message) {
    const size_t size = Size(message);
    std::lock_guard<std::mutex> lock(mutex_);
    // A message may fill the byte bound exactly: with 1048000 bytes queued, 576 more fit and 577
    // are refused. A refused message is not moved from.
    if (messages_.size() >= kMaxMessages || bytes_ + size > kMaxBytes) return false;
    messages_.push_back(std::move(message));
    bytes_ += size;
    waiting_.store(messages_.size(), std::memory_order_release);
    return true;
}

bool Mailbox::Pop(Message& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (messages_.empty()) return false;
    message = std::move(messages_.front());
    messages_.pop_front();
    // Measured on the message just moved out, which gives the same size that Push added.
    bytes_ -= Size(message);
    waiting_.store(messages_.size(), std::memory_order_release);
    return true;
}

namespace {

struct Entry {
    CMachine* machine;
    MessageReceiver* receiver;
};

// A handful of machines: a list searched in turn. Its lock is held while a
// post is queued, so that a receiver removed has no post in flight.
struct Board {
    std::mutex mutex;
    std::vector<Entry> entries;
};

Board& TheBoard() {
    static Board board;
    return board;
}

}  // namespace

void MessageBoard::Add(CMachine* machine, MessageReceiver& receiver) {
    Board& board = TheBoard();
    std::lock_guard<std::mutex> lock(board.mutex);
    // Duplicates are not checked: for a machine added twice, Post finds the earlier entry.
    board.entries.push_back({machine, &receiver});
}

void MessageBoard::Remove(MessageReceiver& receiver) {
    Board& board = TheBoard();
    std::lock_guard<std::mutex> lock(board.mutex);
    std::vector<Entry>& entries = board.entries;
    entries.erase(
        std::remove_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.receiver == &receiver; }),
        entries.end());
}

PostOutcome MessageBoard::Post(CMachine* machine, Message&& message) {
    Board& board = TheBoard();
    std::lock_guard<std::mutex> lock(board.mutex);
    const auto entry =
        std::find_if(board.entries.begin(), board.entries.end(), [&](const Entry& e) { return e.machine == machine; });
    if (!machine || entry == board.entries.end()) return PostOutcome::kNoReceiver;
    if (!entry->receiver->TakesMessages()) return PostOutcome::kNoHandler;
    return entry->receiver->Messages().Push(std::move(message)) ? PostOutcome::kPosted : PostOutcome::kFull;
}

}  // namespace Tamsic
