// Loading scripts and dispatching host events to their handlers.
#include "tests/ScriptTestSupport.h"
#include "tests/TempFile.h"
#include "tests/WaitUntil.h"
#include "tests/WinThread.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace {

// Every handler prints its name and arguments.
const char kRecorder[] = R"(
import buzz
def recorder(name):
    def handler(*args):
        print(name, *args)
    return handler
for name in ("OnTick", "OnWork", "OnStop", "OnParameter", "OnMasterInfoChange",
             "OnMidiNote", "OnMidiControlChange", "OnCommand"):
    buzz.SetEventTarget(name, recorder(name))
)";

struct HostEvent {
    const char* what;
    std::function<void(ScriptedMachine&, Tamsic::Vexor*)> act;
    const char* printed;
};

}  // namespace

using Dispatch = ScriptedMachine;

TEST_F(Dispatch, EachHostEventReachesItsHandler) {
    const HostEvent events[] = {
        {"tick", [](ScriptedMachine& t, Tamsic::Vexor* m) { t.Tick(m); }, "OnTick\n"},
        {"work", [](ScriptedMachine&, Tamsic::Vexor* m) { EXPECT_FALSE(m->Work(nullptr, 256, 0)); }, "OnWork\n"},
        {"work mono to stereo",
         [](ScriptedMachine&, Tamsic::Vexor* m) {
             EXPECT_FALSE(m->WorkMonoToStereo(nullptr, nullptr, 256, WM_READWRITE));
         },
         "OnWork\n"},
        {"stop", [](ScriptedMachine&, Tamsic::Vexor* m) { m->Stop(); }, "OnStop\n"},
        {"midi note", [](ScriptedMachine&, Tamsic::Vexor* m) { m->MidiNote(1, 60, 100); }, "OnMidiNote 1 60 100\n"},
        {"midi control", [](ScriptedMachine&, Tamsic::Vexor* m) { m->MidiControlChange(7, 2, 64); },
         "OnMidiControlChange 7 2 64\n"},
        {"track values, tracks ascending, note byte word",
         [](ScriptedMachine& t, Tamsic::Vexor* m) {
             t.song->TickMachines();
             hostsim::StandInMachine* self = t.song->Find("Vexor");
             t.song->StoreValue(self, P_TRACK, 5, 2, 0x8000, "");
             t.song->StoreValue(self, P_TRACK, 2, 1, 200, "");
             t.song->StoreValue(self, P_TRACK, 2, 0, NOTE_OFF, "");
             t.song->StoreValue(self, P_TRACK, 16, 0, 60, "");  // beyond the 16 tracks in use
             m->Tick();
         },
         "OnParameter 2 0 255\nOnParameter 2 1 200\nOnParameter 5 2 32768\nOnTick\n"},
        {"tempo change, once",
         [](ScriptedMachine& t, Tamsic::Vexor* m) {
             t.song->master.BeatsPerMin = 140;
             t.Tick(m);
             t.Tick(m);
         },
         "OnMasterInfoChange\nOnTick\nOnTick\n"},
        {"groove data change, the record's last field, once",
         [](ScriptedMachine& t, Tamsic::Vexor* m) {
             static float groove[2] = {0.5f, 0.5f};
             t.song->master.GrooveData = groove;
             t.Tick(m);
             t.Tick(m);
         },
         "OnMasterInfoChange\nOnTick\nOnTick\n"},
        {"command line, first character included",
         [](ScriptedMachine& t, Tamsic::Vexor* m) {
             m->Console().QueueInput("/go fast");
             m->Console().QueueInput(".x");
             t.Tick(m);
         },
         "OnCommand /go fast\nOnCommand .x\nOnTick\n"},
        {"code lines run in the main module, on the console thread",
         [](ScriptedMachine& t, Tamsic::Vexor* m) {
             m->Console().QueueInput("answer = 6 * 7");
             m->Console().QueueInput("# only a comment");
             m->Console().QueueInput("print(answer, __name__)");
             EXPECT_EQ(t.SettleConsole(m), 0);
             t.Tick(m);
         },
         "42 __main__\nOnTick\n"},

    };
    for (const HostEvent& event : events) {
        SCOPED_TRACE(event.what);
        Tamsic::Vexor* machine = Start(kRecorder);
        event.act(*this, machine);
        EXPECT_EQ(Console(machine), event.printed);
        Destroy(machine);
        Tamsic::g_askBeforeRunning = false;
    }
}

// Command lines wait for a tick, code lines run on the console thread; each
// line still waits for the one typed before it.
TEST_F(Dispatch, CommandLinesTakeTheirTurnAmongCodeLines) {
    Tamsic::Vexor* machine = Start(
        "import buzz, time\n"
        "def command(line):\n"
        "    time.sleep(0.2)\n"
        "    print(line)\n"
        "buzz.SetEventTarget('OnCommand', command)\n");
    for (const char* line : {"print('first')", "/second", ".third", "print('fourth')", "/fifth"})
        machine->Console().QueueInput(line);
    // One tick or two: the console thread may run "fourth" before the tick's batch ends.
    EXPECT_GE(SettleConsole(machine), 1);
    EXPECT_EQ(Console(machine), "first\n/second\n.third\nfourth\n/fifth\n");
}

TEST_F(Dispatch, AFailingHandlerIsPrintedOnceAndEmptiedWhileOthersGoOn) {
    Tamsic::Vexor* machine = Start(std::string(kRecorder) + R"(
calls = 0
def bad(track, param, value):
    global calls
    calls += 1
    1 / 0
buzz.SetEventTarget("OnParameter", bad)
)");
    for (int i = 0; i < 3; ++i) {
        song->TickMachines();
        song->StoreValue(song->Find("Vexor"), P_TRACK, 0, 1, 7, "");
        machine->Tick();
    }
    const std::string printed = Console(machine);
    EXPECT_EQ(printed.find("ZeroDivisionError"), printed.rfind("ZeroDivisionError"));
    EXPECT_NE(printed.find("ZeroDivisionError"), std::string::npos);
    EXPECT_NE(printed.find("Vexor.py"), std::string::npos) << printed;
    EXPECT_EQ(machine->Slot(Tamsic::kOnParameter).callable, nullptr);
    EXPECT_EQ(RunLines(machine, {"import Vexor; print(Vexor.calls)"}), "1\nOnTick\n");
    machine->Work(nullptr, 256, 0);
    EXPECT_EQ(Console(machine), "OnWork\n");
}

TEST_F(Dispatch, AHandlerThatReplacesItselfAndThenRaisesLeavesItsSlotEmpty) {
    Tamsic::Vexor* machine = Start(R"(
import buzz
def replacement():
    print('replacement ran')
def first():
    buzz.SetEventTarget('OnWork', replacement)
    1 / 0
buzz.SetEventTarget('OnWork', first)
)");
    machine->Work(nullptr, 256, 0);
    EXPECT_NE(Console(machine).find("ZeroDivisionError"), std::string::npos);
    EXPECT_EQ(machine->Slot(Tamsic::kOnWork).callable, nullptr);
    machine->Work(nullptr, 256, 0);
    EXPECT_EQ(Console(machine), "");
}

TEST_F(Dispatch, CommandLinesAreDroppedWithoutAHandler) {
    Tamsic::Vexor* machine = Start("");
    EXPECT_EQ(RunLines(machine, {"/nobody listens", "print('still here')"}), "still here\n");
}

TEST_F(Dispatch, DescribeValueShowsOnlyPlainStrings) {
    struct Case {
        const char* returns;
        const char* shown;  // null: the host's own text
    };
    const std::string longest(255, 'x');
    const Case cases[] = {
        {"'%d:%d' % (param, value)", "1:5"},
        {"'x' * 300", longest.c_str()},
        {"5", nullptr},
        {"Sub('text')", nullptr},
        {"b'bytes'", nullptr},
        {"1 / 0", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.returns);
        Tamsic::Vexor* machine = Start(std::string("import buzz\nclass Sub(str): pass\n"
                                                   "def describe(param, value):\n    return ") +
                                       c.returns + "\nbuzz.SetEventTarget('OnDescribeValue', describe)\n");
        EXPECT_EQ(machine->DescribeValue(0, 5), nullptr);  // the global parameter: never asked
        const char* text = machine->DescribeValue(2, 5);
        if (c.shown) {
            ASSERT_NE(text, nullptr);
            EXPECT_STREQ(text, c.shown);
        } else {
            EXPECT_EQ(text, nullptr);
        }
        Destroy(machine);
        Tamsic::g_askBeforeRunning = false;
    }
}

using ScriptLoading = ScriptedMachine;

TEST_F(ScriptLoading, TheFirstTickDoesNothingAndTheSecondLoads) {
    Tamsic::Vexor* machine = Create();
    machine->SetScriptText(kRecorder);
    machine->Console().QueueInput("print('typed', script.recorder is not None)");
    Tick(machine);
    EXPECT_EQ(machine->ScriptModule(), nullptr);
    EXPECT_EQ(machine->Console().AwaitConsole(0), Tamsic::ConsoleQueues::Work::kTick);
    EXPECT_EQ(Console(machine), "");
    Tick(machine);  // its load runs on the windows' thread, after the tick
    EXPECT_NE(machine->ScriptModule(), nullptr);
    EXPECT_EQ(SettleConsole(machine), 0);
    EXPECT_EQ(Console(machine), "typed True\n");
    Tick(machine);  // the handlers hear the ticks after the one that loaded them
    EXPECT_EQ(Console(machine), "OnTick\n");
}

// The audio thread makes no interpreter: the load gate's first load takes the
// machine's untouched one; a later load a new one, in which nothing typed before remains.
TEST_F(ScriptLoading, OnlyALoadAfterTheFirstMakesANewInterpreter) {
    Tamsic::Vexor* machine = Create();
    _ts* own = machine->Interpreter();
    machine->SetScriptText("x = 1\n");
    Tick(machine);
    Tick(machine);
    EXPECT_EQ(machine->Interpreter(), own);
    EXPECT_EQ(RunLines(machine, {"import Vexor; print(Vexor.x); typed = 1"}), "1\n");
    machine->SetScriptText("x = 2\n");
    EXPECT_TRUE(machine->LoadScript());
    EXPECT_NE(machine->Interpreter(), own);
    EXPECT_EQ(RunLines(machine, {"import Vexor; print(Vexor.x, 'typed' in globals())"}), "2 False\n");
}

TEST_F(ScriptLoading, TheScriptIsAModuleNamedAfterTheMachine) {
    Tamsic::Vexor* machine = Create();
    song->Find("Vexor")->name = "Vexor 2";  // renamed in the song after Init
    machine->SetScriptText("here = __name__\n");
    Tick(machine);
    Tick(machine);
    EXPECT_EQ(RunLines(machine, {"import sys; print(sys.modules['Vexor 2'].here)"}), "Vexor 2\n");
}

TEST_F(ScriptLoading, ACompileErrorLeavesNoModuleButAWorkingConsole) {
    Tamsic::Vexor* machine = Create();
    machine->SetScriptText("def broken(:\n");
    Tick(machine);
    Tick(machine);
    const std::string printed = Console(machine);
    EXPECT_NE(printed.find("SyntaxError"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Vexor.py"), std::string::npos) << printed;
    EXPECT_EQ(machine->ScriptModule(), nullptr);
    EXPECT_EQ(machine->ScriptText(), "def broken(:\n");
    EXPECT_EQ(RunLines(machine, {"print(1 + 1)"}), "2\n");
}

// The compiler would read the text only up to the NUL: none of it runs.
TEST_F(ScriptLoading, ASongScriptWithANulByteIsRefusedAndKept) {
    const std::string script("import buzz\nprint('before')\n\0print('after')\n", 44);
    const std::vector<uint8_t> data = hostsim::ScriptSongData(script, "");
    Tamsic::Vexor* machine = Create(&data);
    Tick(machine);
    Tick(machine);
    const std::string printed = Console(machine);
    EXPECT_NE(printed.find("source code string cannot contain null bytes"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("before"), std::string::npos) << printed;
    EXPECT_EQ(machine->ScriptModule(), nullptr);
    EXPECT_EQ(machine->ScriptText(), script);
}

TEST_F(ScriptLoading, HandlersSetBeforeTheModuleRaisedStaySet) {
    Tamsic::Vexor* machine = Create();
    machine->SetScriptText(std::string(kRecorder) + "raise RuntimeError('late')\n");
    Tick(machine);
    Tick(machine);
    Tick(machine);
    const std::string printed = Console(machine);
    EXPECT_NE(printed.find("RuntimeError: late"), std::string::npos) << printed;
    EXPECT_EQ(machine->ScriptModule(), nullptr);
    EXPECT_EQ(printed.substr(printed.size() - 7), "OnTick\n");
}

// A handler lives in its script's interpreter, which ends with a reload: the
// slots the new script does not fill are empty, never pointing into it.
TEST_F(ScriptLoading, AReloadEmptiesHandlersTheNewScriptDoesNotSet) {
    Tamsic::Vexor* machine = Start(kRecorder);
    machine->SetScriptText("import buzz\nbuzz.SetEventTarget('OnWork', lambda: None)\n");
    EXPECT_TRUE(machine->LoadScript());
    EXPECT_EQ(machine->Slot(Tamsic::kOnTick).callable, nullptr);
    EXPECT_NE(machine->Slot(Tamsic::kOnWork).callable, nullptr);
    Tick(machine);
    Tick(machine);
    EXPECT_EQ(Console(machine), "");
}

TEST_F(ScriptLoading, TheBannerIsWrittenWhileTheQuestionIsPending) {
    Tamsic::g_askBeforeRunning = true;
    Tamsic::Vexor* machine = Create();
    const std::string banner = Console(machine);
    EXPECT_EQ(std::count(banner.begin(), banner.end(), '\n'), 7) << banner;
    EXPECT_NE(banner.find("1.5"), std::string::npos);
    EXPECT_EQ(banner.substr(banner.size() - 2), "\n\n");
    // A load while the question is pending writes it again, in the machine's
    // first interpreter as in a new one.
    for (int load = 0; load < 2; ++load) {
        machine->LoadScript();
        EXPECT_EQ(Console(machine), banner) << "load " << load;
    }
    Tamsic::g_askBeforeRunning = false;
    Tamsic::Vexor* second = Create(nullptr, "Vexor2");
    EXPECT_EQ(Console(second), "");
}

TEST_F(ScriptLoading, PrintingAnyUnicodeNeverFails) {
    Tamsic::Vexor* machine = Start("");
    EXPECT_EQ(RunLines(machine, {"print('caf\\u00e9')", "print('\\u2603 \\U0001F600 \\udc81')"}), "caf\xe9\n? ? ?\n");
}

TEST_F(ScriptLoading, ImportingStoresLineFeedsOnlyAndKeepsThePathOnFailure) {
    Tamsic::Vexor* machine = Start("");
    const std::string path = WriteTempFile("vexor-import.py", "a = 1\r\nprint('imported', a)\r\n\r");
    EXPECT_TRUE(machine->ImportScript(path));
    EXPECT_EQ(machine->ScriptText(), "a = 1\nprint('imported', a)\n\r");
    EXPECT_EQ(machine->ImportPath(), path);
    EXPECT_EQ(Console(machine), "imported 1\n");

    const std::string broken = WriteTempFile("vexor-broken.py", "1 / 0\r\n");
    EXPECT_FALSE(machine->ImportScript(broken));
    EXPECT_EQ(machine->ScriptText(), "");
    EXPECT_EQ(machine->ImportPath(), broken);

    const std::string missing = path + ".missing";
    EXPECT_FALSE(machine->ImportScript(missing));
    EXPECT_EQ(machine->ScriptText(), "");
    EXPECT_EQ(machine->ImportPath(), missing);
    DeleteFileA(path.c_str());
    DeleteFileA(broken.c_str());
}

// A traceback names the file the script came from and shows its lines as
// the machine holds them, even after the file on disk changed.
TEST_F(ScriptLoading, ATracebackNamesTheImportedFileAndShowsTheLineThatRuns) {
    Tamsic::Vexor* machine = Start("");
    const std::string path = WriteTempFile("vexor-third-line.py",
                                           "import buzz\r\n"
                                           "def tick():\r\n"
                                           "    raise ValueError('raised on the third line')\r\n"
                                           "buzz.SetEventTarget('OnTick', tick)\r\n");
    ASSERT_TRUE(machine->ImportScript(path));
    WriteTempFile("vexor-third-line.py", "import buzz\ndef tick():\n    pass  # edited since the import\n");
    Tick(machine);
    EXPECT_EQ(Console(machine), "Traceback (most recent call last):\n  File \"" + path +
                                    "\", line 3, in tick\n"
                                    "    raise ValueError('raised on the third line')\n"
                                    "ValueError: raised on the third line\n");
    DeleteFileA(path.c_str());
}

TEST_F(ScriptLoading, ATracebackOfASongScriptNamesTheMachineAndShowsItsLines) {
    Tamsic::Vexor* machine = Create();
    machine->SetScriptText(
        "import buzz, traceback\n"
        "def tick():\n"
        "    try:\n"
        "        {}['missing']\n"
        "    except KeyError:\n"
        "        print(traceback.format_exc(), end='')\n"
        "    raise KeyError('song only')\n"
        "buzz.SetEventTarget('OnTick', tick)\n");
    Tick(machine);
    Tick(machine);  // the load
    Tick(machine);  // the first OnTick
    const std::string printed = Console(machine);
    // The traceback module reads the same lines.
    EXPECT_NE(printed.find("  File \"Vexor.py\", line 4, in tick\n    {}['missing']\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("  File \"Vexor.py\", line 7, in tick\n    raise KeyError('song only')\n"
                           "KeyError: 'song only'\n"),
              std::string::npos)
        << printed;
}

// Every entry into an instance's interpreter makes it current for the
// duration, whichever instance ran last: its buzz calls act on it alone.
TEST_F(Dispatch, DescribeAndSaveActOnTheirOwnMachine) {
    Tamsic::Vexor* a = Start(
        "import buzz\n"
        "def named(*args):\n"
        "    buzz.SetPeerCtrlName(0, 'named by A')\n"
        "    return 'text'\n"
        "buzz.SetEventTarget('OnDescribeValue', named)\n"
        "buzz.SetEventTarget('OnSave', named)\n");
    Tamsic::Vexor* b = Create(nullptr, "Vexor2");
    for (auto act : {std::function<void()>([&] { EXPECT_STREQ(a->DescribeValue(2, 5), "text"); }),
                     std::function<void()>([&] { Save(a); })}) {
        a->Peer(0)->SetName("Unnamed");
        Tamsic::t_current = b;  // B ran last
        act();
        EXPECT_EQ(a->Peer(0)->GetName(), "named by A");
        EXPECT_EQ(b->Peer(0)->GetName(), "Unnamed");
        EXPECT_EQ(Tamsic::t_current, b) << "the previous instance is current again";
    }
}

TEST_F(Dispatch, AnOversizedStateIsNotSavedAndTheStateSavedBeforeIsKept) {
    Tamsic::Vexor* machine = Start("import buzz\nstate = [1, 2]\nbuzz.SetEventTarget('OnSave', lambda: state)\n");
    Save(machine);
    const std::vector<char> before = machine->StateBuffer();
    ASSERT_FALSE(before.empty());
    RunLines(machine, {"import Vexor; Vexor.state = b'x' * (64 << 20)"});
    Save(machine);
    EXPECT_EQ(machine->StateBuffer(), before);
    EXPECT_NE(Console(machine).find("more than the 67108864 a song can hold; the state saved before is kept"),
              std::string::npos);
    RunLines(machine, {"Vexor.state = None"});
}

using ThreadsOfAScript = ScriptedMachine;

// A reload stops the old script's threads (SystemExit in each) once the new
// script runs, before the old interpreter ends; what their finally clauses
// print still arrives.
TEST_F(ThreadsOfAScript, AReloadStopsTheOldScriptsThreads) {
    Tamsic::Vexor* machine = Start(
        "import threading, time\n"
        "def run():\n"
        "    try:\n"
        "        while True: time.sleep(0.01)\n"
        "    finally:\n"
        "        print('thread ended')\n"
        "threading.Thread(target=run).start()\n"
        "threading.Thread(target=run, daemon=True).start()\n");
    machine->SetScriptText("print('reloaded')\n");
    EXPECT_TRUE(machine->LoadScript());
    const std::string printed = Console(machine);
    EXPECT_EQ(printed, "reloaded\nthread ended\nthread ended\n");
}

// What cannot work inside a machine ends in an error that says why, and the
// machine goes on: a single-phase extension, modules that need a terminal,
// calls that would end or fork the host's process; starting a program works.
TEST_F(ScriptLoading, WhatCannotWorkInAMachineRaisesAndTheMachineGoesOn) {
    struct Case {
        const char* statement;
        const char* expected;  // the start of the printed error
    };
    const Case cases[] = {
        {"import singlephase", "ImportError: module singlephase does not support loading in subinterpreters"},
        {"import readline", "ImportError: readline is not available inside a machine"},
        {"import numpy", "ImportError: numpy is not available inside a machine"},
        {"import os; os._exit(3)", "RuntimeError: os._exit() is not available inside a machine"},
        {"import os; os.abort()", "RuntimeError: os.abort() is not available inside a machine"},
        {"import os; os.fork()", "RuntimeError: fork not supported for isolated subinterpreters"},
        {"import multiprocessing; multiprocessing.Process(target=print).start()", "RuntimeError: "},
        // Other programs still run.
        {"import subprocess; print(subprocess.run(['true']).returncode)", "0\n"},
    };
    Tamsic::Vexor* machine = Start("import sys\nsys.path.insert(0, '" VEXOR_EXTENSIONS_DIR "')\n");
    for (const Case& c : cases) {
        const std::string line = std::string("try: ") + c.statement +
                                 "\nexcept BaseException as e: print(type(e).__name__ + ': ' + str(e))\n";
        machine->Console().QueueInput(line.c_str());
        machine->Console().QueueInput("");
        SettleConsole(machine);
        const std::string printed = Console(machine);
        EXPECT_EQ(printed.rfind(c.expected, 0), 0u) << c.statement << " printed " << printed;
    }
    EXPECT_EQ(RunLines(machine, {"print('still here')"}), "still here\n");
}

// An interrupt never waits for the code it stops: during a long call in C,
// which keeps its interpreter's GIL until this test lets it go, the window
// thread's Interrupt returns while the call still runs, and the Python code
// that follows the call ends in KeyboardInterrupt.
TEST_F(ThreadsOfAScript, AnInterruptReturnsAtOnceDuringALongCallInC) {
    // [0]: 1 once the call runs, 2 if it ended by itself; [1]: set to let it end.
    std::atomic<int> held[2] = {{0}, {0}};
    Tamsic::Vexor* machine = Start(
        "import buzz, sys\n"
        "sys.path.insert(0, '" VEXOR_EXTENSIONS_DIR
        "')\n"
        "import gilholder\n"
        "buzz.SetTimeBudget(None)  # only the interrupt stops it\n"
        "def tick():\n"
        "    gilholder.hold(" +
        std::to_string(reinterpret_cast<uintptr_t>(held)) +
        ")\n"
        "    while True: pass\n"
        "buzz.SetEventTarget('OnTick', tick)\n");
    HANDLE ticked = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WinThread audio([&] {
        Tick(machine);
        SetEvent(ticked);
    });
    EXPECT_TRUE(WaitUntil([&] { return held[0] != 0; })) << Console(machine);
    machine->Interrupt();
    EXPECT_EQ(held[0], 1) << "Interrupt waited for the call";
    EXPECT_EQ(WaitForSingleObject(ticked, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    held[1] = 1;
    audio.join();
    CloseHandle(ticked);
    const std::string printed = Console(machine);
    EXPECT_NE(printed.find("KeyboardInterrupt"), std::string::npos) << printed;
    EXPECT_EQ(machine->Slot(Tamsic::kOnTick).callable, nullptr);
}
