// The commands menu with real file dialogs and message boxes, answered by a
// watcher thread in the order a test plans them.
#include "hostsim/DialogWatcher.h"
#include "hostsim/MainFrame.h"
#include "machine/Files.h"
#include "tests/ChildProcess.h"
#include "tests/ScriptTestSupport.h"
#include "tests/TempFile.h"
#include "tests/TrustFolder.h"
#include "tests/WaitUntil.h"
#include "tests/WinThread.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <mutex>

namespace {

// One answer the watcher gives: a path for a file dialog ("" cancels it) or
// a button for a message box. `meanwhile` runs on the watcher's thread
// while the dialog is open, before the answer.
struct Planned {
    // Has to match the kind of dialog that opens, or the answer stays in the plan.
    bool file;
    std::string path;
    int button;
    std::function<void()> meanwhile;
};

// A dialog as the watcher met it. Tests compare lists of these, so the order of dialogs counts as
// well as their texts.
struct Seen {
    bool file;
    std::string caption, text;
    std::string name = {};  // a file dialog's file name as it opened
};

// Links two threads: the test queues answers and later takes the record, while the watcher's
// thread calls Answer for a dialog that has opened. The mutex guards both queues. A command blocks
// the test's thread while its dialog is open, so answers must be queued before the command is
// called.
class PlannedDialogs {
public:
    PlannedDialogs()
        : watcher_(hostsim::DialogWatcher::HandlerFn(
              [this](HWND dialog, const hostsim::SeenDialog& seen) { return Answer(dialog, seen); })) {}

    void File(const std::string& path, std::function<void()> meanwhile = nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        plan_.push_back({true, path, 0, std::move(meanwhile)});
    }
    void Button(int id, std::function<void()> meanwhile = nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        plan_.push_back({false, "", id, std::move(meanwhile)});
    }
    // What was shown since the last call.
    std::vector<Seen> Take() {
        // Call this after the command has returned. An answer left in the plan means that an
        // expected dialog never came; it fails the test and is dropped, so that it can't answer a
        // dialog of the next step.
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Seen> seen;
        seen.swap(seen_);
        EXPECT_TRUE(plan_.empty()) << plan_.size() << " planned answers were not asked for";
        plan_.clear();
        return seen;
    }

private:
    // Runs on the watcher's thread. A message box is answered through the returned button id; a
    // file dialog is answered in here, and 0 is returned for it.
    int Answer(HWND dialog, const hostsim::SeenDialog& shown) {
        const bool file = hostsim::IsFileDialog(dialog);
        // Unplanned: a file dialog is cancelled, a box gets whichever of these it has.
        Planned next{file, "", 0, nullptr};
        // The first button found wins, because a later id is tried only while next.button is still
        // 0. A box with Yes and No but neither OK nor Cancel gets No.
        for (int id : {IDOK, IDCANCEL, IDNO})
            if (!next.button && GetDlgItem(dialog, id)) next.button = id;
        // A file dialog may be seen before its name can be read, so this polls. It does so before
        // taking the lock, which leaves the test's thread free to use the plan.
        std::string name;
        while (file && !hostsim::FileDialogName(dialog, name)) Sleep(20);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Only the front of the plan is looked at. If a button is planned first and a file
            // dialog opens, the button stays queued, the dialog is cancelled, and Take reports the
            // leftover.
            if (!plan_.empty() && plan_.front().file == file) {
                next = plan_.front();
                plan_.pop_front();
            }
            // Recorded before the answer is given: once the dialog closes, the command may return
            // and the test may call Take at once.
            seen_.push_back({file, shown.caption, shown.text, name});
        }
        // Called without the lock, since it may wait for other threads or remove the machine whose
        // dialog is open.
        if (next.meanwhile) next.meanwhile();
        if (!file) return next.button;
        while (!hostsim::AnswerFileDialog(dialog, next.path)) Sleep(20);
        return 0;
    }

    // Held for short accesses to plan_ and seen_, not while a dialog is polled or answered.
    std::mutex mutex_;
    std::deque<Planned> plan_;
    std::vector<Seen> seen_;
    hostsim::DialogWatcher watcher_;  // last: its thread uses the members above
};

// A box with the caption Vexor. Boxes with other captions are written out as a Seen where they are
// expected.
Seen Box(const char* text) { return {false, "Vexor", text}; }
Seen FileDialog() { return {true, "", ""}; }

// Two file dialogs are equal whatever their captions and texts, and name is left out for both
// kinds; a test that cares about the name reads it directly.
bool operator==(const Seen& a, const Seen& b) {
    return a.file == b.file && (a.file || (a.caption == b.caption && a.text == b.text));
}
// GoogleTest prints the lists with this when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << (s.file ? "file dialog" : s.caption + ": " + s.text);
}

const char kPreserve[] = "Do you want to preserve the script state?";

// Deletes what an earlier run left under this name. A test can then tell whether a command created
// the file, and a save dialog has nothing to ask about overwriting.
std::string TempPath(const char* name) {
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    const std::string path = std::string(folder) + name;
    DeleteFileA(path.c_str());
    return path;
}

// The marker for a file that can't be opened differs from the empty string, which stands for a
// file that exists but holds nothing.
std::string FileText(const std::string& path) {
    std::string bytes;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<none>";
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.append(buffer, n);
    CloseHandle(file);
    return bytes;
}

// A script whose state is `value` and whose OnLoad prints what it receives.
std::string Stateful(const std::string& name, const std::string& value) {
    // The value is pasted in as a Python expression, so a string needs quotes of its own: 'from A'
    // with its quotes makes OnSave return that text, and OnLoad then prints A got 'from A'.
    return "import buzz\n"
           "buzz.SetEventTarget('OnSave', lambda: " +
           value +
           ")\n"
           "buzz.SetEventTarget('OnLoad', lambda v: print('" +
           name +
           " got', repr(v)))\n"
           "print('" +
           name + " runs')\n";
}

// Ticks a machine about every millisecond on a thread of its own, as the
// host's audio thread does, until it is stopped.
class Ticking {
public:
    explicit Ticking(Tamsic::Vexor* machine)
        : thread_([this, machine] {
              while (!done_) {
                  machine->Tick();
                  ++ticks_;
                  Sleep(1);
              }
          }) {}
    ~Ticking() { Stop(); }
    Ticking(const Ticking&) = delete;
    Ticking& operator=(const Ticking&) = delete;
    int Ticks() const { return ticks_; }
    void Stop() {
        done_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<int> ticks_{0};
    WinThread thread_;  // last: it uses the two above
};

// Members are destroyed in reverse order, so dialogs, with its watcher, goes before host, and both
// go before the base class.
class Commands : public ScriptedMachine {
public:
    hostsim::MainFrame host{false};
    PlannedDialogs dialogs;
};

}  // namespace

TEST_F(Commands, ImportExportEditOutsideAndUpdateImport) {
    Tamsic::Vexor* machine = Start("");
    const std::string source = WriteTempFile("cmd_import.py", "print('imported')\r\nx = 1\r\n");
    dialogs.File(source);
    machine->Command(0);
    EXPECT_EQ(dialogs.Take(), std::vector<Seen>{FileDialog()});  // no question for an empty script
    EXPECT_EQ(machine->ScriptText(), "print('imported')\nx = 1\n");
    EXPECT_EQ(machine->ImportPath(), source);
    EXPECT_EQ(Console(machine), "imported\n");

    const std::string exported = TempPath("cmd_export.py");
    dialogs.File(exported);
    machine->Command(1);
    EXPECT_EQ(dialogs.Take(), std::vector<Seen>{FileDialog()});
    EXPECT_EQ(FileText(exported), "print('imported')\r\nx = 1\r\n");
    EXPECT_EQ(machine->ImportPath(), exported);

    WriteTempFile("cmd_export.py", "print('edited outside')\r\n");
    dialogs.Button(IDNO);
    machine->Command(2);
    EXPECT_EQ(dialogs.Take(), std::vector<Seen>{Box(kPreserve)});
    EXPECT_EQ(Console(machine), "edited outside\n");

    for (int index : {-1, 10, 100}) machine->Command(index);  // nothing
    EXPECT_TRUE(dialogs.Take().empty());
    EXPECT_EQ(Console(machine), "");
}

// A table of failures, each run on a new machine. The field shown is the exact list of dialogs
// expected, and check, where there is one, looks at what the failure left behind.
TEST_F(Commands, EveryFailureShowsItsBoxAndKeepsWhatItShould) {
    struct Case {
        const char* what;
        std::function<void(Commands&, Tamsic::Vexor*)> act;
        std::vector<Seen> shown;
        std::function<void(Commands&, Tamsic::Vexor*)> check;
    };
    const std::string raising = WriteTempFile("cmd_raises.py", "print('half')\n1 / 0\n");
    const std::string foreign = WriteTempFile("cmd_foreign.vxs", std::string("#### \1\0\0\0N", 9));
    // The header promises 16 bytes (0x10) but one byte, N, follows. The length 9 is passed because
    // the text holds zero bytes, at which a plain C string would end.
    const std::string shortState = WriteTempFile("cmd_short.vxs", std::string("####\x10\0\0\0N", 9));
    const std::string noState = TempPath("cmd_nostate.vxs");
    const std::string locked = WriteTempFile("cmd_locked.py", "old");
    const Case cases[] = {
        {"update without an imported file",
         [](Commands&, Tamsic::Vexor* m) { m->Command(2); },
         {Box("You must import a source file first.")},
         nullptr},
        {"import of a script that raises: no script, the path kept",
         [&](Commands& t, Tamsic::Vexor* m) {
             // The preserve question and the failure box that follow are not planned, so Answer
             // picks their buttons itself.
             t.dialogs.File(raising);
             m->Command(0);
         },
         {FileDialog(), Box(kPreserve), Box("Unable to read source file.")},
         [&](Commands&, Tamsic::Vexor* m) {
             EXPECT_EQ(m->ScriptText(), "");
             EXPECT_EQ(m->ImportPath(), raising);
             EXPECT_EQ(m->ScriptModule(), nullptr);
         }},
        {"update of a file that has gone",
         [&](Commands& t, Tamsic::Vexor* m) {
             const std::string gone = WriteTempFile("cmd_gone.py", "print('here')\n");
             t.dialogs.File(gone);
             m->Command(0);
             DeleteFileA(gone.c_str());
             m->Command(2);
         },
         {FileDialog(), Box(kPreserve), Box(kPreserve), Box("Unable to read source file.")},
         nullptr},
        {"export to a file that cannot be written",
         [&](Commands& t, Tamsic::Vexor* m) {
             // Differs from the old text in the file, so a write that got through would show in
             // the check.
             m->SetScriptText("new");
             // Share mode 0 keeps others from opening the file while this handle is held. It is
             // closed before the check, where FileText has to open the file itself.
             HANDLE hold = CreateFileA(locked.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
             t.dialogs.File(locked);
             t.dialogs.Button(IDYES);  // replace it?
             m->Command(1);
             CloseHandle(hold);
         },
         {FileDialog(), {false, "", ""}, Box("Unable to write source file.")},
         [&](Commands&, Tamsic::Vexor* m) {
             // A failed export must leave both the file and the import path as they were.
             EXPECT_EQ(FileText(locked), "old");
             EXPECT_EQ(m->ImportPath(), "");
         }},
        {"a state file of another kind",
         [&](Commands& t, Tamsic::Vexor* m) {
             t.dialogs.File(foreign);
             m->Command(4);
         },
         {FileDialog(), Box("Unable to import state file.")},
         nullptr},
        {"a state file shorter than it says: nothing changes",
         [&](Commands& t, Tamsic::Vexor* m) {
             // A known buffer makes a partial import visible: the check expects these four bytes
             // unchanged.
             m->SetStateBuffer({'k', 'e', 'p', 't'});
             t.dialogs.File(shortState);
             m->Command(4);
         },
         {FileDialog(), Box("Unable to import state file.")},
         [](Commands&, Tamsic::Vexor* m) {
             EXPECT_EQ(m->StateBuffer(), (std::vector<char>{'k', 'e', 'p', 't'}));
         }},
        {"export of state without OnSave: no file",
         [&](Commands& t, Tamsic::Vexor* m) {
             // The script all cases start with sets OnLoad but no OnSave, so there is no state to
             // write. The path was cleared by TempPath, and the check expects that no file was
             // made there.
             t.dialogs.File(noState);
             m->Command(5);
         },
         {FileDialog(), Box("Unable to export state file.")},
         [&](Commands&, Tamsic::Vexor*) { EXPECT_EQ(FileText(noState), "<none>"); }},
        {"every dialog cancelled: nothing at all",
         [](Commands& t, Tamsic::Vexor* m) {
             // Command 2 is left out because it opens no file dialog that could be cancelled.
             for (int index : {0, 1, 4, 5}) {
                 t.dialogs.File("");
                 m->Command(index);
             }
         },
         {FileDialog(), FileDialog(), FileDialog(), FileDialog()},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tamsic::Vexor* machine = Start("import buzz\nbuzz.SetEventTarget('OnLoad', lambda v: print('OnLoad'))\n");
        c.act(*this, machine);
        std::vector<Seen> seen = dialogs.Take();
        // The overwrite question is the dialog's own: its text is not ours to check.
        for (Seen& s : seen)
            if (!s.file && s.caption != "Vexor") s = {false, "", ""};
        EXPECT_EQ(seen, c.shown);
        // The starting script would print this word if state were handed to it. None of the
        // failures may do that.
        EXPECT_EQ(Console(machine).find("OnLoad"), std::string::npos);
        if (c.check) c.check(*this, machine);
        Destroy(machine);
        // This flag is global and outlives the machine, so it is put back before the next pass.
        Tamsic::g_askBeforeRunning = false;
    }
}

// Exports the state and imports it again on the same machine, then compares what OnLoad printed
// with the value. The values cover a number, a string, nested containers with bytes and a large
// integer, and an empty list.
TEST_F(Commands, StateFilesGiveOnLoadWhatOnSaveReturned) {
    const char* const values[] = {
        "42",
        "'text'",
        "{'a': [1, 2.5, None, True], 'b': (b'\\x00\\xff', 'caf\\xe9 \\u2603'), 'c': {3, 4}, 'd': 10**30}",
        "[]",
    };
    for (const char* value : values) {
        SCOPED_TRACE(value);
        Tamsic::Vexor* machine = Start(Stateful("A", value));
        // Console hands over the text so far and empties it. Without this call the start-up line A
        // runs would end up in the text compared below.
        Console(machine);
        const std::string path = TempPath("cmd_state.vxs");
        dialogs.File(path);
        machine->Command(5);
        dialogs.File(path);
        machine->Command(4);
        EXPECT_EQ(dialogs.Take(), (std::vector<Seen>{FileDialog(), FileDialog()}));
        const std::string bytes = FileText(path);
        ASSERT_GE(bytes.size(), 8u);
        EXPECT_EQ(bytes.substr(0, 4), "####");
        // The file is four marker bytes, a four-byte length and the data. In a file of 20 bytes
        // the integer at offset 4 must be 12.
        EXPECT_EQ(static_cast<size_t>(hostsim::IntAt(std::vector<uint8_t>(bytes.begin(), bytes.end()), 4)),
                  bytes.size() - 8);
        const std::string loaded = Console(machine);
        // The machine's own Python works out the expected text by printing the repr of the same
        // expression, so no repr has to be written by hand here.
        const std::string line = "print('A got', repr(" + std::string(value) + "))";
        EXPECT_EQ(RunLines(machine, {line.c_str()}), loaded);
        EXPECT_NE(loaded.find("A got"), std::string::npos);
        Destroy(machine);
        Tamsic::g_askBeforeRunning = false;
    }
}

// With Yes, the old script's OnSave result goes to the new script's OnLoad. With No, OnLoad gets
// what the state buffer already held.
TEST_F(Commands, ThePreserveQuestionDecidesWhatTheNewScriptLoads) {
    Tamsic::Vexor* machine = Start(Stateful("A", "'from A'"));
    const std::string b = WriteTempFile("cmd_b.py", Stateful("B", "'from B'"));
    dialogs.File(b);
    dialogs.Button(IDYES);
    machine->Command(0);
    EXPECT_EQ(dialogs.Take(), (std::vector<Seen>{FileDialog(), Box(kPreserve)}));
    EXPECT_EQ(Console(machine), "B runs\nB got 'from A'\n");

    // No keeps the state buffer as it is: here what the last save captured.
    Save(machine);
    // The file is unchanged, so B is replaced by itself. Getting 'from B' shows that the buffer
    // came from the Save above and not from the earlier hand-over.
    dialogs.Button(IDNO);
    machine->Command(2);
    EXPECT_EQ(dialogs.Take(), std::vector<Seen>{Box(kPreserve)});
    EXPECT_EQ(Console(machine), "B runs\nB got 'from B'\n");
}

// Three threads take part: this one is blocked in the command, the audio thread ticks both
// machines, and the watcher's thread counts those ticks before it cancels the dialog.
TEST_F(Commands, TheAudioThreadTicksEveryInstanceWhileADialogIsOpen) {
    const char* const counter = "import buzz\nbuzz.SetEventTarget('OnTick', lambda: None)\n";
    Tamsic::Vexor* a = Start(counter);
    Tamsic::Vexor* b = Create(nullptr, "Vexor B");
    b->SetScriptText(counter);
    Tick(b);
    Tick(b);
    std::atomic<bool> stop{false};
    // Counted per machine, so that one that stands still can't hide behind the other.
    std::atomic<int> ticks[2] = {{0}, {0}};
    WinThread audio([&] {
        while (!stop) {
            a->Tick();
            ++ticks[0];
            b->Tick();
            ++ticks[1];
            Sleep(2);
        }
    });
    int during[2] = {0, 0};
    // Counts from a snapshot, as ticks from before the dialog opened prove nothing. If the wait
    // gives up early, the smaller counts land in during and fail the checks at the end.
    dialogs.File("", [&] {
        const int before[2] = {ticks[0], ticks[1]};
        WaitUntil([&] { return ticks[0] - before[0] > 10 && ticks[1] - before[1] > 10; });
        for (int i = 0; i < 2; ++i) during[i] = ticks[i] - before[i];
    });
    a->Command(0);
    // The audio thread uses both machines and these local variables, so it has to end before the
    // test does.
    stop = true;
    audio.join();
    EXPECT_EQ(dialogs.Take(), std::vector<Seen>{FileDialog()});
    EXPECT_GT(during[0], 10);
    EXPECT_GT(during[1], 10);
}

// The same word arrives in three encodings. It must count as 4 characters, print as the single
// byte E9, and leave the script's bytes untouched, even after a reload from the song. The UTF-8
// case is the telling one: its last letter is two bytes, C3 A9, in the file.
TEST_F(Commands, ScriptsInTheHostsCodePageRunAndTravelInTheSong) {
    struct Case {
        const char* what;
        std::string file;
    };
    const Case cases[] = {
        {"cp1252 without a declaration", "# caf\xe9\nprint('caf\xe9', len('caf\xe9'))\n"},
        {"UTF-8", "# caf\xc3\xa9\nprint('caf\xc3\xa9', len('caf\xc3\xa9'))\n"},
        {"a declared encoding", "# -*- coding: latin-1 -*-\nprint('caf\xe9', len('caf\xe9'))\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tamsic::Vexor* machine = Start("");
        dialogs.File(WriteTempFile("cmd_codepage.py", c.file));
        machine->Command(0);
        // The list is not compared here, but Take still fails the test if the planned file was not
        // asked for.
        dialogs.Take();
        EXPECT_EQ(Console(machine), "caf\xe9 4\n");
        EXPECT_EQ(machine->ScriptText(), c.file);
        Tamsic::Vexor* loaded = Reload(machine);
        EXPECT_EQ(Console(loaded), "caf\xe9 4\n");
        Destroy(loaded);
        Tamsic::g_askBeforeRunning = false;
    }
}

// Takes the machine away while its own command waits for an answer. When the dialog closes, the
// command must stop: no further dialog, no file written, and the other machine still works.
TEST_F(Commands, RemovingTheMachineWhileItsDialogIsOpenLeavesTheRestAlone) {
    struct Case {
        const char* what;
        int command;
        // Plans the dialogs; `remove` takes the machine out of the song.
        std::function<void(PlannedDialogs&, const std::function<void()>& remove)> plan;
        std::vector<Seen> shown;
    };
    const std::string source = WriteTempFile("cmd_removal.py", "print('imported')\n");
    // Not a valid state file, so a command that carried on with the import would be expected to
    // show its failure box, which is not in the list of shown dialogs.
    const std::string state = WriteTempFile("cmd_removal.vxs", "not a state file");
    // Shared by both export cases. It has to stay absent throughout, which is checked after every
    // case.
    const std::string written = TempPath("cmd_removal_written");
    const Case cases[] = {
        {"import script, in the file dialog",
         0,
         [&](PlannedDialogs& d, auto& remove) { d.File(source, remove); },
         {FileDialog()}},
        {"import script, in the preserve question",
         0,
         [&](PlannedDialogs& d, auto& remove) {
             d.File(source);
             d.Button(IDYES, remove);
         },
         {FileDialog(), Box(kPreserve)}},
        {"update import, in the preserve question",
         2,
         [&](PlannedDialogs& d, auto& remove) { d.Button(IDYES, remove); },
         {Box(kPreserve)}},
        {"export script, in the file dialog",
         1,
         [&](PlannedDialogs& d, auto& remove) { d.File(written, remove); },
         {FileDialog()}},
        {"import state, in the file dialog",
         4,
         [&](PlannedDialogs& d, auto& remove) { d.File(state, remove); },
         {FileDialog()}},
        {"export state, in the file dialog",
         5,
         [&](PlannedDialogs& d, auto& remove) { d.File(written, remove); },
         {FileDialog()}},
    };
    const OnUiThread ui;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tamsic::Vexor* other = Create(nullptr, "Other");
        Tick(other);
        Tick(other);
        Tamsic::Vexor* machine = Start(Stateful("A", "'state'"));
        dialogs.File(source);
        machine->Command(0);  // an import path for the update
        // Clears the record of the preparing import, so that the comparison below covers the
        // case's own dialogs.
        dialogs.Take();
        Console(machine);
        // The removal is called from the watcher's thread, so it passes Destroy to ui.Run and does
        // not call it there directly.
        c.plan(dialogs, [&] { ui.Run([&] { Destroy(machine); }); });
        machine->Command(c.command);
        EXPECT_EQ(dialogs.Take(), c.shown);
        EXPECT_EQ(FileText(written), "<none>");
        // The song goes on: another machine runs typed lines.
        EXPECT_EQ(RunLines(other, {"print(6 * 7)", ""}), "42\n");
        Destroy(other);
        Tamsic::g_askBeforeRunning = false;
    }
}

// Checks the name twice: from FileNameFor directly, and as the export dialogs really opened with
// it. Both dialogs are cancelled, so no file is written.
TEST_F(Commands, FileDialogsSuggestANameWindowsAccepts) {
    struct Case {
        const char* machineName;
        std::string py, vxs;
    };
    const std::string longName(300, 'n');
    // Characters that Windows forbids, and the tab, become underscores. A reserved device name
    // gets one after its base, before any further dot: LPT1.backup gives LPT1_.backup. COM10 is
    // not reserved and stays. Long names are cut so that the whole is 255 characters: 252 + 3 for
    // .py, 251 + 4 for .vxs.
    const Case cases[] = {
        {"Vexor", "Vexor.py", "Vexor.vxs"},
        {"aux ", "aux _.py", "aux _.vxs"},
        {"a<b>c:d\"e/f\\g|h?i*j\tk", "a_b_c_d_e_f_g_h_i_j_k.py", "a_b_c_d_e_f_g_h_i_j_k.vxs"},
        {longName.c_str(), std::string(252, 'n') + ".py", std::string(251, 'n') + ".vxs"},
        {"con", "con_.py", "con_.vxs"},
        {"LPT1.backup", "LPT1_.backup.py", "LPT1_.backup.vxs"},
        {"COM10", "COM10.py", "COM10.vxs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machineName);
        EXPECT_EQ(Tamsic::FileNameFor(c.machineName, "py"), c.py);
        Tamsic::Vexor* machine = Create(nullptr, c.machineName);
        dialogs.File("");
        machine->Command(1);
        dialogs.File("");
        machine->Command(5);
        const std::vector<Seen> seen = dialogs.Take();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].name, c.py);
        EXPECT_EQ(seen[1].name, c.vxs);
        Destroy(machine);
        Tamsic::g_askBeforeRunning = false;
    }
}

// Module code that loops during "&Update Import" runs beside the console,
// whose windows keep answering: Ctrl+C or Ctrl+Break at its prompt stops it,
// the update fails as for any raising module, and the song ticks all along.
TEST_F(Commands, ModuleCodeLoopingDuringUpdateImportIsStoppedAtThePrompt) {
    Tamsic::Vexor* machine = Start("");
    Tamsic::Vexor* other = Create(nullptr, "Other");
    other->SetScriptText("import buzz\nbuzz.SetEventTarget('OnTick', lambda: None)\n");
    Tick(other);
    Tick(other);
    const std::string path = WriteTempFile("cmd_loops.py", "print('first')\n");
    dialogs.File(path);
    machine->Command(0);
    dialogs.Take();
    Console(machine);
    const HWND prompt = ConsoleOf(*machine).PromptWindow();
    struct Key {
        const char* what;
        UINT message;
        WPARAM key;
    };
    for (const Key& key : {Key{"Ctrl+C", WM_CHAR, 3}, Key{"Ctrl+Break", WM_KEYDOWN, VK_CANCEL}}) {
        SCOPED_TRACE(key.what);
        WriteTempFile("cmd_loops.py", "print('looping')\nwhile True: pass\n");
        std::atomic<bool> done{false};
        std::atomic<int> ticks{0};
        WinThread audio([&] {
            while (!done) {
                machine->Tick();
                other->Tick();
                ++ticks;
                Sleep(1);
            }
        });
        // Once the loop runs and the song has ticked on beside it, the key is
        // posted as a keyboard posts it, to the prompt of the thread that
        // runs the command.
        std::atomic<int> tickedWhileLooping{0};
        WinThread person([&] {
            const bool looping =
                WaitUntil([&] { return ConsoleOf(*machine).OutputText().compare(0, 7, "looping") == 0; });
            if (!looping) return;
            const int before = ticks;
            WaitUntil([&] { return ticks - before >= 100; });
            tickedWhileLooping = ticks - before;
            PostMessageA(prompt, key.message, key.key, 0);
        });
        dialogs.Button(IDNO);
        dialogs.Button(IDOK);
        machine->Command(2);
        done = true;
        person.join();
        audio.join();
        EXPECT_EQ(dialogs.Take(), (std::vector<Seen>{Box(kPreserve), Box("Unable to read source file.")}));
        EXPECT_GE(tickedWhileLooping, 100);
        const std::string shown = Console(machine);
        EXPECT_EQ(shown.rfind("looping\nTraceback (most recent call last):\n", 0), 0u) << shown;
        EXPECT_NE(shown.find("KeyboardInterrupt\n"), std::string::npos) << shown;
        WriteTempFile("cmd_loops.py", "print('fixed')\n");
        machine->Command(2);  // no question: the failed update left no script
        EXPECT_EQ(Console(machine), "fixed\n");
        EXPECT_TRUE(dialogs.Take().empty());
    }
}

// Module code of a load that the window thread starts runs beside it: the
// window thread dispatches every message meanwhile, so that the host's main
// window answers its menu, the console answers Ctrl+C, and the song ticks;
// the host may even remove the machine from there.
TEST_F(Commands, ModuleCodeThatRunsOnLeavesTheWindowThreadAnswering) {
    enum class Way { kImport, kUpdate, kLoadGate };
    enum class Then { kCtrlC, kWait, kRemove };
    struct Case {
        const char* what;
        Way start;
        const char* script;  // prints "running" first
        Then then;
        bool sayLong;                   // waits for the console's word that it runs on
        std::vector<Seen> shown;        // the dialogs after the file dialog and the preserve question
        std::vector<std::string> said;  // what the console shows, in order
    };
    const char* const loops = "print('running')\nwhile True: pass\n";
    const char* const sleeps = "import time\nprint('running')\ntime.sleep(2)\nprint('woke')\n";
    const std::vector<std::string> interrupted = {"running\nTraceback (most recent call last):\n",
                                                  "KeyboardInterrupt\n"};
    const Case cases[] = {
        {"import, a loop, Ctrl+C",
         Way::kImport,
         loops,
         Then::kCtrlC,
         false,
         {Box("Unable to read source file.")},
         interrupted},
        {"update import, a loop, Ctrl+C",
         Way::kUpdate,
         loops,
         Then::kCtrlC,
         false,
         {Box("Unable to read source file.")},
         interrupted},
        {"the load at the second tick, a loop said after 10 s, Ctrl+C",
         Way::kLoadGate,
         loops,
         Then::kCtrlC,
         true,
         {},
         {"running\n", "Vexor: the module code of the load still runs after 10 s; Ctrl+C at the prompt stops it.\n",
          "KeyboardInterrupt\n"}},
        {"the load at the second tick, a loop stopped at the load's bound",
         Way::kLoadGate,
         loops,
         Then::kWait,
         true,
         {},
         {"running\n", "Vexor: the module code of the load still runs after 10 s; Ctrl+C at the prompt stops it.\n",
          "Vexor: the module code of the load ran 60 s; it is stopped.\n"}},
        {"import, a sleep in C", Way::kImport, sleeps, Then::kWait, false, {}, {"running\nwoke\n"}},
        {"the load at the second tick, a sleep in C",
         Way::kLoadGate,
         sleeps,
         Then::kWait,
         false,
         {},
         {"running\nwoke\n"}},
        {"import, a loop, the machine removed from the host's menu", Way::kImport, loops, Then::kRemove, false, {}, {}},
        {"update import, a loop, the machine removed from the host's menu",
         Way::kUpdate,
         loops,
         Then::kRemove,
         false,
         {},
         {}},
        {"the load at the second tick, a loop, the machine removed",
         Way::kLoadGate,
         loops,
         Then::kRemove,
         false,
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tamsic::Vexor* other = Create(nullptr, "Other");
        other->SetScriptText("import buzz\nbuzz.SetEventTarget('OnTick', lambda: None)\n");
        Tick(other);
        Tick(other);
        const std::string path = WriteTempFile("cmd_runs_on.py", "print('first')\n");
        Tamsic::Vexor* machine = nullptr;
        if (c.start == Way::kLoadGate) {
            machine = Create();
            machine->SetScriptText(c.script);
            machine->Tick();  // the second tick posts the gate
        } else {
            machine = Start("");
            if (c.start == Way::kUpdate) {
                dialogs.File(path);
                machine->Command(0);
                dialogs.Take();
                dialogs.Button(IDNO);
            } else {
                dialogs.File(path);
            }
            Console(machine);
            WriteTempFile("cmd_runs_on.py", c.script);
        }
        const HWND prompt = ConsoleOf(*machine).PromptWindow();
        std::atomic<bool> removed{false};
        Ticking audio(other);
        std::atomic<DWORD> askedAt{0}, answeredAfter{INFINITE};
        bool consoleShown = false;
        host.onMenu = [&](WORD id) {
            if (id != 41) return;
            answeredAfter = GetTickCount() - askedAt;
            if (c.then == Then::kRemove) {
                Destroy(machine);
                removed = true;
                return;
            }
            // "Show Console" from the machine's menu shows it at once, for Ctrl+C.
            machine->Command(6);
            consoleShown = IsWindowVisible(GetAncestor(machine->ConsoleWindow(), GA_ROOT));
        };
        std::string seenText;
        std::atomic<int> tickedMeanwhile{0};
        WinThread person([&] {
            const auto shows = [&](const char* text) {
                return WaitUntil(
                    [&] { return removed || ConsoleOf(*machine).OutputText().find(text) != std::string::npos; }, 15000);
            };
            if (!shows("running")) return;
            const int before = audio.Ticks();
            WaitUntil([&] { return audio.Ticks() - before >= 100; });
            tickedMeanwhile = audio.Ticks() - before;
            // The host's menu, as a person picks it while the module code runs.
            askedAt = GetTickCount();
            PostMessageA(host.hwnd(), WM_COMMAND, 41, 0);
            const bool answered = WaitUntil([&] { return answeredAfter != INFINITE; }, 3000);
            if (c.sayLong) shows("still runs after 10 s");
            // Without an answer the code is stopped all the same, so that the case ends.
            if ((c.then == Then::kCtrlC || !answered) && !removed) PostMessageA(prompt, WM_CHAR, 3, 0);
        });
        if (c.start == Way::kLoadGate) {
            // The second tick; the gate it posts runs here, and with it the load.
            song->TickMachines();
            machine->Tick();
            const HWND console = machine->ConsoleWindow();
            MSG msg;
            while (PeekMessageA(&msg, console, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        } else
            machine->Command(c.start == Way::kImport ? 0 : 2);
        person.join();
        audio.Stop();
        host.onMenu = nullptr;
        EXPECT_LE(answeredAfter, 1000u) << "the host's main window did not answer while the module code ran";
        EXPECT_GE(tickedMeanwhile, 100);
        std::vector<Seen> seen = dialogs.Take();
        if (c.start == Way::kUpdate && !seen.empty() && seen.front() == Box(kPreserve)) seen.erase(seen.begin());
        if (c.start == Way::kImport && !seen.empty() && seen.front() == FileDialog()) seen.erase(seen.begin());
        EXPECT_EQ(seen, c.shown);
        // The song goes on: the other machine runs typed lines.
        EXPECT_EQ(RunLines(other, {"print(6 * 7)", ""}), "42\n");
        if (c.then == Then::kRemove) {
            EXPECT_TRUE(removed);
        } else {
            EXPECT_TRUE(consoleShown);
            const std::string shown = Console(machine);
            size_t at = 0;
            for (const std::string& text : c.said) {
                const size_t found = shown.find(text, at);
                EXPECT_NE(found, std::string::npos) << "the console lacks, in order: " << text << "\n" << shown;
                if (found != std::string::npos) at = found + text.size();
            }
            Destroy(machine);
        }
        Destroy(other);
        Tamsic::g_askBeforeRunning = false;
    }
}

namespace {

// [in a handler] `reenter(index)`: the host's command `index` reaches the
// machine now, as from a modal loop that the script runs on the window thread.
PyObject* Reenter(PyObject* self, PyObject* arg) {
    auto* machine = static_cast<Tamsic::Vexor*>(PyCapsule_GetPointer(self, "test.machine"));
    const long index = PyLong_AsLong(arg);
    if (!machine || (index == -1 && PyErr_Occurred())) return nullptr;
    machine->Command(static_cast<int>(index));
    Py_RETURN_NONE;
}
PyMethodDef kReenter = {"reenter", Reenter, METH_O, nullptr};

}  // namespace

// Update Import and Watch Import that come while OnSave runs on the window
// thread wait until it has returned; they then run as if chosen afterwards.
TEST_F(Commands, ACommandFromTheScriptsOwnModalLoopWaitsForItsHandler) {
    struct Case {
        int command;
        const char* shown;  // the console after the command ran
    };
    const Case cases[] = {{2, "reentered runs\n"}, {7, "Watching "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string path = TempPath("reentered.py");
        const std::string script =
            "import buzz\n"
            "def save():\n"
            "    reenter(" +
            std::to_string(c.command) +
            ")\n"
            "    print('save returns')\n"
            "    return 1\n"
            "buzz.SetEventTarget('OnSave', save)\n"
            "print('reentered runs')\n";
        WriteTempFile("reentered.py", script);
        Tamsic::Vexor* machine = Start("");
        ASSERT_TRUE(machine->ImportScript(path));
        {
            Tamsic::InterpreterEntry entry(machine->Interpreter());
            Tamsic::PyRef capsule(PyCapsule_New(machine, "test.machine", nullptr));
            Tamsic::PyRef function(PyCFunction_New(&kReenter, capsule.get()));
            ASSERT_EQ(PyModule_AddObjectRef(machine->ScriptModule(), "reenter", function.get()), 0);
        }
        Console(machine);
        hostsim::OutputStream out;
        machine->Save(&out);
        std::string shown = Console(machine);
        EXPECT_EQ(shown, "save returns\n");
        for (int i = 0; i < 100 && shown.find(c.shown) == std::string::npos; ++i) {
            Pump();
            Sleep(10);
            shown += Console(machine);
        }
        EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
        dialogs.Take();
        Destroy(machine);
    }
}

namespace {

// [in a handler] `pump(ms)`: this thread's messages dispatched for that long,
// as a modal loop of the script's would (a message box through ctypes, which
// gives the interpreter up meanwhile).
PyObject* PumpFor(PyObject*, PyObject* arg) {
    const long ms = PyLong_AsLong(arg);
    if (ms == -1 && PyErr_Occurred()) return nullptr;
    Py_BEGIN_ALLOW_THREADS
    for (const DWORD start = GetTickCount(); GetTickCount() - start < static_cast<DWORD>(ms); Sleep(1)) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}
PyMethodDef kPumpFor = {"pump", PumpFor, METH_O, nullptr};

// The scenarios below may hang or end the process on a machine that lets
// the gate in: each runs in a child process of this program.
ChildResult RunInChild(const std::string& test) {
    char name[MAX_PATH];
    GetModuleFileNameA(nullptr, name, sizeof name);
    // A Winelib program names itself without the file's ".so".
    std::string self = name;
    if (GetFileAttributesA(self.c_str()) == INVALID_FILE_ATTRIBUTES) self += ".so";
    return RunChild(self, {"--gtest_filter=Commands.DISABLED_" + test, "--gtest_also_run_disabled_tests"}, 60000);
}

void ExpectPassesInChild(const std::string& test) {
    SCOPED_TRACE(test);
    const ChildResult r = RunInChild(test);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out << r.err;
}

// The script's module gets `pump`.
void AddPump(Tamsic::Vexor* machine) {
    Tamsic::InterpreterEntry entry(machine->Interpreter());
    Tamsic::PyRef function(PyCFunction_New(&kPumpFor, nullptr));
    ASSERT_EQ(PyModule_AddObjectRef(machine->ScriptModule(), "pump", function.get()), 0);
}

// What the console shows while this thread handles its messages, until it shows `text` (5 s at most).
std::string PumpUntilShown(Tamsic::Vexor* machine, const std::string& text) {
    std::string shown;
    for (int i = 0; i < 500 && shown.find(text) == std::string::npos; ++i) {
        ScriptedMachine::Pump();
        Sleep(10);
        shown += ScriptedMachine::Console(machine);
    }
    return shown;
}

}  // namespace

// The load gate of the second tick that reaches the machine while its own
// script code runs on the window thread (a modal loop in OnSave, the wait of
// an import's module code) waits until that code has returned, then runs as
// if it had come afterwards: never a load nested in the script's own call.
TEST_F(Commands, ALoadGateThatComesWhileTheScriptRunsHereWaitsForIt) {
    for (const char* scenario : {"GateDuringOnSave", "GateDuringImport"}) ExpectPassesInChild(scenario);
}

TEST_F(Commands, DISABLED_GateDuringOnSave) {
    const std::string path = WriteTempFile("gate_onsave.py",
                                           "import buzz\n"
                                           "def save():\n"
                                           "    print('saving')\n"
                                           "    pump(100)\n"
                                           "    print('save returns')\n"
                                           "    return 1\n"
                                           "buzz.SetEventTarget('OnSave', save)\n"
                                           "print('script runs')\n");
    Tamsic::Vexor* machine = Create();
    ASSERT_TRUE(machine->ImportScript(path));
    AddPump(machine);
    EXPECT_EQ(Console(machine), "script runs\n");
    // The second tick posts the gate, which the window thread has not taken yet.
    machine->Tick();
    machine->Tick();
    hostsim::OutputStream out;
    machine->Save(&out);
    EXPECT_EQ(Console(machine), "saving\nsave returns\n");
    EXPECT_EQ(PumpUntilShown(machine, "script runs\n"), "script runs\n");
}

TEST_F(Commands, DISABLED_GateDuringImport) {
    Tamsic::Vexor* machine = Create();
    machine->SetScriptText("print('song script')\n");
    machine->Tick();
    // Another machine's gate that comes meanwhile waits for the load too.
    Tamsic::Vexor* other = Create(nullptr, "Other");
    other->SetScriptText("print('other runs')\n");
    other->Tick();
    const std::string path = WriteTempFile("gate_import.py",
                                           "import time\n"
                                           "print('imported')\n"
                                           "time.sleep(0.5)\n"
                                           "print('imported ends')\n");
    // The second tick comes while the import's module code runs.
    WinThread audio([&] {
        if (!WaitUntil([&] { return ConsoleOf(*machine).OutputText().find("imported") != std::string::npos; })) return;
        machine->Tick();
        other->Tick();
    });
    dialogs.File(path);
    machine->Command(0);
    audio.join();
    EXPECT_EQ(Console(machine), "imported\nimported ends\n");
    EXPECT_EQ(Console(other), "");
    // The gate then loads the script the machine has: the one imported.
    EXPECT_EQ(PumpUntilShown(machine, "imported ends\n"), "imported\nimported ends\n");
    EXPECT_EQ(PumpUntilShown(other, "other runs\n"), "other runs\n");
    dialogs.Take();
}

// The host removes the machine from a modal loop that one of its handlers
// runs on the window thread: the handler returns to find it gone, and its
// interpreter, which it still runs in, is not ended under it.
TEST_F(Commands, AMachineRemovedFromItsHandlersModalLoopLeavesItsInterpreterToIt) {
    for (const char* handler : {"OnSave", "OnLoad", "OnDescribeValue"})
        ExpectPassesInChild(std::string("RemovedInModalLoopOf") + handler);
}

namespace {

// The child's side: `handler` pumps while the host's menu removes the machine.
void RemovedInModalLoopOf(Commands& t, const char* handler, const std::function<void(Tamsic::Vexor*)>& call) {
    Tamsic::Vexor* other = t.Start("import buzz\nbuzz.SetEventTarget('OnTick', lambda: None)\n");
    const std::string script =
        "import buzz\nbuzz.SetTimeBudget(None)\n"
        "def modal(*args):\n    print('modal loop')\n    pump(300)\n    print('returned')\n"
        "    return 1\nbuzz.SetEventTarget('" +
        std::string(handler) + "', modal)\n";
    Tamsic::Vexor* machine = t.Create(nullptr, "Removed");
    ASSERT_TRUE(machine->ImportScript(WriteTempFile("cmd_removed.py", script)));
    AddPump(machine);
    bool removed = false;
    t.host.onMenu = [&](WORD) {
        t.Destroy(machine);
        removed = true;
    };
    PostMessageA(t.host.hwnd(), WM_COMMAND, 42, 0);
    call(machine);
    t.host.onMenu = nullptr;
    EXPECT_TRUE(removed);
    EXPECT_EQ(t.RunLines(other, {"print(6 * 7)", ""}), "42\n");
    t.dialogs.Take();
}

}  // namespace

TEST_F(Commands, DISABLED_RemovedInModalLoopOfOnSave) {
    RemovedInModalLoopOf(*this, "OnSave", [](Tamsic::Vexor* m) {
        hostsim::OutputStream out;
        m->Save(&out);
    });
}

TEST_F(Commands, DISABLED_RemovedInModalLoopOfOnLoad) {
    const std::string state = WriteTempFile("cmd_removed_state.vxs", std::string("####\5\0\0\0\xe9\1\0\0\0", 13));
    RemovedInModalLoopOf(*this, "OnLoad", [&](Tamsic::Vexor* m) {
        dialogs.File(state);
        m->Command(4);
    });
}

TEST_F(Commands, DISABLED_RemovedInModalLoopOfOnDescribeValue) {
    RemovedInModalLoopOf(*this, "OnDescribeValue", [](Tamsic::Vexor* m) { m->DescribeValue(1, 5); });
}

// Handlers that the host's window thread calls run within the machine's
// time budget there too: one that loops is stopped, and the thread (with it
// the host's windows) is free again within the budget, while the other
// machine ticks on. The calls come from a thread with a window of its own,
// as the host's window thread has.
TEST_F(Commands, HandlersThatLoopOnTheWindowThreadAreStoppedWithinTheBudget) {
    struct Case {
        const char* handler;
        std::function<void(Tamsic::Vexor*)> call;  // as the host's window thread calls it
    };
    const std::string state = WriteTempFile("cmd_loop_state.vxs", std::string("####\5\0\0\0\xe9\1\0\0\0", 13));
    const Case cases[] = {
        {"OnSave",
         [](Tamsic::Vexor* m) {
             hostsim::OutputStream out;
             m->Save(&out);
         }},
        {"OnLoad",
         [&](Tamsic::Vexor* m) {
             dialogs.File(state);
             m->Command(4);
         }},
        {"OnDescribeValue", [](Tamsic::Vexor* m) { m->DescribeValue(1, 5); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handler);
        Tamsic::Vexor* other = Start("import buzz\nbuzz.SetEventTarget('OnTick', lambda: None)\n");
        // Ten seconds: a machine that does not stop it gets it back only then.
        const std::string loops =
            "import buzz, time\nbuzz.SetTimeBudget(100)\n"
            "def loops(*args):\n    end = time.monotonic() + 10\n"
            "    while time.monotonic() < end: pass\n    return 1\n"
            "buzz.SetEventTarget('" +
            std::string(c.handler) + "', loops)\n";
        Tamsic::Vexor* machine = Create(nullptr, "Looping");
        ASSERT_TRUE(machine->ImportScript(WriteTempFile("cmd_loop_handler.py", loops)));
        Console(machine);
        Ticking audio(other);
        DWORD took = 0;
        std::atomic<bool> returned{false};
        WinThread window([&] {
            const HWND own = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
            const DWORD start = GetTickCount();
            c.call(machine);
            took = GetTickCount() - start;
            DestroyWindow(own);
            returned = true;
        });
        // This thread shows the console's text meanwhile.
        while (!returned) {
            Pump();
            Sleep(10);
        }
        window.join();
        const int ticked = audio.Ticks();
        audio.Stop();
        EXPECT_LT(took, 2000u);
        EXPECT_GE(ticked, 50);
        const std::string shown = Console(machine);
        EXPECT_NE(shown.find("KeyboardInterrupt: " + std::string(c.handler) +
                             " ran longer than its 100 ms budget on the window thread\n"),
                  std::string::npos)
            << shown;
        dialogs.Take();
        Destroy(machine);
        Destroy(other);
        Tamsic::g_askBeforeRunning = false;
    }
}

// "&Trust This Script" (8) and "&Forget Trust in This Script" (9): the file
// lists the digests of the trusted texts, and the console says what was done.
TEST_F(Commands, TrustAndForgetKeepTheTrustFileAndSaySo) {
    EXPECT_EQ(Tamsic::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Tamsic::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string a = "print('a')\n", b = "print('b')\n";
    const std::string ha = Tamsic::Sha256Hex(a), hb = Tamsic::Sha256Hex(b);
    const auto trusted = [](const std::string& digest) {
        return "Vexor: trusted this script (SHA-256 " + digest.substr(0, 12);
    };
    const std::string notTrusted = "Vexor: this script was not trusted";
    const std::string replaced = "Vexor: replaced the damaged trust file ";
    std::string upper = hb;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string none = "<none>", folderIsAFile = "<folder is a file>";
    struct Case {
        const char* what;
        std::string before;                              // the file, `none` or `folderIsAFile`
        std::vector<std::pair<std::string, int>> steps;  // a script text, then the command
        std::vector<std::string> after;                  // the digests listed, or {none} for no file
        std::vector<std::string> said;                   // how the console's lines start
    };
    const Case cases[] = {
        {"trust, the folder made", none, {{a, 8}}, {ha}, {trusted(ha)}},
        {"trust twice", none, {{a, 8}, {a, 8}}, {ha}, {trusted(ha), "Vexor: this script is trusted already"}},
        {"trust two, forget one",
         none,
         {{a, 8}, {b, 8}, {a, 9}},
         {hb},
         {trusted(ha), trusted(hb), "Vexor: forgot the trust in this script (SHA-256 " + ha.substr(0, 12)}},
        {"forget what is not trusted", none, {{a, 9}}, {none}, {notTrusted}},
        {"no script",
         none,
         {{"", 8}, {"", 9}},
         {none},
         {"Vexor: this machine has no script to trust.", "Vexor: this machine has no script, so no trust to forget."}},
        {"a damaged file replaced by a trust", "junk\n" + ha + "\n", {{a, 8}}, {ha}, {replaced, trusted(ha)}},
        {"a damaged file replaced by a forget", ha + " \n", {{a, 9}}, {}, {replaced, notTrusted}},
        {"a file edited by hand: comments, blank lines, CR LF, upper case",
         "# mine\r\n\r\n" + upper + "\r\n",
         {{b, 8}, {a, 8}},
         {hb, ha},
         {"Vexor: this script is trusted already", trusted(ha)}},
        {"a file that cannot be written", folderIsAFile, {{a, 8}}, {none}, {"Vexor: the trust file "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TrustFolder trust("vexor_trust_commands");
        if (c.before == folderIsAFile)
            WriteTempFile("vexor_trust_commands", "a file");
        else if (c.before != none)
            trust.Write(c.before);
        Tamsic::Vexor* machine = Create();
        Console(machine);
        for (const auto& [text, command] : c.steps) {
            machine->SetScriptText(text);
            machine->Command(command);
        }
        EXPECT_TRUE(dialogs.Take().empty());
        EXPECT_TRUE(IsWindowVisible(machine->ConsoleWindow())) << "the console shows what was done";
        const std::string text = trust.Text();
        std::vector<std::string> listed;
        if (text == none) {
            listed.push_back(none);
        } else {
            EXPECT_EQ(text.rfind("# Vexor: ", 0), 0u) << text;
            for (size_t at = 0; at < text.size();) {
                const size_t end = text.find("\r\n", at);
                const std::string line = text.substr(at, end - at);
                if (line[0] != '#') listed.push_back(line);
                at = end + 2;
            }
        }
        EXPECT_EQ(listed, c.after);
        const std::string printed = Console(machine);
        std::vector<std::string> said;
        for (size_t at = 0; at < printed.size();) {
            const size_t end = printed.find('\n', at);
            said.push_back(printed.substr(at, end - at));
            at = end + 1;
        }
        ASSERT_EQ(said.size(), c.said.size()) << printed;
        for (size_t i = 0; i < said.size(); ++i) EXPECT_EQ(said[i].rfind(c.said[i], 0), 0u) << said[i];
        // The path is said where the file is the problem.
        const bool replacing = std::find(c.said.begin(), c.said.end(), replaced) != c.said.end();
        const std::string problem = c.before == folderIsAFile ? trust.path + " could not be written"
                                    : replacing               ? replaced + trust.path + "."
                                                              : "";
        EXPECT_NE(printed.find(problem), std::string::npos);
        Destroy(machine);
    }
}
