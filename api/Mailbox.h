// Messages between machines: each machine's bounded queue of values that
// other machines' scripts posted to it, and the process-wide table that finds
// a machine's queue by its host handle. Only bytes cross: a value is
// marshalled in the sender's interpreter and read again in the receiver's, at
// its next tick. No Python and no host code runs under either lock here.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

class CMachine;
typedef struct _object PyObject;

namespace Tamsic {

struct Message {
    std::string sender;  // the sending machine's name at the post
    std::string value;   // marshal bytes, code objects refused at the post
};

// One machine's messages in the order they were posted. It belongs to the
// machine, not to an interpreter: what waits survives a reload.
class Mailbox {
public:
    static constexpr size_t kMaxMessages = 10000;
    static constexpr size_t kMaxBytes = 1 << 20;

    // [any thread] False, and nothing queued, when the message would take
    // the queue past either bound.
    bool Push(Message&& message);
    // [the receiver's tick] The oldest message; false when none waits.
    bool Pop(Message& message);
    // [any thread, no lock] How many wait.
    size_t Waiting() const { return waiting_.load(std::memory_order_acquire); }

    // What a message costs of the byte bound.
    static size_t Size(const Message& message) { return message.sender.size() + message.value.size(); }

private:
    std::mutex mutex_;
    std::deque<Message> messages_;
    size_t bytes_ = 0;
    std::atomic<size_t> waiting_{0};
};

// A machine that takes messages.
class MessageReceiver {
public:
    // [any thread, inside MessageBoard's lock] Its running script has an
    // OnMessage handler now.
    virtual bool TakesMessages() const = 0;
    virtual Mailbox& Messages() = 0;

protected:
    ~MessageReceiver() = default;
};

enum class PostOutcome { kPosted, kNoReceiver, kNoHandler, kFull };

// The machines that take messages, by their host handle.
namespace MessageBoard {
// [UI thread, Init] From now on posts to `machine` reach `receiver`.
void Add(CMachine* machine, MessageReceiver& receiver);
// [destructor, first] No post reaches `receiver` after this returns.
void Remove(MessageReceiver& receiver);
// [any thread] Queues the message for the machine's receiver.
PostOutcome Post(CMachine* machine, Message&& message);
}  // namespace MessageBoard

// [the receiver's tick, inside its interpreter] The handler's arguments
// (sender name, value), new; null with the Python error set.
PyObject* MessageArguments(const Message& message);

}  // namespace Tamsic
