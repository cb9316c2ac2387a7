// Host operations turned into calls of the script's handlers. Each dispatch
// takes the machine's own lock, reads the slot and, when it holds a callable,
// enters the interpreter under that lock; a handler that raises is printed
// once and its slot emptied. Handlers run within their machine's time budget
// on whichever host thread calls them (each entry marks its thread). On the
// audio thread the lock is waited for a moment at most: a tick that finds it
// held longer skips its handlers and counts the skip.
#include "api/HostText.h"
#include "host/HostEdge.h"
#include "machine/Vexor.h"
#include "runtime/Guards.h"
#include "script/ErrorPrinter.h"
#include "script/TimeBudget.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace Tamsic {

namespace {

// The slot's callable called, within the machine's time budget on an audio
// thread; on failure the traceback printed on the machine's console and the
// slot emptied, except after a stop of the budget that ended the call, the
// first ones in a row. Inline: every dispatch makes this call.
__attribute__((always_inline)) inline PyObject* CallHandler(Vexor* machine, HandlerSlot& slot, PyObject* args,
                                                            BudgetOutcome* told = nullptr) {
    if (!slot.callable) return nullptr;
    // Held while it runs: the handler may replace itself. A failing handler
    // empties its slot, whatever it put there before it raised.
    PyRef callable(Py_NewRef(slot.callable));
    ScriptOnStack running(*machine);
    PyObject* result;
    BudgetOutcome outcome;
    unsigned budget;
    {
        BudgetedCall timed(*machine, slot.name);
        result = args ? PyObject_CallObject(callable.get(), args) : PyObject_CallNoArgs(callable.get());
        outcome = timed.Outcome(!result);
        budget = timed.OverBudget();
    }
    if (told) *told = outcome;
    // Removed from a modal loop of the handler: nothing of the machine is left.
    if (running.Gone()) {
        PyErr_Clear();
        return result;
    }
    if (!result) PrintPendingError(machine);
    if (outcome == BudgetOutcome::kNone) {
        if (result)
            slot.overruns = 0;
        else
            slot.Empty();
        return result;
    }
    // A stop that the handler let through empties it only when it comes
    // often in a row; one that it caught and went on from, at once.
    const unsigned overruns = ++slot.overruns;
    const bool empty = outcome == BudgetOutcome::kSwallowed || overruns >= kOverrunsInARow;
    SayBudgetOutcome(*machine, slot.name, outcome, budget, overruns, empty);
    if (empty) {
        slot.Empty();
        slot.overruns = 0;
    }
    return result;
}

}  // namespace

PyObject* Vexor::CallSlot(Handler h, PyObject* args, BudgetOutcome* outcome) {
    return CallHandler(this, script_.Running().slots[h], args, outcome);
}

namespace {
// The builder of handlers called without arguments.
struct NoArgs {};

// How long the audio thread waits for its machine's lock that another thread
// of the machine holds (a save, a load, a command) before it skips.
constexpr std::chrono::microseconds kAudioLockBound{100};

// A host that calls a machine back from inside a host callback made by a
// script gets no handler: the process lock is held, and no GIL may be waited
// for under it.
bool InsideHostCall() { return Garvish::LockHeldHere(); }
}  // namespace

void Vexor::SkipTick() {
    skippedTicks_.fetch_add(1, std::memory_order_relaxed);
    if (!skipNoticed_.exchange(true, std::memory_order_relaxed))
        AddText(
            "Vexor: ticks were skipped while another thread of this machine held its script (a save, a load or a "
            "command); buzz.GetSkippedTicks() counts them.\n");
}

template <class BuildArgs>
void Vexor::Dispatch(Handler h, BuildArgs buildArgs) {
    // A call of this machine stuck in C holds its interpreter: none waits for it.
    if (stuckCall.Now() || InsideHostCall()) return;
    // An empty slot costs the lock only: the interpreter is not entered.
    MachineLockHeld lock(Lock());
    CurrentInstance current(this);
    Generation& running = script_.Running();
    if (!running.live || !running.slots[h].callable) return;
    InterpreterEntry entry(lock, running.interpreter, running.TickStateHere());
    PyRef args;
    if constexpr (!std::is_same_v<BuildArgs, NoArgs>) {
        args = PyRef(buildArgs());
        if (!args) {
            PrintPendingError(this);
            return;
        }
    }
    PyRef result(CallHandler(this, running.slots[h], args.get()));
}

void HOSTCALL Vexor::Tick() {
    AtHostEdge("Tick", [&] {
        MarkAudioThread();
        schedule_.AtTick();
        Garvish::ThisThreadTicks();
        script_.AtTick();
        // Held for the whole tick, so that its dispatches take it again at no cost.
        MachineLockHeld lock(Lock(), kAudioLockBound);
        if (!lock || InsideHostCall()) {
            SkipTick();
            return;
        }
        if (loadCounter_ == 2) {
            loadCounter_ = 1;
            return;
        }
        if (loadCounter_ == 1) {
            loadCounter_ = 0;
            PostLoadGate();
        }
        if (pMasterInfo && !SameBytes(masterSnapshot_.data(), pMasterInfo, sizeof masterSnapshot_)) MasterInfoChanged();
        Machine::Tick();
        // Typed commands wait while a call of this machine is stuck.
        if (console_.CommandWaiting() && !stuckCall.Now()) RunPendingInput();
        if (mailbox_.Waiting()) DeliverMessages();
        Dispatch(kOnTick, NoArgs{});
    });
}

void Vexor::MasterInfoChanged() {
    std::memcpy(masterSnapshot_.data(), pMasterInfo, sizeof masterSnapshot_);
    Dispatch(kOnMasterInfoChange, NoArgs{});
}

void Vexor::DispatchParameter(int track, int param, int value) {
    Dispatch(kOnParameter, [=] { return Py_BuildValue("(iii)", track, param, value); });
}

bool Vexor::DispatchDescribeValue(int param, int value, char* buffer, size_t size) {
    MarkWindowThread();
    if (stuckCall.Now() || InsideHostCall()) return false;
    MachineLockHeld lock(Lock());
    CurrentInstance current(this);
    const Generation& running = script_.Running();
    if (!running.live || !running.slots[kOnDescribeValue].callable) return false;
    InterpreterEntry entry(lock, running.interpreter);
    PyRef args(Py_BuildValue("(ii)", param, value));
    PyRef result(args ? CallSlot(kOnDescribeValue, args.get()) : nullptr);
    if (!result || !PyUnicode_CheckExact(result.get())) {
        PyErr_Clear();
        return false;
    }
    const std::string text = StrToConsole(result.get());
    const size_t length = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = 0;
    return true;
}

bool HOSTCALL Vexor::Work(float*, int count, int) {
    AtHostEdge("Work", [&] {
        MarkAudioThread();
        DeliverScheduledChanges(count);
        MachineLockHeld lock(Lock(), kAudioLockBound);
        if (lock)
            Dispatch(kOnWork, NoArgs{});
        else
            skippedWork_.fetch_add(1, std::memory_order_relaxed);
    });
    return false;
}

bool HOSTCALL Vexor::WorkMonoToStereo(float* in, float*, int count, int mode) { return Work(in, count, mode); }

// A host may call these on any of its threads: each is timed there too.
constexpr char kHostThread[] = "a thread of the host";

void HOSTCALL Vexor::Stop() {
    AtHostEdge("Stop", [&] {
        MarkThread(kHostThread);
        Dispatch(kOnStop, NoArgs{});
    });
}

void HOSTCALL Vexor::MidiNote(int channel, int value, int velocity) {
    AtHostEdge("MidiNote", [&] {
        MarkThread(kHostThread);
        Dispatch(kOnMidiNote, [=] { return Py_BuildValue("(iii)", channel, value, velocity); });
    });
}

void HOSTCALL Vexor::MidiControlChange(int controller, int channel, int value) {
    AtHostEdge("MidiControlChange", [&] {
        MarkThread(kHostThread);
        Dispatch(kOnMidiControlChange, [=] { return Py_BuildValue("(iii)", controller, channel, value); });
    });
}

void Vexor::DeliverMessages() {
    // Those that came later wait for the next tick: a sender cannot hold this one up.
    for (size_t due = mailbox_.Waiting(); due > 0; --due) {
        bool taken = false;
        Dispatch(kOnMessage, [&]() -> PyObject* {
            Message message;
            taken = mailbox_.Pop(message);
            return taken ? MessageArguments(message) : nullptr;
        });
        if (!taken) return;
    }
}

void Vexor::RunPendingInput() {
    std::string line;
    while (console_.TakeCommand(line)) {
        // The line typed after it waits until the handler has returned.
        struct Turn {
            ConsoleQueues& queues;
            ~Turn() { queues.CommandDone(); }
        } turn{console_};
        // Dropped silently when no OnCommand is set.
        Dispatch(kOnCommand, [&line] {
            PyObject* text = StrFromHost(line);
            return text ? Py_BuildValue("(N)", text) : nullptr;
        });
    }
}

}  // namespace Tamsic
