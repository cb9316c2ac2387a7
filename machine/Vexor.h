// One instance of the scripting control machine: its interpreter and script,
// the eleven handler slots, the console queues, the peer controllers and the
// song data. The host owns it from CreateMachine until slot 0 deletes it.
#pragma once

#include "api/BuzzMachine.h"
#include "host/Garvish.h"
#include "machine/MachineTemplate.h"
#include "machine/MachineWindows.h"
#include "peer/PeerBank.h"
#include "script/ConsoleQueues.h"
#include "script/Generation.h"
#include "script/ScriptMachine.h"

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
class ProcessLock;
}  // namespace Tamsic

namespace Tamsic {

class ConsoleThread;
class ScriptThreads;

// Source files larger than this are not scripts.
constexpr int kMaxScriptFile = 64 << 20;

class Vexor final : public Buzz::Machine<Vexor>, public CPeerOwner, public ScriptMachine {
public:
    static void DescribeMachine();

    Vexor();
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
    // [UI thread] The commands menu.
    void HOSTCALL Command(int index) override;
    // [MIDI thread] OnMidiNote / OnMidiControlChange.
    void HOSTCALL MidiNote(int channel, int value, int velocity) override;
    void HOSTCALL MidiControlChange(int controller, int channel, int value) override;

    // Called by the template.
    void DispatchParameter(int track, int param, int value);
    bool DispatchDescribeValue(int param, int value, char* buffer, size_t size);

    // [peer controllers, any thread]
    void OnPeerCtrlChanged(CPeerCtrlX* ctrl) override;

    // What the buzz module's functions use.
    CMICallbacks* HostCallbacks() const override { return pCB; }
    const CMasterInfo* MasterInfo() const override { return pMasterInfo; }
    CMachine* ThisMachine() const override { return Machine::ThisMachine(); }
    const CMachineInfo& Description() const override { return info; }
    int NumTracks() const override { return Machine::NumTracks(); }
    int TrackValue(int track, int param) const override { return Machine::TrackValue(track, param); }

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
    void RunLoadGate();
    // A new interpreter for this machine, its code page's codec imported.
    static _ts* NewInterpreter();
    // [watch thread] The watched file's new text in a new generation; the
    // running script is replaced only if the new one runs to its end.
    void ReloadWatchedImport();
    // The file that "&Watch Import" watches; empty while not watching.
    std::string WatchedPath();
    void ReleaseScript();
    bool ImportScript(const std::string& path);
    // [tick] Command lines ("." or "/") that wait for this tick, in their
    // turn among the typed lines; the others run on the console thread.
    void RunPendingInput();
    void CaptureState();
    bool DeliverState();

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
    void Interrupt();
    // [UI thread] Tool windows. ShowConsole(true) only creates the console, hidden.
    void ShowConsole(bool createOnly) { windows_->ShowConsole(createOnly); }
    void ShowPeerCtrls() { windows_->ShowPeerCtrls(); }
    // [UI thread, host's double-click on the machine] Ctrl: peers; Alt: console.
    bool OnDoubleClick();
    MachineWindows& Windows() { return *windows_; }
    HWND ConsoleWindow() const { return windows_->ConsoleWindow(); }
    // [any thread] Asks the peer window to refresh its bars: one message is on
    // its way at a time, however many changes come before the window takes it.
    void PostPeerRefresh() override;
    // [UI thread] The peer window refreshes now; later changes post again.
    void TakePeerRefresh() { peersPosted_.store(false, std::memory_order_release); }
    bool PeerRefreshPosted() const { return peersPosted_.load(std::memory_order_acquire); }

    // Accessors of the running generation; use under the lock.
    _ts* Interpreter() const { return script_->interpreter; }
    HandlerSlot& Slot(Handler h) { return script_->slots[h]; }
    HandlerSlot* FindHandler(const std::string& name) { return script_->FindHandler(name); }
    CPeerCtrlX* Peer(int index) const override { return peers_.Peer(index); }
    const std::string& ScriptText() const { return scriptText_; }
    void SetScriptText(std::string text) { scriptText_ = std::move(text); }
    const std::string& ImportPath() const { return importPath_; }
    const std::vector<char>& StateBuffer() const { return state_; }
    void SetStateBuffer(std::vector<char> state) { state_ = std::move(state); }
    PyObject* BuzzModule() const { return script_->buzz; }
    PyObject* ScriptModule() const { return script_->module; }
    // [any thread, no lock needed] The running generation, held.
    std::shared_ptr<Generation> RunningGeneration() override;
    std::string MachineName() const;
    // [UI thread] Whether this machine still exists after a wait for a person:
    // the host may remove it from the message loop of a dialog or menu it opened.
    std::weak_ptr<void> Lifetime() const { return life_; }

private:
    // Calls the slot's callable with args (may be null); on failure prints the
    // traceback and empties the slot. Returns the new reference or null.
    PyObject* CallSlot(Handler h, PyObject* args);
    // The lock, this instance current, the interpreter entered, the slot
    // called with what buildArgs returns (null: no arguments).
    template <class BuildArgs>
    void Dispatch(Handler h, BuildArgs buildArgs);
    // [tick] The host's master info differs from the last seen: keeps it, calls the handler.
    void MasterInfoChanged();
    // [tick] The load gate: the question and the load go to the window thread.
    void PostLoadGate();
    static bool HOSTCALL OnDoubleClickEvent(void* context, void* datum);
    // The commands menu's file commands.
    void ImportScriptCommand();
    void ExportScriptCommand();
    void UpdateImportCommand();
    void ImportStateCommand();
    void ExportStateCommand();
    void WatchImportCommand();
    void StartWatching(const std::string& path);
    void StopWatching();
    // While watching, the watch follows the import path.
    void FollowImportPath();
    // Inside the entry of the generation's interpreter: its buzz module,
    // installed as sys.stdout and sys.stderr. Null on failure.
    PyObject* InstallBuzzModule(Generation& generation);
    // A new interpreter with its threads and buzz module, built without the
    // lock; null when no interpreter could be made.
    std::shared_ptr<Generation> NewGeneration();
    // The text compiled and its module code run in a generation that no
    // dispatch reaches yet: its buzz calls take the lock per call. True if
    // the module code ran to its end.
    bool RunInGeneration(const std::shared_ptr<Generation>& generation, const std::string& text,
                         const std::string& fileName);
    // Module code never runs on the thread of the console's windows, which
    // must answer Ctrl+C meanwhile.
    bool OnConsoleWindowThread() const;
    // [the console windows' thread] Runs `work` for the generation on a
    // thread of its own while this one keeps the console's windows answering.
    bool RunBesideConsole(Generation& generation, const std::function<bool()>& work);
    // While it lives, an interrupt reaches the module code of the generation.
    class BuildingGeneration {
    public:
        BuildingGeneration(Vexor& machine, const std::shared_ptr<Generation>& building);
        ~BuildingGeneration();
        BuildingGeneration(const BuildingGeneration&) = delete;
        BuildingGeneration& operator=(const BuildingGeneration&) = delete;

    private:
        Vexor& machine_;
    };
    // The file name that tracebacks show for a script from `importPath`: the
    // path itself, or the machine's name and ".py" for a script of the song alone.
    std::string ScriptFileName(const std::string& importPath) const;
    // [under the lock] Makes `fresh` current; returns the one it replaces.
    std::shared_ptr<Generation> SwapIn(const ProcessLock& lock, std::shared_ptr<Generation> fresh);
    // Off the audio thread, without the lock: the generation's threads
    // stopped, its references released and its interpreter ended (left
    // running if a thread blocked in C would not stop).
    void EndGeneration(std::shared_ptr<Generation> going);
    // [off the audio thread] Waits a little for the audio thread's state of
    // the generation's interpreter, which the ticks make (PrepareTickState).
    void AwaitTickState(Generation& generation);
    // [audio thread, each tick] This thread's state of a staged generation,
    // made when the runtime is not busy; never blocks.
    void PrepareTickState();
    bool OnTickThread() const;
    // [not under the lock] This thread's state of the running interpreter made
    // now, so that an entry under the lock need not wait for the runtime.
    void EnsureThisThreadState();
    // Inside an entry: the script text compiled under `fileName`, its lines
    // registered with linecache under that name, and the compiled code run
    // as the machine's module; null (an error set) on failure.
    PyObject* CompileScript(const std::string& text, const std::string& fileName);
    PyObject* RunScript(PyObject* code);
    // Asks whether to keep the script's state across a reload; on Yes, captures
    // it. False if the machine was removed while the question was open.
    bool PreserveQuestion();

    // Made first, for what the constructor's first generation prints, and
    // lives as long as the machine; its windows are made by ShowConsole and
    // ShowPeerCtrls and destroyed first by the destructor.
    std::unique_ptr<MachineWindows> windows_;
    // Runs typed lines and completions; made with the machine, started by the first.
    std::unique_ptr<ConsoleThread> consoleThread_;
    // Made before the first generation, which prints to it.
    ConsoleQueues console_;
    // A UWM_UPDATEPEERS is on its way.
    std::atomic<bool> peersPosted_{false};
    // The running generation: replaced under the lock and under this mutex,
    // which an interrupt takes to find it without the lock.
    std::shared_ptr<Generation> script_;
    // The generation whose module code a load runs now; under scriptMutex_.
    std::shared_ptr<Generation> building_;
    std::mutex scriptMutex_;
    // One load or reload at a time.
    std::mutex loadMutex_;
    // The generation whose interpreter the audio thread is to make its state
    // for; not owned, cleared before it ends.
    std::mutex stagedMutex_;
    std::atomic<Generation*> staged_{nullptr};  // changed under stagedMutex_
    std::atomic<DWORD> tickThread_{0};
    std::atomic<DWORD> lastTickMs_{0};
    // "&Watch Import": the watch, whose thread reloads the file, and the
    // path it watches (under the process lock).
    std::unique_ptr<FileWatch> watch_;
    std::string watchedPath_;
    // Destroyed with the members, after the destructor has destroyed the windows that show it.
    PeerBank peers_;
    std::string scriptText_;
    std::string importPath_;
    int loadCounter_ = 2;
    std::vector<char> state_;
    std::array<int, 9> masterSnapshot_{};
    // Expires when the destructor starts; see Lifetime().
    std::shared_ptr<void> life_ = std::make_shared<char>();
};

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
