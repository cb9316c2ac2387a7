// The commands menu: scripts and script state moved between the song and
// files through the file dialogs, and the two tool windows. The process lock
// is taken only for the work in the interpreter and on the state buffer,
// never while a dialog or a message box waits for the user: the host's audio
// thread ticks every instance meanwhile.
#include "host/HostEdge.h"
#include "hostwin/HostMainWindow.h"
#include "machine/FileWatch.h"
#include "machine/Files.h"
#include "machine/SongData.h"
#include "machine/Trust.h"
#include "machine/Vexor.h"
#include "runtime/Guards.h"
#include "script/TimeBudget.h"

#include <commdlg.h>

#include <cstring>

namespace Tamsic {

namespace {

const char kScriptFilter[] = "Python Source Files (*.py)\0*.py\0All Files\0*.*\0";
const char kStateFilter[] = "Vexor State Files (*.vxs)\0*.vxs\0All Files\0*.*\0";
const char kStateSignature[] = "####";

struct FileDialog {
    bool save;
    const char* filter;
    std::string initialName;
    const char* defaultExtension;
};

// The path the user chose, or "" for Cancel.
std::string AskForFile(const FileDialog& dialog) {
    char path[MAX_PATH] = {};
    // A folder too long for the buffer leaves the dialog in its own folder.
    const std::string& initial =
        dialog.initialName.size() < MAX_PATH ? dialog.initialName : "*." + std::string(dialog.defaultExtension);
    std::strncpy(path, initial.c_str(), MAX_PATH - 1);
    OPENFILENAMEA ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = FindHostMainWindow();
    if (!ofn.hwndOwner) ofn.hwndOwner = GetActiveWindow();
    ofn.lpstrFilter = dialog.filter;
    ofn.lpstrFile = path;
    ofn.nMaxFile = MAX_PATH;
    ofn.lpstrDefExt = dialog.defaultExtension;
    ofn.Flags =
        OFN_EXPLORER | OFN_ENABLESIZING | (dialog.save ? OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY : OFN_FILEMUSTEXIST);
    const BOOL chosen = dialog.save ? GetSaveFileNameA(&ofn) : GetOpenFileNameA(&ofn);
    return chosen ? std::string(path) : std::string();
}

void ShowError(const char* text) { MessageBoxA(nullptr, text, "Vexor", MB_ICONERROR | MB_OK); }

int32_t IntFrom(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    return static_cast<int32_t>(value);
}

void AppendInt(std::string& bytes, int32_t value) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xFF);
}

}  // namespace

void HOSTCALL Vexor::Command(int index) {
    AtHostEdge("Command", [&] {
        MarkWindowThread();
        // Showing a tool window waits for nothing: the console then answers Ctrl+C.
        if (ScriptOnStack::Here(this) && index != 3 && index != 6) {
            deferredCommands_.push_back(index);
            deferredWaiting_ = true;
            return;
        }
        switch (index) {
        case 0: ImportScriptCommand(); break;
        case 1: ExportScriptCommand(); break;
        case 2: UpdateImportCommand(); break;
        case 3: ShowPeerCtrls(); break;
        case 4: ImportStateCommand(); break;
        case 5: ExportStateCommand(); break;
        case 6: ShowConsole(false); break;
        case 7: WatchImportCommand(); break;
        case 8: TrustCommand(true); break;
        case 9: TrustCommand(false); break;
        }
    });
}

// A command that waits for a person (a dialog or a question) looks at the
// machine's lifetime after the wait: the host may remove the machine from the
// wait's own message loop, and the command then returns without touching it.
// Error boxes come last, when nothing of the machine is needed any more.

bool Vexor::PreserveQuestion() {
    if (ScriptText().empty()) return true;
    const std::weak_ptr<void> life = Lifetime();
    const int answer = MessageBoxA(FindHostMainWindow(), "Do you want to preserve the script state?", "Vexor",
                                   MB_ICONQUESTION | MB_YESNO);
    if (life.expired()) return false;
    if (answer == IDYES) {
        MachineLockHeld lock(Lock());
        CurrentInstance current(this);
        CaptureState();
    }
    return !life.expired();  // removed from a modal loop of OnSave
}

void Vexor::ImportScriptCommand() {
    const std::weak_ptr<void> life = Lifetime();
    const std::string path = AskForFile({false, kScriptFilter, g_moduleFolder + "\\Vexor\\*.py", "py"});
    if (life.expired() || path.empty() || !PreserveQuestion()) return;
    const bool imported = ImportScript(path);
    if (life.expired()) return;  // removed from the wait of the load
    FollowImportPath();
    if (!imported) ShowError("Unable to read source file.");
}

void Vexor::ExportScriptCommand() {
    const std::weak_ptr<void> life = Lifetime();
    const std::string path = AskForFile({true, kScriptFilter, FileNameFor(MachineName(), "py"), "py"});
    if (life.expired() || path.empty()) return;
    if (!WriteFileBytes(path, ToTextMode(ScriptText()))) {
        ShowError("Unable to write source file.");
        return;
    }
    SetImportPath(path);
    FollowImportPath();
}

void Vexor::UpdateImportCommand() {
    const std::string path = ImportPath();
    if (path.empty()) {
        ShowError("You must import a source file first.");
        return;
    }
    if (!PreserveQuestion()) return;
    const std::weak_ptr<void> life = Lifetime();
    if (!ImportScript(path) && !life.expired()) ShowError("Unable to read source file.");
}

// Turns watching the imported file on and off. While on, a change saved by
// any editor reloads the file at the next tick without a question, the state
// handed over as the preserve question's Yes does.
void Vexor::WatchImportCommand() {
    if (watch_) {
        StopWatching();
        return;
    }
    const std::string path = ImportPath();
    if (path.empty()) {
        ShowError("You must import a source file first.");
        return;
    }
    StartWatching(path);
}

// The console opens to show what was done.
void Vexor::TrustCommand(bool trust) {
    const std::string text = ScriptText();
    const TrustFile::Say say = [this](const std::string& message) { AddText(message.c_str()); };
    if (text.empty())
        say(trust ? "Vexor: this machine has no script to trust.\n"
                  : "Vexor: this machine has no script, so no trust to forget.\n");
    else if (trust)
        UserTrust().Trust(text, say);
    else
        UserTrust().Forget(text, say);
    ShowConsole(false);
}

void Vexor::StartWatching(const std::string& path) {
    watch_ = std::make_unique<FileWatch>(
        path, [this] { ReloadWatchedImport(); }, [this](const char* text) { AddText(text); });
    {
        MachineLockHeld lock(Lock());
        watchedPath_ = path;
    }
    AddText(("Watching " + path + "\n").c_str());
    Windows().ShowWatchedFile(path);
}

void Vexor::StopWatching() {
    const std::string path = watch_->Path();
    // A reload's module code that runs now stops first: the watch's end waits for it.
    script_.StopBuilding();
    watch_.reset();
    script_.BuildAgain();
    {
        MachineLockHeld lock(Lock());
        watchedPath_.clear();
    }
    AddText(("Stopped watching " + path + "\n").c_str());
    Windows().ShowWatchedFile("");
}

void Vexor::FollowImportPath() {
    const std::string path = ImportPath();
    if (!watch_ || watch_->Path() == path) return;
    StopWatching();
    StartWatching(path);
}

// A state file: "####", the length n, then n bytes of marshalled state. A
// file of another kind, or shorter than it says, changes nothing.
void Vexor::ImportStateCommand() {
    const std::weak_ptr<void> life = Lifetime();
    const std::string path = AskForFile({false, kStateFilter, g_moduleFolder + "\\Vexor\\*.vxs", "vxs"});
    if (life.expired() || path.empty()) return;
    std::string bytes;
    bool imported = false;
    if (ReadFileBytes(path, bytes, 8 + static_cast<size_t>(kMaxSongBlock)) && bytes.size() >= 8 &&
        bytes.compare(0, 4, kStateSignature) == 0) {
        const int32_t length = IntFrom(bytes, 4);
        if (length >= 0 && bytes.size() - 8 >= static_cast<size_t>(length)) {
            MachineLockHeld lock(Lock());
            CurrentInstance current(this);
            state_.assign(bytes.begin() + 8, bytes.begin() + 8 + length);
            imported = DeliverState() || life.expired();
        }
    }
    if (!imported) ShowError("Unable to import state file.");
}

void Vexor::ExportStateCommand() {
    const std::weak_ptr<void> life = Lifetime();
    const std::string path = AskForFile({true, kStateFilter, FileNameFor(MachineName(), "vxs"), "vxs"});
    if (life.expired() || path.empty()) return;
    std::string bytes(kStateSignature);
    {
        MachineLockHeld lock(Lock());
        CurrentInstance current(this);
        CaptureState();
        if (life.expired()) return;  // removed from a modal loop of OnSave
        AppendInt(bytes, static_cast<int32_t>(state_.size()));
        bytes.append(state_.begin(), state_.end());
    }
    if (bytes.size() == 8 || !WriteFileBytes(path, bytes)) ShowError("Unable to export state file.");
}

}  // namespace Tamsic
