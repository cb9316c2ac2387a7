// "&Watch Import": a file saved by any editor is reloaded at the next tick,
// its state handed over, and a broken save leaves the running script alone.
#include "hostsim/DialogWatcher.h"
#include "hostsim/MainFrame.h"
#include "tests/ScriptTestSupport.h"
#include "tests/TempFile.h"

#include <tlhelp32.h>

namespace {

constexpr int kWatchCommand = 7;

// A script named `name` whose state is "<name> state", whose OnLoad prints
// what it gets and whose OnTick prints "<name> tick". One write per line: a
// new version's module code runs beside the old one's ticks.
std::string Version(const std::string& name) {
    return "import buzz\n"
           "buzz.SetEventTarget('OnSave', lambda: '" +
           name +
           " state')\n"
           "buzz.SetEventTarget('OnLoad', lambda v: buzz.write('" +
           name +
           " got %s\\n' % v))\n"
           "buzz.SetEventTarget('OnTick', lambda: buzz.write('" +
           name +
           " tick\\n'))\n"
           "buzz.write('" +
           name + " runs\\n')\n";
}

int ThreadsOfThisProcess() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    CloseHandle(snapshot);
    return count;
}

class WatchImport : public ScriptedMachine {
public:
    hostsim::MainFrame host{false};

    // A machine running `path`'s script, watching it.
    Tamsic::Vexor* Watching(const std::string& path) {
        Tamsic::Vexor* machine = Start("");
        EXPECT_TRUE(machine->ImportScript(path));
        machine->Command(kWatchCommand);
        EXPECT_NE(Console(machine).find("Watching " + path + "\n"), std::string::npos);
        return machine;
    }

    // Ticks until the console shows `text` (at most 15 s: a loaded machine
    // makes interpreters slowly), and `beside` with it, whose console goes to
    // `besideShown`; everything `machine` showed meanwhile.
    std::string TickUntil(Tamsic::Vexor* machine, const std::string& text, Tamsic::Vexor* beside = nullptr,
                          std::string* besideShown = nullptr) {
        std::string shown;
        for (int i = 0; i < 750 && shown.find(text) == std::string::npos; ++i) {
            Tick(machine);
            if (beside) {
                Tick(beside);
                *besideShown += Console(beside);
            }
            shown += Console(machine);
            Sleep(20);
        }
        return shown;
    }
};

}  // namespace

TEST_F(WatchImport, ASaveInPlaceOrThroughARenameReloadsWithTheState) {
    const std::string path = WriteTempFile("watched.py", Version("v1"));
    Tamsic::Vexor* machine = Watching(path);

    WriteTempFile("watched.py", Version("v2"));
    // The old script ticks on while the new one is built beside it.
    std::string shown = TickUntil(machine, "v2 tick");
    EXPECT_LT(shown.find("v2 runs\n"), shown.find("v2 got v1 state\nVexor: reloaded " + path + "\n")) << shown;
    EXPECT_NE(shown.find("v2 got v1 state\nVexor: reloaded " + path + "\n"), std::string::npos) << shown;
    EXPECT_EQ(machine->ScriptText(), Version("v2"));

    // As editors that write a new file and rename it over the old one.
    const std::string written = WriteTempFile("watched.py.new", Version("v3"));
    ASSERT_TRUE(MoveFileExA(written.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) << GetLastError();
    shown = TickUntil(machine, "v3 tick");
    EXPECT_LT(shown.find("v3 runs\n"), shown.find("v3 got v2 state\n")) << shown;
    EXPECT_NE(shown.find("v3 got v2 state\n"), std::string::npos) << shown;
}

TEST_F(WatchImport, ABrokenSaveLeavesTheRunningScriptAsItWas) {
    const std::string path = WriteTempFile("watched_broken.py", Version("v1"));
    Tamsic::Vexor* machine = Watching(path);
    struct Case {
        const char* what;
        std::string text;
        const char* error;
    };
    const std::string intruder = "import buzz\nbuzz.SetEventTarget('OnTick', lambda: print('intruder'))\n";
    const Case cases[] = {
        {"half written: does not compile", "import buzz\nprint('half'\n", "SyntaxError"},
        {"module code that raises after taking a handler", intruder + "1 / 0\n", "ZeroDivisionError"},
        {"a NUL byte after code that would run", intruder + std::string("\0\n", 2), "cannot contain null bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteTempFile("watched_broken.py", c.text);
        const std::string shown = TickUntil(machine, "was not loaded; the running script goes on.\n");
        EXPECT_NE(shown.find(c.error), std::string::npos) << shown;
        const std::string after = TickUntil(machine, "v1 tick");
        EXPECT_NE(after.find("v1 tick"), std::string::npos) << after;
        EXPECT_EQ(after.find("intruder"), std::string::npos) << after;
        EXPECT_EQ(machine->ScriptText(), Version("v1"));
    }
    // The state is still the running script's.
    WriteTempFile("watched_broken.py", Version("v2"));
    const std::string shown = TickUntil(machine, "v2 tick");
    EXPECT_NE(shown.find("v2 got v1 state"), std::string::npos) << shown;
}

TEST_F(WatchImport, WatchingEndsWithTheCommandAndWithTheMachine) {
    const std::string path = WriteTempFile("watched_stop.py", Version("v1"));
    const int withoutMachine = ThreadsOfThisProcess();
    // The time budget's watchdog runs while a machine exists.
    const int notWatching = withoutMachine + 1;
    Tamsic::Vexor* machine = Watching(path);
    EXPECT_EQ(ThreadsOfThisProcess(), notWatching + 1);
    machine->Command(kWatchCommand);
    EXPECT_EQ(Console(machine), "Stopped watching " + path + "\n");
    EXPECT_EQ(ThreadsOfThisProcess(), notWatching);
    // A machine that still watches a file of the same folder, saved after
    // this one, shows when a watcher would have seen the save.
    const std::string control = WriteTempFile("watched_control.py", Version("v1"));
    Tamsic::Vexor* watching = Watching(control);
    WriteTempFile("watched_stop.py", Version("v2"));
    WriteTempFile("watched_control.py", Version("v2"));
    std::string stopped;
    const std::string shown = TickUntil(watching, "v2 tick", machine, &stopped);
    ASSERT_NE(shown.find("v2 tick"), std::string::npos) << shown;
    EXPECT_EQ(stopped.find("v2"), std::string::npos) << stopped;
    Destroy(watching);

    machine->Command(kWatchCommand);
    EXPECT_EQ(ThreadsOfThisProcess(), notWatching + 1);
    Destroy(machine);
    EXPECT_EQ(ThreadsOfThisProcess(), withoutMachine);
}

// The host's menu cannot mark the command: the console's caption says it.
TEST_F(WatchImport, TheConsolesCaptionSaysWhichFileIsWatched) {
    constexpr int kShowConsole = 6;
    const std::string path = WriteTempFile("watched_caption.py", Version("v1"));
    Tamsic::Vexor* machine = Watching(path);
    const auto caption = [machine] {
        char text[256] = {};
        GetWindowTextA(Tamsic::ConsoleFrameOf(*machine).hwnd(), text, sizeof text);
        return std::string(text);
    };
    machine->Command(kShowConsole);
    const std::string name = machine->MachineName();
    EXPECT_EQ(caption(), name + " Console (watching watched_caption.py)");
    machine->Command(kWatchCommand);
    EXPECT_EQ(caption(), name + " Console");
    machine->Command(kWatchCommand);
    EXPECT_EQ(caption(), name + " Console (watching watched_caption.py)");
}

TEST_F(WatchImport, WithoutAnImportedFileThereIsNothingToWatch) {
    hostsim::DialogWatcher watcher([](const std::string&, const std::string&) { return IDOK; });
    Tamsic::Vexor* machine = Start("");
    machine->Command(kWatchCommand);
    const std::vector<hostsim::SeenDialog> seen = watcher.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, "You must import a source file first.");
    EXPECT_EQ(Console(machine), "");
}

// Module code of a watched save that loops is stopped by Ctrl+C at the
// prompt; the running script goes on.
TEST_F(WatchImport, CtrlCStopsASavedFileThatLoopsAndTheRunningScriptGoesOn) {
    const std::string path = WriteTempFile("watched_loop.py", Version("v1"));
    Tamsic::Vexor* machine = Watching(path);
    WriteTempFile("watched_loop.py", "print('looping')\nwhile True: pass\n");
    std::string shown = TickUntil(machine, "looping\n");
    EXPECT_NE(shown.find("v1 tick\n"), std::string::npos) << shown;
    SendMessageA(ConsoleOf(*machine).PromptWindow(), WM_CHAR, 3, 0);
    shown = TickUntil(machine, "Vexor: " + path + " was not loaded; the running script goes on.\n");
    EXPECT_NE(shown.find("KeyboardInterrupt\n"), std::string::npos) << shown;
    EXPECT_NE(TickUntil(machine, "v1 tick\n").find("v1 tick\n"), std::string::npos);
}

// A thread of the old script whose `finally` resets a controller as the
// reload stops it: from the swap on its buzz calls raise, saying why, so the
// new script's setup stands. The same for a reload by Import and by a watched save.
TEST_F(WatchImport, AReplacedScriptsThreadsCannotUndoTheNewSetup) {
    const std::string oldScript =
        "import buzz, threading, time\n"
        "buzz.SetPeerCtrlName(0, 'old setup')\n"
        "def run():\n"
        "    try:\n"
        "        while True: time.sleep(0.01)\n"
        "    finally:\n"
        "        time.sleep(0.05)\n"
        "        buzz.SetPeerCtrlName(0, 'reset by the old thread')\n"
        "threading.Thread(target=run).start()\n";
    const std::string newScript =
        "import buzz\n"
        "buzz.SetPeerCtrlName(0, 'new setup')\n"
        "buzz.SetEventTarget('OnTick', lambda: buzz.write('name %s\\n' % buzz.GetPeerCtrlName(0)))\n";
    for (const bool watched : {false, true}) {
        SCOPED_TRACE(watched ? "watched save" : "import");
        const std::string path = WriteTempFile(watched ? "replaced_watched.py" : "replaced.py", oldScript);
        Tamsic::Vexor* machine = watched ? Watching(path) : Start("");
        if (!watched) {
            ASSERT_TRUE(machine->ImportScript(path));
        }
        Sleep(50);
        WriteTempFile(watched ? "replaced_watched.py" : "replaced.py", newScript);
        if (!watched) {
            ASSERT_TRUE(machine->ImportScript(path));
        }
        Sleep(200);
        const std::string shown = TickUntil(machine, "name new setup\n") + TickUntil(machine, "name new setup\n");
        EXPECT_NE(shown.find("name new setup\n"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("name reset by"), std::string::npos) << shown;
        const std::string error =
            "RuntimeError: the script that started this thread was replaced by a newer load of its machine\n";
        EXPECT_NE(shown.find(error) != std::string::npos ? 0 : TickUntil(machine, error).find(error),
                  std::string::npos);
        Destroy(machine);
    }
}

// A watched save whose module code runs on when the watch ends or the machine
// goes: a loop that catches SystemExit is stopped, a call that blocks is left
// to end its interpreter alone, and neither end waits for it beyond a bound.
TEST_F(WatchImport, ASavedFileStillRunningStopsWhenTheWatchOrTheMachineEnds) {
    struct Case {
        const char* name;
        const char* saved;
        const char* console;  // what the console then says
    };
    const Case cases[] = {
        {"loop", "print('looping')\nwhile True:\n    try:\n        pass\n    except BaseException:\n        pass\n",
         " was not loaded; the running script goes on.\n"},
        {"blocked", "import time\nprint('looping')\ntime.sleep(4)\n",
         "Vexor: the module code of the load did not stop within 2 s"},
    };
    for (const Case& c : cases)
        for (const bool removal : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (removal ? " at removal" : " at the end of the watch"));
            const std::string path = WriteTempFile("watched_running.py", Version("v1"));
            Tamsic::Vexor* machine = Watching(path);
            WriteTempFile("watched_running.py", c.saved);
            EXPECT_NE(TickUntil(machine, "looping\n").find("looping\n"), std::string::npos);
            if (removal) {
                Destroy(machine);  // returns: the test would time out otherwise
                continue;
            }
            machine->Command(kWatchCommand);
            const std::string shown = Console(machine) + TickUntil(machine, "v1 tick\n");
            EXPECT_NE(shown.find(c.console), std::string::npos) << shown;
            EXPECT_NE(shown.find("Stopped watching " + path + "\n"), std::string::npos) << shown;
            EXPECT_NE(shown.find("v1 tick\n"), std::string::npos) << shown;
            Destroy(machine);
        }
}

// Two machines that import and watch one file: a save reloads both, and
// removing either during its reload ends at once.
TEST_F(WatchImport, TwoMachinesWatchingOneFileBothReload) {
    const std::string path = WriteTempFile("watched_shared.py", Version("v1"));
    Tamsic::Vexor* first = Watching(path);
    Tamsic::Vexor* second = Watching(path);
    WriteTempFile("watched_shared.py", Version("v2"));
    std::string other;
    const std::string shown = TickUntil(first, "v2 tick", second, &other);
    EXPECT_NE(shown.find("v2 got v1 state"), std::string::npos) << shown;
    other += TickUntil(second, "v2 tick");
    EXPECT_NE(other.find("v2 got v1 state"), std::string::npos) << other;

    WriteTempFile("watched_shared.py", "import time\nprint('saving')\ntime.sleep(1)\n");
    TickUntil(first, "saving\n");
    Destroy(first);
    Destroy(second);
}
