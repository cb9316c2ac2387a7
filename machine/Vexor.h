// One instance of the scripting control machine: its script host, the console
// queues, the peer controllers, its windows and the song data. The host owns it from CreateMachine until slot 0 deletes
// it.
#pragma once

#include "api/BuzzMachine.h"
#include "api/Mailbox.h"
#include "machine/MachineTemplate.h"
#include "machine/MachineWindows.h"
#include "peer/PeerBank.h"
#include "peer/ScheduledChanges.h"
#include "runtime/Garvish.h"
#include "script/ConsoleQueues.h"
#include "script/Generation.h"
#include "script/ScriptHost.h"
#include "script/ScriptMachine.h"
#include "script/TimeBudget.h"

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _object PyObject;

namespace Tamsic {
class FileWatch;
}  // namespace Tamsic

namespace Tamsic {

// Source files larger than this are not scripts.
constexpr int kMaxScriptFile = 64 << 20;

class ScriptOnStack;
class Vexor final : public Buzz::Machine<Vexor>, public CPeerOwner, public ScriptMachine, public MessageReceiver {
public:
    static void DescribeMachine();

    explicit Vexor(MachineWindowsMaker makeWindows);
    ~Vexor();

    // [UI thread, once after construction] Registers with the host and reads the song data.
    void HOSTCALL Init(CMachineDataInput* data) override;
    // [audio thread] Load gate, master info, parameter scan, command lines, OnTick.
    void HOSTCALL Tick() override;
    // [audio thread] OnWork; the machine makes no sound.
    bool HOSTCALL Work(float* samples, int count, int mode) override;
    bool HOSTCALL WorkMonoToStereo(float* in, float* out, int count, int mode) override;
    // [any host thread] OnStop.
    void HOSTCALL Stop() override;
    // [UI thread] Writes the song data, asking OnSave for the script state.
    void HOSTCALL Save(CMachineDataOutput* out) override;
    // [UI thread] The commands menu. A command that comes while this
    // machine's script code runs on this thread (from a modal loop of its
    // own, or the wait of a load) waits until that code has returned; the
    // two that show a tool window run at once.
    void HOSTCALL Command(int index) override;
    // [UI thread, the console view's posted message] The commands that waited.
    void RunDeferredCommands();
    // [any thread] Asks the console view to run the commands that waited.
    void PostDeferred();
    // [MIDI thread] OnMidiNote / OnMidiControlChange.
    void HOSTCALL MidiNote(int channel, int value, int velocity) override;
    void HOSTCALL MidiControlChange(int controller, int channel, int value) override;

    // Called by the template.
    void DispatchParameter(int track, int param, int value);
    bool DispatchDescribeValue(int param, int value, char* buffer, size_t size);

    // [peer controllers, any thread]
    void OnPeerCtrlChanged(CPeerCtrlX* ctrl) override;
    // [host UI thread] Said on the console, with the controller's number.
    void OnPeerCtrlNotice(CPeerCtrlX* ctrl, const std::string& text) override;

    // What the buzz module's functions use.
    CMICallbacks* HostCallbacks() const override { return pCB; }
    const CMasterInfo* MasterInfo() const override { return pMasterInfo; }
    CMachine* ThisMachine() const override { return Machine::ThisMachine(); }
    const CMachineInfo& Description() const override { return info; }
    int NumTracks() const override { return Machine::NumTracks(); }
    int TrackValue(int track, int param) const override { return Machine::TrackValue(track, param); }
    unsigned SkippedTicks() const override { return skippedTicks_.load(std::memory_order_relaxed); }
    // Audio blocks whose OnWork was skipped so.
    unsigned SkippedWork() const { return skippedWork_.load(std::memory_order_relaxed); }

    // Script engine.
    // [UI thread, Init] The buzz module of the first interpreter, with the banner.
    void CreateBuzzModule();
    // The script text run in a new generation, which then replaces the running
    // one whether or not its module code ran to its end; true if it did.
    bool LoadScript();
    // The banner, while scripts are still to be allowed or refused.
    void WriteBannerWhileAsking();
    // [UI thread, posted by the second tick] The run-scripts question unless
    // answered already, then the script's load; the console opens after it.
    // One that comes while this machine's handler runs on this thread waits
    // for it, as a command does; one that comes while a load (of any
    // machine) waits on this thread runs once that load is over.
    void RunLoadGate();
    // [UI thread] Whether the person trusted the script text this machine holds.
    bool ScriptTrusted();
    // [watch thread] The watched file's new text in a new generation; the
    // running script is replaced only if the new one runs to its end.
    void ReloadWatchedImport();
    // The file that "&Watch Import" watches; empty while not watching.
    std::string WatchedPath();
    bool ImportScript(const std::string& path);
    // [tick] Command lines ("." or "/") that wait for this tick, in their
    // turn among the typed lines; the others run on the console thread.
    void RunPendingInput();
    void CaptureState();
    // [watch thread, under the lock] CaptureState with the running script's
    // OnSave on a thread of its own, stopped once it has run 2 s or a stop is
    // requested; false when it is left running, blocked in C.
    bool CaptureStateBeside();
    bool DeliverState();

    // Messages from other machines' scripts, kept across reloads.
    bool TakesMessages() const override { return script_.Bound(kOnMessage); }
    Mailbox& Messages() override { return mailbox_; }

    // [any thread] The console's output queue; see Console().
    void AddText(const char* text) override { console_.AddText(text); }
    ConsoleQueues& Console() { return console_; }
    // [console thread] The next job and the generation it runs in; false when none waits.
    bool TakeConsoleJob(ConsoleJob& job) override { return console_.TakeJob(job); }
    void FinishConsoleJob(const ConsoleJob& job, const ConsoleOutcome& outcome) override {
        console_.FinishJob(job, outcome);
    }
    // [UI thread] Raises KeyboardInterrupt in every thread that runs this
    // instance's Python code at this moment, module code of a load included,
    // from a thread of its own: returns at once.
    void Interrupt() { script_.Interrupt(); }
    // [UI thread] Tool windows. ShowConsole(true) only creates the console, hidden.
    void ShowConsole(bool createOnly) { windows_->ShowConsole(createOnly); }
    void ShowPeerCtrls() { windows_->ShowPeerCtrls(); }
    MachineWindows& Windows() { return *windows_; }
    HWND ConsoleWindow() const { return windows_->ConsoleWindow(); }
    // [any thread] Asks the peer window to refresh its bars: one message is on
    // its way at a time, however many changes come before the window takes it.
    void PostPeerRefresh() override;
    // [UI thread] The peer window refreshes now; later changes post again.
    void TakePeerRefresh() { peersPosted_.store(false, std::memory_order_release); }
    bool PeerRefreshPosted() const { return peersPosted_.load(std::memory_order_acquire); }

    // [any thread] The machine's own lock: its state and its handlers.
    MachineLock& Lock() { return script_.Lock(); }
    // Accessors of the running generation; use under the machine's lock.
    _ts* Interpreter() const { return script_.Running().interpreter; }
    HandlerSlot& Slot(Handler h) { return script_.Running().slots[h]; }
    HandlerSlot* FindHandler(const std::string& name) { return script_.Running().FindHandler(name); }
    CPeerCtrlX* Peer(int index) const override { return peers_.Peer(index); }
    ScheduledChanges& Schedule() override { return schedule_; }
    // [any thread] The script text and the import path, read and set whole.
    std::string ScriptText() const {
        std::lock_guard<std::mutex> lock(sourceMutex_);
        return scriptText_;
    }
    std::string ImportPath() const {
        std::lock_guard<std::mutex> lock(sourceMutex_);
        return importPath_;
    }
    void SetScriptText(std::string text) {
        std::lock_guard<std::mutex> lock(sourceMutex_);
        scriptText_.swap(text);
    }
    void SetImportPath(std::string path) {
        std::lock_guard<std::mutex> lock(sourceMutex_);
        importPath_.swap(path);
    }
    const std::vector<char>& StateBuffer() const { return state_; }
    void SetStateBuffer(std::vector<char> state) { state_ = std::move(state); }
    PyObject* BuzzModule() const { return script_.Running().buzz; }
    PyObject* ScriptModule() const { return script_.Running().module.get(); }
    // [any thread, no lock needed] The running generation, held.
    std::shared_ptr<Generation> RunningGeneration() override { return script_.RunningHeld(); }
    std::string MachineName() const;
    // [UI thread] Whether this machine still exists after a wait for a person:
    // the host may remove it from the message loop of a dialog or menu it opened.
    std::weak_ptr<void> Lifetime() const { return life_; }

private:
    friend class ScriptOnStack;
    // Calls the slot's callable with args (may be null); on failure prints the
    // traceback and empties the slot. Returns the new reference or null;
    // `outcome`, if given, tells what the time budget did to the call.
    PyObject* CallSlot(Handler h, PyObject* args, BudgetOutcome* outcome = nullptr);
    // A save whose OnSave gives no state it can keep leaves the song the
    // state it had: the one captured before, or the one OnLoad was given.
    void KeepStateSavedBefore();
    // The lock, this instance current, the interpreter entered, the slot
    // called with what buildArgs returns (null: no arguments).
    template <class BuildArgs>
    void Dispatch(Handler h, BuildArgs buildArgs);
    // [under the lock] The marshalled OnSave value (null: none) as the state
    // the song saves; one a song cannot hold is said and the state before kept.
    void KeepState(const char* data, size_t size);
    // [tick] The messages that wait at its start, in order, each to
    // OnMessage; with no handler they wait for one.
    void DeliverMessages();
    // [audio thread, Work] The scheduled changes that fall in this block of
    // `count` samples, sent; no script code runs and no lock is waited for.
    void DeliverScheduledChanges(int count);
    // [reload, under the lock, the new generation running] Drops the changes
    // the scripts before it scheduled, and says how many.
    void DropScheduledChanges();
    // [audio thread] Counts a tick whose handlers were skipped; says so once.
    void SkipTick();
    // [tick] The host's master info differs from the last seen: keeps it, calls the handler.
    void MasterInfoChanged();
    // [tick] The load gate: the question and the load go to the window thread.
    void PostLoadGate();
    // [UI thread, host] The registered double-click handler; `context` is the instance.
    static bool HOSTCALL OnDoubleClickEvent(void* context, void* datum);
    // The commands menu's file commands.
    void ImportScriptCommand();
    void ExportScriptCommand();
    void UpdateImportCommand();
    void ImportStateCommand();
    void ExportStateCommand();
    void WatchImportCommand();
    // Records or forgets the person's trust in the script text, and says so on the console.
    void TrustCommand(bool trust);
    void StartWatching(const std::string& path);
    void StopWatching();
    // While watching, the watch follows the import path.
    void FollowImportPath();
    // The file name that tracebacks show for a script from `importPath`: the
    // path itself, or the machine's name and ".py" for a script of the song alone.
    std::string ScriptFileName(const std::string& importPath) const;
    // Asks whether to keep the script's state across a reload; on Yes, captures
    // it. False if the machine was removed while the question was open.
    bool PreserveQuestion();

    // Made first, for what the constructor's first generation prints, and
    // lives as long as the machine; its windows are made by ShowConsole and
    // ShowPeerCtrls and destroyed first by the destructor.
    std::unique_ptr<MachineWindows> windows_;
    // Its generations, the swap and the console thread; the first
    // generation is made once the console queues, which it prints to, are.
    ScriptHost script_;
    ConsoleQueues console_;
    Mailbox mailbox_;
    // A UWM_UPDATEPEERS is on its way.
    std::atomic<bool> peersPosted_{false};
    // Ticks whose handlers were skipped since the machine was made, and
    // whether the console was told.
    std::atomic<unsigned> skippedTicks_{0};
    std::atomic<unsigned> skippedWork_{0};
    std::atomic<bool> skipNoticed_{false};
    // "&Watch Import": the watch, whose thread reloads the file, and the
    // path it watches (under the machine's lock).
    std::unique_ptr<FileWatch> watch_;
    std::string watchedPath_;
    // Destroyed with the members, after the destructor has destroyed the windows that show it.
    PeerBank peers_;
    ScheduledChanges schedule_;
    // The commands, the load, the save and the watch thread read and assign
    // the two on their threads, each under this lock alone: nothing else is
    // done under it, no script code above all.
    mutable std::mutex sourceMutex_;
    std::string scriptText_;
    std::string importPath_;
    int loadCounter_ = 2;
    std::vector<char> state_;
    // The state OnLoad was given last, until a save captures a new one.
    std::vector<char> deliveredState_;
    std::array<int, 9> masterSnapshot_{};
    // Commands and load gates (kLoadGateTurn) that came while the script ran
    // on the window thread (that thread's only), in their order;
    // deferredWaiting_ is read on any thread.
    static constexpr int kLoadGateTurn = -1;
    std::vector<int> deferredCommands_;
    std::atomic<bool> deferredWaiting_{false};
    // Expires when the destructor starts; see Lifetime().
    std::shared_ptr<void> life_ = std::make_shared<char>();
};

// While it lives, script code of `machine` runs on this thread: a command
// or a load gate that reaches the machine on this thread meanwhile (from a
// modal loop the script runs, or the wait of a load) waits until the
// outermost such code has returned.
class ScriptOnStack {
public:
    // A handler's call, or a load (whose module code runs beside this thread).
    enum Kind { kHandler, kLoad };
    explicit ScriptOnStack(Vexor& machine, Kind kind = kHandler) : machine_(machine) {
        if (t_stack.depth < kDeepest) t_stack.entries[t_stack.depth] = {&machine, kind};
        ++t_stack.depth;
    }
    ~ScriptOnStack() {
        --t_stack.depth;
        if (Gone()) return;
        if (machine_.deferredWaiting_.load(std::memory_order_relaxed) && !Here(&machine_)) machine_.PostDeferred();
    }
    ScriptOnStack(const ScriptOnStack&) = delete;
    ScriptOnStack& operator=(const ScriptOnStack&) = delete;

    // The machine's script code runs on this thread, further up its stack.
    static bool Here(const Vexor* machine, Kind kind) {
        for (int i = 0; i < t_stack.depth && i < kDeepest; ++i)
            if (t_stack.entries[i].machine == machine && t_stack.entries[i].kind == kind) return true;
        return false;
    }
    static bool Here(const Vexor* machine) { return Here(machine, kHandler) || Here(machine, kLoad); }
    // A load of any machine waits further up this thread's stack.
    static bool AnyLoadHere() {
        for (int i = 0; i < t_stack.depth && i < kDeepest; ++i)
            if (t_stack.entries[i].kind == kLoad) return true;
        return false;
    }
    // [the machine's destructor] Its code up this thread's stack, which the
    // destruction returns to, touches it no more.
    static void Forget(const Vexor* machine) {
        for (int i = 0; i < t_stack.depth && i < kDeepest; ++i)
            if (t_stack.entries[i].machine == machine) t_stack.entries[i].machine = nullptr;
    }
    // This call's machine was destroyed while it ran.
    bool Gone() const { return at_ < kDeepest && !t_stack.entries[at_].machine; }

private:
    static constexpr int kDeepest = 16;
    struct Entry {
        const Vexor* machine;
        Kind kind;
    };
    struct Stack {
        Entry entries[kDeepest];
        int depth;
    };
    static thread_local Stack t_stack __attribute__((tls_model("initial-exec")));
    Vexor& machine_;
    const int at_ = t_stack.depth;
};

// [UI thread] The load gates that wait (for the question's answer or the
// end of a load on this thread) posted again to their machines.
void PostWaitingLoadGates();

// The run-scripts question: still to ask, and its answer.
extern std::atomic<bool> g_askBeforeRunning;
extern std::atomic<bool> g_scriptsAllowed;
// The folder of the machine's DLL.
extern std::string g_moduleFolder;

// Process attach and detach of the DLL.
void OnProcessAttach(const char* modulePath);
void OnProcessDetach();
// The module folder: the path cut before its last backslash, whole if none
// follows the first character.
std::string ModuleFolder(const std::string& modulePath);

}  // namespace Tamsic
