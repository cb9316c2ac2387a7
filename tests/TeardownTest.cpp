// Every end of a machine's script is bounded: its removal, the host's close
// (with the machine's windows open or not) and the watch turned off, while
// the script's threads, a typed line or its OnSave run on. Each case runs the
// hostsim program in a child process beside a well-behaved machine: the run
// ends within its bound, the other machine ticks to the end, and the console
// says what was left running.
#include "tests/ChildProcess.h"
#include "tests/GuiRun.h"
#include "tests/TempFile.h"
#include "tests/WaitUntil.h"
#include "tests/WellBehaved.h"
#include "tests/gtest.h"

#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr int kTicks = 12;

// Threads that print and rename controllers as fast as they can.
const char kBusyThreads[] =
    "import buzz, threading\n"
    "def printer(k):\n"
    "    n = 0\n"
    "    while True:\n"
    "        print('thread', k, n)\n"
    "        n += 1\n"
    "def renamer(k):\n"
    "    n = 0\n"
    "    while True:\n"
    "        for i in range(256):\n"
    "            buzz.SetPeerCtrlName(i, 'c%d_%d' % (k, n))\n"
    "        n += 1\n"
    "for k in range(4):\n"
    "    threading.Thread(target=printer, args=(k,), daemon=True).start()\n"
    "    threading.Thread(target=renamer, args=(k,), daemon=True).start()\n"
    "open('/tmp/vexor-teardown-busy-loaded', 'w').close()\n";

// A thread that keeps its interpreter's GIL in one call into C for hours,
// started at the first tick, once the song's scripts have loaded (module code
// that the thread keeps from its end would keep the load waiting).
const char kGilInC[] =
    "import buzz, threading\n"
    "def start():\n"
    "    buzz.SetEventTarget('OnTick', None)\n"
    "    open('/tmp/vexor-teardown-gil-held', 'w').close()\n"
    "    threading.Thread(target=lambda: sum(range(10**12)), daemon=True).start()\n"
    "buzz.SetEventTarget('OnTick', start)\n";

// A thread that catches every stop and goes on printing (not as a flood,
// which would keep the stand-in host's window thread drawing it).
const char kCatchesTheStop[] =
    "import threading, time\n"
    "def stubborn():\n"
    "    while True:\n"
    "        try:\n"
    "            while True:\n"
    "                print('still here')\n"
    "                time.sleep(0.01)\n"
    "        except BaseException:\n"
    "            pass\n"
    "threading.Thread(target=stubborn).start()\n";

const char kLeftInC[] = "keeps its interpreter in a call into C";
const char kNotStopped[] = "did not stop within 2 s";

// What ends the script: its machine's removal at tick 5, the end of the
// song (the host's close), or the close of the program's main window.
enum class End { kRemoval, kClose, kWindowClose };

struct Teardown {
    const char* name;
    std::string script;  // the first machine, "Vexor"
    End end;
    DWORD boundMs;                     // the whole run, or the close of the window
    std::vector<std::string> args;     // more hostsim arguments
    std::vector<std::string> console;  // texts the console shows
    // With End::kWindowClose: what is done in the program before its window
    // closes; `script` is the first machine's file.
    std::function<void(DWORD process, HWND frame, const std::string& script)> act = nullptr;
};

void PrintTo(const Teardown& c, std::ostream* out) { *out << c.name; }

// Once the scripts have made these files (the busy threads run, say), the
// tool windows shown, for a moment of the threads' work in them.
std::function<void(DWORD, HWND, const std::string&)> ShowBothWindowsAfter(std::vector<std::string> made) {
    return [made](DWORD process, HWND frame, const std::string&) {
        for (const std::string& file : made) {
            EXPECT_TRUE(WaitForFile(file)) << "no " << file;
            DeleteFileA(file.c_str());
        }
        EXPECT_NE(ShowConsoleOf(process, frame), nullptr);
        EXPECT_NE(ShowPeersOf(process, frame), nullptr);
        Sleep(2000);
    };
}

const char kBusyLoaded[] = "Z:/tmp/vexor-teardown-busy-loaded";
const char kGilHeld[] = "Z:/tmp/vexor-teardown-gil-held";

// "&Watch Import", the eighth line of the menu.
constexpr int kWatchCommand = 7;

// A script whose OnSave runs `body` once it has made a file that says so;
// another file says that it has loaded.
std::string SavesWith(const char* name, const std::string& body) {
    return "import buzz, time\n"
           "open('/tmp/vexor-teardown-" +
           std::string(name) +
           "-loaded', 'w').close()\n"
           "def save():\n"
           "    open('/tmp/vexor-teardown-" +
           std::string(name) + "-saving', 'w').close()\n    " + body +
           "\n"
           "    return 1\n"
           "buzz.SetEventTarget('OnSave', save)\n";
}

// Watches the script's file and saves a new version of it: the reload runs
// the old script's OnSave; once it runs, the watch is turned off or not.
std::function<void(DWORD, HWND, const std::string&)> ReloadWhileSaving(const char* name, bool watchOff) {
    return [name, watchOff](DWORD process, HWND frame, const std::string& script) {
        const std::string saving = std::string("Z:/tmp/vexor-teardown-") + name + "-saving";
        const std::string loaded = std::string("Z:/tmp/vexor-teardown-") + name + "-loaded";
        EXPECT_TRUE(WaitForFile(loaded)) << "not loaded";
        DeleteFileA(loaded.c_str());
        DeleteFileA(saving.c_str());
        EXPECT_NE(ShowConsoleOf(process, frame), nullptr);
        PostCommand(frame, kWatchCommand);
        Sleep(1000);
        WriteTempFile(script.substr(script.find_last_of('\\') + 1).c_str(), "print('new version runs')\n");
        EXPECT_TRUE(WaitForFile(saving)) << "no OnSave";
        Sleep(500);
        if (watchOff) PostCommand(frame, kWatchCommand);
        Sleep(500);
        DeleteFileA(saving.c_str());
    };
}

const Teardown kTeardowns[] = {
    {"GilHeldInCAtRemoval", kGilInC, End::kRemoval, 30000, {}, {kLeftInC}},
    {"GilHeldInCAtClose", kGilInC, End::kClose, 30000, {}, {kLeftInC}},
    // The song waits 10 s for the typed line, then goes on.
    {"TypedLineHoldingTheGilAtClose", "x = 1\n", End::kClose, 40000, {"--console", "sum(range(10**12))"}, {kLeftInC}},
    {"ThreadCatchingTheStopAtRemoval", kCatchesTheStop, End::kRemoval, 30000, {}, {kNotStopped}},
    {"ThreadsPrintAndRenameWithTheWindowsOpen",
     kBusyThreads,
     End::kWindowClose,
     15000,
     {},
     {},
     ShowBothWindowsAfter({kBusyLoaded})},
    {"GilHeldInCWithTheWindowsOpen",
     std::string(kBusyThreads) + kGilInC,
     End::kWindowClose,
     15000,
     {},
     {kLeftInC},
     ShowBothWindowsAfter({kBusyLoaded, kGilHeld})},
    // A watched reload runs the old script's OnSave, which holds the machine's ticks.
    {"OnSaveLoopingInAReloadAtWatchOff",
     SavesWith("OnSaveLoopingInAReloadAtWatchOff", "while True: pass"),
     End::kWindowClose,
     15000,
     {},
     {"Stopped watching "},
     ReloadWhileSaving("OnSaveLoopingInAReloadAtWatchOff", true)},
    {"OnSaveCatchingTheStopInAReloadAtClose",
     SavesWith("OnSaveCatchingTheStopInAReloadAtClose",
               "while True:\n        try:\n            while True: pass\n        except BaseException: pass"),
     End::kWindowClose,
     15000,
     {},
     {"left running and the reload is dropped"},
     ReloadWhileSaving("OnSaveCatchingTheStopInAReloadAtClose", false)},
    {"OnSaveBlockedInCInAReloadAtWatchOff",
     SavesWith("OnSaveBlockedInCInAReloadAtWatchOff", "time.sleep(3600)"),
     End::kWindowClose,
     15000,
     {},
     {"left running and the reload is dropped", "Stopped watching ", kNotStopped},
     ReloadWhileSaving("OnSaveBlockedInCInAReloadAtWatchOff", true)},
    {"OnSaveHoldingTheGilInAReloadAtClose",
     SavesWith("OnSaveHoldingTheGilInAReloadAtClose", "sum(range(10**12))"),
     End::kWindowClose,
     15000,
     {},
     {"left running and the reload is dropped", kLeftInC},
     ReloadWhileSaving("OnSaveHoldingTheGilInAReloadAtClose", false)},
};

class Teardowns : public testing::TestWithParam<Teardown> {};

TEST_P(Teardowns, EndWithinTheirBoundSayWhatIsLeftAndTheOtherMachineTicks) {
    const Teardown& c = GetParam();
    const std::string script = WriteTempFile((std::string("teardown_") + c.name + ".py").c_str(), c.script);
    const std::string good = WriteTempFile((std::string("teardown_good_") + c.name + ".py").c_str(), kWellBehaved);
    std::vector<std::string> args = {"--machine", script, "--machine", good};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildResult r;
    if (c.end == End::kWindowClose) {
        for (const char* made : {kBusyLoaded, kGilHeld}) DeleteFileA(made);
        const GuiRun run = RunGui(
            args, [&](DWORD process, HWND frame) { c.act(process, frame, script); }, c.boundMs);
        EXPECT_TRUE(run.ranUntilClosed);
        EXPECT_TRUE(run.ended) << "still running " << c.boundMs << " ms after the close";
        r = run.result;
    } else {
        args.insert(args.begin(), {"run", "--ticks", std::to_string(kTicks)});
        if (c.end == End::kRemoval) args.insert(args.end(), {"--remove", "Vexor@5"});
        r = RunHostsim(args, c.boundMs);
        EXPECT_FALSE(r.timedOut) << "still running after " << c.boundMs << " ms\n" << r.err;
        EXPECT_NE(r.out.find("good tick " + std::to_string(kTicks - 2) + "\n"), std::string::npos)
            << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0) << "\n--- host log ---\n"
            << r.err;
        if (c.end == End::kRemoval) {
            EXPECT_NE(r.err.find("hostsim: destroyed Vexor\n"), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    for (const std::string& text : c.console) EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Table, Teardowns, testing::ValuesIn(kTeardowns),
                         [](const testing::TestParamInfo<Teardown>& info) { return info.param.name; });

}  // namespace
