// The machine's description, its process-wide state, and the lifecycle of an
// instance: construction, Init, the load gate and destruction in their fixed
// orders.
#include "machine/Vexor.h"

#include "host/HostEdge.h"
#include "hostwin/HostMainWindow.h"
#include "machine/FileWatch.h"
#include "machine/SongData.h"
#include "machine/Trust.h"
#include "runtime/Guards.h"
#include "script/Generation.h"
#include "script/TimeBudget.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Tamsic {

thread_local ScriptOnStack::Stack ScriptOnStack::t_stack __attribute__((tls_model("initial-exec"))) = {};
std::atomic<bool> g_askBeforeRunning{true};
std::atomic<bool> g_scriptsAllowed{true};
std::string g_moduleFolder;

namespace {

const char kQuestion[] =
    "WARNING!\n\nYou are about to load a Machine that\nmight possibly contain malicious code.\n\n"
    "Do want to proceed script execution?";
// The run-scripts question while it is open, and the console windows of the
// machines whose load gate is posted and has not run. All of these are posted
// again at the answer, and at the end of a load on the window thread: a gate
// that came meanwhile waits for it, and the modal loop that ends with the
// answer may have taken a posted gate and dropped it.
struct OpenQuestion {
    std::mutex mutex;
    bool open = false;
    std::vector<HWND> pending;
} g_question;

std::vector<HWND> WaitingLoadGates() {
    std::lock_guard<std::mutex> lock(g_question.mutex);
    return g_question.open ? std::vector<HWND>{} : g_question.pending;
}

void ForgetLoadGate(HWND console) {
    std::lock_guard<std::mutex> lock(g_question.mutex);
    std::vector<HWND>& pending = g_question.pending;
    pending.erase(std::remove(pending.begin(), pending.end(), console), pending.end());
}

}  // namespace

void PostWaitingLoadGates() {
    for (HWND console : WaitingLoadGates()) PostMessageA(console, MachineWindows::WM_RUNLOADGATE, 0, 0);
}

// For C:\Gear\Vexor.dll the last backslash is at 7 and the result is C:\Gear. In \Vexor.dll it is
// at 0, and the path comes back whole instead of empty.
std::string ModuleFolder(const std::string& modulePath) {
    const size_t cut = modulePath.rfind('\\');
    if (cut == std::string::npos || cut == 0) return modulePath;
    return modulePath.substr(0, cut);
}

void OnProcessAttach(const char* modulePath) {
    g_askBeforeRunning = true;
    g_scriptsAllowed = true;
    g_moduleFolder = ModuleFolder(std::string(modulePath).substr(0, MAX_PATH));
    Vexor::BuildInfo();
}

void OnProcessDetach() { Vexor::FreeInfo(); }

void Vexor::DescribeMachine() {
    info.Flags |= MIF_MONO_TO_STEREO | MIF_NO_OUTPUT | MIF_CONTROL_MACHINE;
    info.Type = MT_GENERATOR;
    info.Name = "Ostrel Vexor";
    info.ShortName = "Vexor";
    info.Author = "Ostrel";
    info.Commands =
        "&Import Python Script...\nE&xport Python Script...\n&Update Import\nShow Peer Controllers\n"
        "Import State...\nExport State...\nShow Console\n&Watch Import\n&Trust This Script\n"
        "&Forget Trust in This Script\n";
    AddFloatParameter("Dummy", "Dummy", 0.0f, MPF_STATE);
    info.minTracks = 16;
    info.maxTracks = 256;
    AddTrackParameter(pt_note, "Note", "Note Parameter", NOTE_MIN, NOTE_MAX, NOTE_NO, 0, 0);
    AddTrackParameter(pt_byte, "Byte", "Byte Parameter", 0, 128, 255, MPF_STATE, 0);
    AddTrackParameter(pt_word, "Word", "Word Parameter", 0, 0x8000, 0xFFFF, MPF_STATE, 0);
}

Vexor::Vexor(MachineWindowsMaker makeWindows)
    : windows_(makeWindows(*this)),
      script_(*this, [this] { return windows_->ConsoleFrameWindow(); }),
      console_(*this, script_.Console(), [this] { return windows_->NotifyConsoleText(); }) {
    if (!script_.Begin()) throw std::bad_alloc();
    UserTrust();  // its path fixed before any script runs
    JoinBudgetWatch();
}

void HOSTCALL Vexor::Init(CMachineDataInput* data) {
    AtHostEdge("Init", [&] {
        pCB->RegisterExtension(this);
        thisMachine_ = pCB->GetThisMachine();
        ResetChannels();
        pCB->SetOutputChannels(thisMachine_, 2);
        MessageBoard::Add(thisMachine_, *this);
        if (pMasterInfo) std::memcpy(masterSnapshot_.data(), pMasterInfo, sizeof masterSnapshot_);

        // All 256 controllers first: whatever the data holds or its reading
        // costs, the machine is whole and saves what was read.
        for (int i = 0; i < MAX_PEERCTRLS; ++i) peers_.Make(i, thisMachine_, this, this);
        SongReader reader(data);
        std::string scriptText, importPath;
        const int version = reader.ReadHeader(scriptText, importPath);
        SetScriptText(std::move(scriptText));
        SetImportPath(std::move(importPath));
        bool recordsReadable = version >= 256;
        for (int i = 0; i < MAX_PEERCTRLS && recordsReadable; ++i)
            recordsReadable = reader.ReadAssignment(*peers_.Peer(i), i);
        CreateBuzzModule();
        pCB->SetMachineEventHandler(thisMachine_, 0, &Vexor::OnDoubleClickEvent, this);
        if (version >= 257 && reader.Intact()) reader.ReadState(state_);
        for (const std::string& problem : reader.Problems()) AddText(problem.c_str());
        ShowConsole(true);
    });
}

Vexor::~Vexor() {
    MessageBoard::Remove(*this);  // no post reaches it from here on
    LeaveBudgetWatch();
    life_.reset();  // a command still waiting for a person finds the machine gone
    // Removed from a modal loop that one of its handlers runs on this thread:
    // that handler's generation is left for it to return to.
    const bool handlerUpThisStack = ScriptOnStack::Here(this, ScriptOnStack::kHandler);
    ScriptOnStack::Forget(this);
    ForgetLoadGate(windows_->ConsoleWindow());
    script_.StopBuilding();  // a watched reload's module code stops, or is left to end alone
    watch_.reset();          // its thread ends before anything it could reach
    // The script's threads go first, and once stopped or not may no longer
    // reach this instance: its controllers and windows go next.
    script_.Close(handlerUpThisStack);
    state_.clear();
    g_askBeforeRunning = true;
    g_scriptsAllowed = true;
    // Each frame takes its view's window with it.
    windows_->Destroy();
    SetImportPath("");
    SetScriptText("");
}

void Vexor::PostLoadGate() {
    if (ScriptText().empty()) {
        console_.Open();
        return;
    }
    const HWND console = windows_->ConsoleWindow();
    if (console) {
        {
            std::lock_guard<std::mutex> lock(g_question.mutex);
            g_question.pending.push_back(console);
        }
        if (PostMessageA(console, MachineWindows::WM_RUNLOADGATE, 0, 0)) return;
        ForgetLoadGate(console);
    }
    AddText("Vexor: the console window is missing; the script was not loaded.\n");
    console_.Open();
}

void Vexor::RunLoadGate() {
    MarkWindowThread();
    // Left waiting: the load's end posts it again (LoadScript), so that no
    // load waits for another one that its own wait let in.
    if (ScriptOnStack::AnyLoadHere()) return;
    if (ScriptOnStack::Here(this)) {
        deferredCommands_.push_back(kLoadGateTurn);
        deferredWaiting_ = true;
        return;
    }
    // A script the person trusted loads without the question, whatever its
    // answer is or will be for the others.
    const bool trusted = ScriptTrusted();
    bool asking;
    {
        // One question at a time: a machine whose gate comes while another's
        // question is open goes on with its answer.
        std::lock_guard<std::mutex> lock(g_question.mutex);
        std::vector<HWND>& pending = g_question.pending;
        const auto mine = std::find(pending.begin(), pending.end(), windows_->ConsoleWindow());
        if (mine == pending.end() || g_question.open) return;  // run already, or at the answer
        pending.erase(mine);
        asking = !trusted && g_askBeforeRunning;
        g_question.open = asking;
    }
    if (asking) {
        const std::weak_ptr<void> life = Lifetime();
        const int answer = MessageBoxA(FindHostMainWindow(), kQuestion, "Vexor", MB_ICONWARNING | MB_YESNO);
        g_scriptsAllowed = answer == IDYES;
        g_askBeforeRunning = false;
        {
            std::lock_guard<std::mutex> lock(g_question.mutex);
            g_question.open = false;
        }
        PostWaitingLoadGates();
        if (life.expired()) return;  // removed while the question was open
    }
    if (trusted || g_scriptsAllowed) {
        const std::weak_ptr<void> life = Lifetime();
        LoadScript();
        if (life.expired()) return;  // removed from the wait of its load
    }
    console_.Open();
}

void Vexor::PostDeferred() {
    const HWND console = windows_->ConsoleWindow();
    if (console) PostMessageA(console, MachineWindows::WM_RUNDEFERRED, 0, 0);
}

void Vexor::RunDeferredCommands() {
    // Still inside the script code (the message came through its modal loop):
    // its end posts this again.
    if (ScriptOnStack::Here(this)) return;
    deferredWaiting_ = false;
    const std::weak_ptr<void> life = Lifetime();
    for (const int index : std::exchange(deferredCommands_, {})) {
        if (index == kLoadGateTurn)
            RunLoadGate();
        else
            Command(index);
        if (life.expired()) return;  // removed from a command's own wait
    }
}

bool Vexor::ScriptTrusted() {
    const std::string text = ScriptText();
    return UserTrust().Trusts(text, [this](const std::string& message) { AddText(message.c_str()); });
}

void Vexor::PostPeerRefresh() {
    if (!windows_->PeerWindow() || peersPosted_.exchange(true, std::memory_order_acq_rel)) return;
    // A failed post lowers the flag again; left up, it would hold back later refreshes.
    if (!windows_->NotifyPeerChange()) TakePeerRefresh();
}

bool HOSTCALL Vexor::OnDoubleClickEvent(void* context, void*) {
    return AtHostEdge("OnDoubleClick", false, [&] { return static_cast<Vexor*>(context)->windows_->OnDoubleClick(); });
}

std::string Vexor::MachineName() const {
    const char* name = pCB && thisMachine_ ? pCB->GetMachineName(thisMachine_) : nullptr;
    return name ? name : "";
}

void Vexor::OnPeerCtrlChanged(CPeerCtrlX* ctrl) {
    if (ctrl->GetFlags() & (PEERCTRL_FORGETTING | PEERCTRL_RESTORING)) PostPeerRefresh();
}

void Vexor::OnPeerCtrlNotice(CPeerCtrlX* ctrl, const std::string& text) {
    int number = 0;
    while (number < MAX_PEERCTRLS && peers_.Peer(number) != ctrl) ++number;
    AddText(("Vexor: controller " + std::to_string(number) + ": " + text + ".\n").c_str());
}

void HOSTCALL Vexor::Save(CMachineDataOutput* out) {
    AtHostEdge("Save", [&] {
        MarkWindowThread();
        const std::weak_ptr<void> life = Lifetime();
        MachineLockHeld lock(Lock());
        SongWriter writer(out);
        writer.WriteInt(kSongDataVersion);
        const std::string scriptText = ScriptText(), importPath = ImportPath();
        writer.WriteBlock(scriptText.data(), scriptText.size());
        if (!scriptText.empty()) writer.WriteBlock(importPath.data(), importPath.size());
        peers_.SaveAssignments(out);
        CaptureState();
        if (life.expired()) return;  // removed from a modal loop of its OnSave
        writer.WriteBlock(state_.data(), state_.size());
    });
}

}  // namespace Tamsic
