// The console queues of one machine: output filled from any thread and
// drained by the console window; input filled by the prompt and taken in
// order, command lines by the tick and the rest by the console thread. Both
// are guarded by a lock of their own, held for one operation only: a script
// that prints for a long time holds the process lock all the while, and the
// window thread must still be able to take what it printed.
#pragma once

#include "script/ScriptMachine.h"

#include <windows.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Tamsic {

class ConsoleThread;

class ConsoleQueues {
public:
    // `machine` gives the generation a job runs in, `thread` runs the jobs,
    // and `postText` asks the console window to take what waits: true when a
    // message is on its way. The queues keep one such message on its way at a time.
    ConsoleQueues(ScriptMachine& machine, ConsoleThread& thread, std::function<bool()> postText);
    ConsoleQueues(const ConsoleQueues&) = delete;
    ConsoleQueues& operator=(const ConsoleQueues&) = delete;

    // Any thread.
    void AddText(const char* text);
    std::string PopText();
    void QueueInput(const char* line);
    std::string PopInput();
    // Tab at the prompt: the word before the caret, completed on the console thread.
    void RequestCompletion(const std::string& word);
    // The one completion found for `word`; the console fills it in.
    void DeliverCompletion(const std::string& word, const std::string& completion);
    // [UI thread] The word and its completion, or two empty strings.
    std::pair<std::string, std::string> TakeCompletion();
    // True while typed lines form a block that waits for more lines.
    bool Continues() const { return continues_.load(std::memory_order_acquire); }
    // True while the console thread has a typed line or a completion to run,
    // or runs one; a command line waiting for its tick does not count. Each
    // change asks the console window to take the queues.
    bool ThreadBusy() const { return threadBusy_.load(std::memory_order_acquire); }

    // Everything waiting for the console, oldest first; `dropped` when the
    // oldest texts had to go because the console could not keep up.
    struct Backlog {
        std::deque<std::string> texts;
        bool dropped = false;
    };
    Backlog TakeText();
    // Bytes of text waiting for the console now.
    size_t OutputBacklogBytes();

    // What the typed lines and completions wait for.
    enum class Work { kNone, kTick, kThread };
    // [tests] Waits up to `ms` while the console thread has a job to run or
    // runs one; returns kTick at once when the rest waits for a tick.
    Work AwaitConsole(DWORD ms);
    // [console thread] The next job and the generation it runs in; false when none waits.
    bool TakeJob(ConsoleJob& job);
    void FinishJob(const ConsoleJob& job, const ConsoleOutcome& outcome);

    // [tick] Whether a command line's turn has come; no lock taken.
    bool CommandWaiting() const { return commandWaiting_.load(std::memory_order_acquire); }
    // [tick] The command line whose turn it is; false when none. The lines
    // after it wait until CommandDone.
    bool TakeCommand(std::string& line);
    void CommandDone();
    // [tick, after the load gate] Typed lines may run from now on.
    void Open();

private:
    // `change` made to the input under mutex_; the console thread woken if
    // it has a job now.
    void ChangeInput(const std::function<void()>& change);
    // Under mutex_: whether the console thread has a job waiting, and
    // commandWaiting_ set for the tick.
    bool UpdateFlags(const std::lock_guard<std::mutex>& lock);
    bool IsCommandLine(const std::lock_guard<std::mutex>& lock, const std::string& line) const;
    // Under mutex_: asks the console window to take the queues unless a
    // message is on its way already.
    void PostOnce(const std::lock_guard<std::mutex>& lock);

    ScriptMachine& machine_;
    ConsoleThread& thread_;
    const std::function<bool()> postText_;
    // Guards the two queues, the typed block and their flags.
    std::mutex mutex_;
    std::deque<std::string> input_;
    // Set while a command line's turn has come, so that a tick without one
    // need not take the mutex.
    std::atomic<bool> commandWaiting_{false};
    // Typed lines run once the load gate has passed; one line or completion
    // at a time, on the console thread or (a command line) on the tick.
    bool open_ = false;
    bool running_ = false;
    bool command_ = false;  // what runs is a command line, on the tick
    std::atomic<bool> threadBusy_{false};
    std::deque<std::string> output_;
    size_t outputBytes_ = 0;
    bool outputDropped_ = false;
    // A message is on its way: the console takes the whole queue when it arrives.
    bool outputPosted_ = false;
    std::string completionRequest_;
    std::pair<std::string, std::string> completion_;
    // Typed lines of an unfinished block, and whether there are any.
    std::vector<std::string> block_;
    std::atomic<bool> continues_{false};
};

}  // namespace Tamsic
