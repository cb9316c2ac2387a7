// The script host of one machine: the generation that runs its script, the
// one whose module code a load runs now, the one swap between them, the
// console thread that runs typed lines in them, and the audio thread's state
// of an interpreter about to be swapped in.
#pragma once

#include "runtime/Guards.h"
#include "script/Generation.h"

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Tamsic {

class ConsoleThread;
class ScriptMachine;
struct ModuleJob;

// A script to run as module code: its text, the file name that tracebacks
// show, and the module's name.
struct ScriptSource {
    std::string text;
    std::string fileName;
    std::string moduleName;
};

class ScriptHost {
public:
    // `consoleFrame` tells the console's frame window (null while it has none).
    ScriptHost(ScriptMachine& machine, std::function<HWND()> consoleFrame);
    ~ScriptHost();
    ScriptHost(const ScriptHost&) = delete;
    ScriptHost& operator=(const ScriptHost&) = delete;

    // [constructor of the machine] The first generation, untouched; the audio
    // thread makes its state at its first tick. False if none could be made.
    bool Begin();
    // [machine's destructor] The console thread closed, the running
    // generation ended; nothing of the script reaches the machine after it.
    // `calledUpThisStack`: a handler of the machine is further up this
    // thread's stack (the host removed the machine from a modal loop that
    // handler runs): its generation and the lock are left for it to return
    // to, never ended or freed, and its threads are stopped.
    void Close(bool calledUpThisStack = false);

    // The machine's own lock, which its handlers and the swap take.
    MachineLock& Lock() { return *lock_; }
    // [under the machine's lock] The running generation.
    Generation& Running() const { return *script_; }
    // [any thread, no lock needed] The running generation, held.
    std::shared_ptr<Generation> RunningHeld();
    ConsoleThread& Console() { return *consoleThread_; }
    // [any thread, no lock needed] The running generation has a handler in slot h.
    bool Bound(Handler h) const;

    // One load or reload at a time: held by the machine around its steps,
    // before any other lock (Garvish.h), and never taken under one.
    std::mutex& LoadMutex() { return loadMutex_; }
    // [watch thread] The load mutex, waited for until a stop request comes
    // (StopBuilding): then it owns nothing.
    std::unique_lock<std::mutex> LoadTurnUnlessStopped();
    // A new interpreter with its threads and buzz module, built without the
    // lock; null when no interpreter could be made.
    std::shared_ptr<Generation> NewGeneration();
    // The script compiled and its module code run in a generation that no
    // dispatch reaches yet (or the running one, not live meanwhile): its buzz
    // calls take the lock per call, and an interrupt reaches it. On the
    // thread of the machine's windows, and elsewhere when `stoppable`, it
    // runs on a thread of its own until it ends or StopBuilding asks it to
    // stop; the window thread dispatches every message meanwhile, as a modal
    // loop does, so that the host's windows and the console answer. Module
    // code that runs past 10 s is said on the console, with the way to stop
    // it; one that does not stop is left to end its generation itself. True
    // if the module code ran to its end; false at once, touching nothing of
    // the machine's, when one of those messages destroyed the machine.
    bool RunModuleCode(const std::shared_ptr<Generation>& generation, const ScriptSource& script,
                       bool stoppable = false);
    // [off the audio thread, under the lock] `work` run in the running
    // generation on a thread of its own, acting for its script (its buzz
    // calls reach the machine while the generation is current); stopped
    // (SystemExit) once it has run `ms` or a stop is requested, and left
    // running if it is still there 2 s later: false then, and the generation's
    // end leaves it running until the work returns. `work` reaches nothing of
    // the machine's but through the generation.
    bool RunInRunning(std::function<void()> work, DWORD ms);
    // [any thread] Stoppable module code running now or later is stopped
    // (SystemExit, for 2 s at most) until BuildAgain; so is work RunInRunning runs.
    void StopBuilding();
    void BuildAgain();
    // Makes `fresh` current in one short hold of the lock, once the audio
    // thread has made its state for it; inside that hold `before` runs with
    // the replaced generation still current and `after` (either may be
    // empty) with `fresh`. The replaced one is ended afterwards, off the lock.
    // A `before` that returns false keeps the running one: `fresh` is ended.
    void Replace(std::shared_ptr<Generation> fresh, const std::function<bool()>& before,
                 const std::function<void()>& after);
    // Off the audio thread, without the lock: the generation's threads
    // stopped, its references released and its interpreter ended, on a
    // thread of its own within a bound; what is left running is said on the
    // console (an interpreter whose thread is blocked in C, an end that did
    // not finish).
    void End(std::shared_ptr<Generation> going);
    // [not under the lock] This thread's state of the running interpreter made
    // now, so that an entry under the lock need not wait for the runtime.
    void EnsureThisThreadState();

    // [audio thread, each tick] Notes the tick and makes this thread's state
    // of a staged generation when the runtime is not busy; never blocks.
    void AtTick() {
        tickThread_.store(Garvish::ThisThreadId(), std::memory_order_relaxed);
        lastTickMs_.store(GetTickCount(), std::memory_order_relaxed);
        // The usual tick: nothing staged, or its state made already; no lock.
        Generation* staged = staged_.load(std::memory_order_acquire);
        if (staged && !staged->tickReady.load(std::memory_order_relaxed)) PrepareTickState();
    }
    // [UI thread] Ctrl+C: KeyboardInterrupt in the typed line that runs;
    // with none, in the module code of a load that runs; with none, in a
    // handler that has run for a while on an audio thread. From a thread of
    // its own: returns at once.
    void Interrupt();

private:
    // [Close] The generation whose handler is up this thread's stack, and
    // the lock, kept for it; its threads stopped and cut off.
    void LeaveToHandlerUpThisStack(std::shared_ptr<Generation> going);
    // End's steps; what they throw ends at End's edge.
    void EndUnguarded(std::shared_ptr<Generation> going);
    // [under the lock] Makes `fresh` current; returns the one it replaces.
    std::shared_ptr<Generation> SwapIn(const MachineLockHeld& lock, std::shared_ptr<Generation> fresh);
    // [off the audio thread] Waits a little for the audio thread's state of
    // the generation's interpreter, which the ticks make (AtTick).
    void AwaitTickState(Generation& generation);
    void PrepareTickState();
    // The generation's last script code stopped when due and its interpreter
    // ended, on a thread of its own; false when that did not end in time.
    bool EndBounded(std::shared_ptr<Generation> going);
    bool OnTickThread() const;
    // Inside the entry of the generation's interpreter: its buzz module,
    // installed as sys.stdout and sys.stderr. Null on failure.
    PyObject* InstallBuzzModule(Generation& generation);
    // The thread of the console's windows, which are the host's window thread's.
    bool OnConsoleWindowThread() const;
    // `work` on a thread of its own, waited for (see RunModuleCode).
    bool RunStoppable(const std::shared_ptr<Generation>& building, std::function<bool()> work, bool pumping);
    // Stops the job's module code (SystemExit, for 2 s at most); true if it
    // ended, else it is left running and ends its generation itself.
    bool StopJob(ModuleJob& job);
    // [Close] A load whose wait is further up this thread's stack (the
    // machine destroyed from a message that wait dispatched) stopped, and
    // its new generation ended.
    void StopLoadUpThisStack();
    // While it lives, an interrupt reaches the module code of the generation.
    class BuildingGeneration {
    public:
        BuildingGeneration(ScriptHost& host, const std::shared_ptr<Generation>& building);
        ~BuildingGeneration();
        BuildingGeneration(const BuildingGeneration&) = delete;
        BuildingGeneration& operator=(const BuildingGeneration&) = delete;

    private:
        ScriptHost& host_;
        std::weak_ptr<void> alive_;
    };

    ScriptMachine& machine_;
    // Shared, so that it can outlive the machine for a handler that its
    // destruction returns to (Close).
    std::shared_ptr<MachineLock> lock_ = std::make_shared<MachineLock>();
    std::function<HWND()> consoleFrame_;
    // Runs typed lines and completions; made with the machine, started by the first.
    std::unique_ptr<ConsoleThread> consoleThread_;
    // The running generation: replaced under the lock and under this mutex,
    // which an interrupt takes to find it without the lock.
    std::shared_ptr<Generation> script_;
    // The generation whose module code a load runs now; under scriptMutex_.
    std::shared_ptr<Generation> building_;
    mutable std::mutex scriptMutex_;
    std::mutex loadMutex_;
    // The generation whose interpreter the audio thread is to make its state
    // for; not owned, cleared before it ends.
    std::mutex stagedMutex_;
    std::atomic<Generation*> staged_{nullptr};  // changed under stagedMutex_
    std::atomic<DWORD> tickThread_{0};
    std::atomic<DWORD> lastTickMs_{0};
    HANDLE stopBuilding_;  // manual-reset event
    // The load whose module code runs on a thread of its own; under scriptMutex_.
    std::shared_ptr<ModuleJob> job_;
    // Expires when Close starts: a wait that the machine's destruction
    // returns to touches nothing of it.
    std::shared_ptr<void> alive_ = std::make_shared<char>();
};

}  // namespace Tamsic
