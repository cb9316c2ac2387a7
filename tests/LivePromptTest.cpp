// The prompt as a live-coding tool: blocks typed over several lines, values
// echoed, completion, and runaway code stopped from the keyboard while the
// audio thread is stuck in it.
#include "hostsim/MainFrame.h"
#include "tests/AudioThread.h"
#include "tests/ScriptTestSupport.h"
#include "tests/WaitUntil.h"
#include "tests/WinThread.h"

#include <atomic>
#include <functional>
#include <regex>

namespace {

// Each typed block has a name of its own, "<console-7>"; the number left out.
std::string NumbersOfBlocksOut(const std::string& shown) {
    return std::regex_replace(shown, std::regex("<console-[0-9]+>"), "<console-N>");
}

class LivePrompt : public ScriptedMachine {
public:
    hostsim::MainFrame host{false};

    static HWND Prompt(Tamsic::Vexor* m) { return ConsoleOf(*m).PromptWindow(); }
    static std::string PromptText(Tamsic::Vexor* m) {
        char text[1100] = {};
        GetWindowTextA(Prompt(m), text, sizeof text);
        return text;
    }
    static void Type(Tamsic::Vexor* m, const char* line) {
        SetWindowTextA(Prompt(m), line);
        SendMessageA(Prompt(m), WM_CHAR, '\r', 0);
    }
    // Lines typed one at a time, each run before the next is typed, as a person types.
    std::string TypeLines(Tamsic::Vexor* m, const std::vector<const char*>& lines) {
        for (const char* line : lines) {
            Type(m, line);
            SettleConsole(m);
            Pump();  // its output into the pane before the next echo
        }
        return Console(m);
    }
    // Tab with the caret at the end of `typed`; the answer is filled in once pumped.
    std::string Complete(Tamsic::Vexor* m, const char* typed) {
        SetWindowTextA(Prompt(m), typed);
        SendMessageA(Prompt(m), EM_SETSEL, 1100, 1100);
        Press(m, WM_CHAR, '\t');
        SettleConsole(m);
        Pump();
        return PromptText(m);
    }
    static void Press(Tamsic::Vexor* m, UINT message, WPARAM key) { SendMessageA(Prompt(m), message, key, 0); }
};

}  // namespace

TEST_F(LivePrompt, BlocksRunWhenCompleteAndValuesAreEchoed) {
    Tamsic::Vexor* machine = Start("");
    struct Case {
        const char* what;
        std::vector<const char*> lines;
        const char* shown;
    };
    const Case cases[] = {
        {"a for block over three lines",
         {"for i in range(3):", "    print(i)", ""},
         ">>> for i in range(3):\n...     print(i)\n... \n0\n1\n2\n"},
        {"a def, then a call whose value is echoed",
         {"def twice(x):", "    return 2 * x", "", "twice(21)"},
         ">>> def twice(x):\n...     return 2 * x\n... \n>>> twice(21)\n42\n"},
        {"brackets and a backslash continue a line",
         {"(1 +", " 2)", "1 + \\", "3"},
         ">>> (1 +\n...  2)\n3\n>>> 1 + \\\n... 3\n4\n"},
        {"None and statements show nothing", {"None", "x = 5", "x"}, ">>> None\n>>> x = 5\n>>> x\n5\n"},
        {"a syntax error as the interactive interpreter shows it",
         {"1 +* 2"},
         ">>> 1 +* 2\n  File \"<console-N>\", line 1\n    1 +* 2\n       ^\nSyntaxError: invalid syntax\n"},
        {"a traceback shows the typed lines, of this block and of one typed before",
         {"def fails():", "    return 1 / 0", "", "fails()"},
         ">>> def fails():\n...     return 1 / 0\n... \n>>> fails()\nTraceback (most recent call last):\n"
         "  File \"<console-N>\", line 1, in <module>\n    fails()\n"
         "  File \"<console-N>\", line 2, in fails\n    return 1 / 0\n"
         "ZeroDivisionError: division by zero\n"},
        {"NameError and AttributeError say what was meant, as CPython does",
         {"import math", "prnt(1)", "math.pii"},
         ">>> import math\n>>> prnt(1)\nTraceback (most recent call last):\n"
         "  File \"<console-N>\", line 1, in <module>\n    prnt(1)\n"
         "NameError: name 'prnt' is not defined. Did you mean: 'print'?\n"
         ">>> math.pii\nTraceback (most recent call last):\n  File \"<console-N>\", line 1, in <module>\n"
         "    math.pii\nAttributeError: module 'math' has no attribute 'pii'. Did you mean: 'pi'?\n"},
        {"command lines still go to OnCommand",
         {"/nobody", "print('after')"},
         ">>> /nobody\n>>> print('after')\nafter\n"},
        {"help of a buzz function shows its signature and what it does",
         {"help(buzz.ClearPeerCtrlTarget)"},
         ">>> help(buzz.ClearPeerCtrlTarget)\nHelp on built-in function ClearPeerCtrlTarget in module buzz:\n\n"
         "ClearPeerCtrlTarget(slot, /)\n    Unbind controller slot.\n\n"},
        {"help alone says how to ask",
         {"help()"},
         ">>> help()\nType help(object) for help about object, e.g. help(buzz.SendPeerCtrlChange).\n"},
        {"an unindented line ends a one-line compound statement, and both run",
         {"for m in 'ab': print(m)", "print('next')"},
         ">>> for m in 'ab': print(m)\n... print('next')\na\nb\nnext\n"},
        {"an unindented line ends a block, and opens one of its own",
         {"for m in 'ab':", "    print(m)", "if True:", "    print('then')", ""},
         ">>> for m in 'ab':\n...     print(m)\n... if True:\na\nb\n...     print('then')\n... \nthen\n"},
        {"else, elif, except and finally go on with their statement",
         {"if False: print('no')", "elif False: print('no')", "else: print('else')", "try: 1 / 0",
          "except ZeroDivisionError: print('caught')", "finally: print('finally')", ""},
         ">>> if False: print('no')\n... elif False: print('no')\n... else: print('else')\n... try: 1 / 0\n"
         "else\n... except ZeroDivisionError: print('caught')\n... finally: print('finally')\n... \n"
         "caught\nfinally\n"},
        {"a decorator, an open bracket and a string go on over unindented lines",
         {"@staticmethod", "def f(): return [1,", "2]", "", "f()"},
         ">>> @staticmethod\n... def f(): return [1,\n... 2]\n... \n>>> f()\n[1, 2]\n"},
        {"a statement that raises still lets the line after it run",
         {"for m in 'a': m.nothing", "print('ran')"},
         ">>> for m in 'a': m.nothing\n... print('ran')\nTraceback (most recent call last):\n"
         "  File \"<console-N>\", line 1, in <module>\n    for m in 'a': m.nothing\n"
         "AttributeError: 'str' object has no attribute 'nothing'\nran\n"},
        {"the thread's own state lasts from one line to the next",
         {"import decimal, threading", "decimal.getcontext().prec = 5", "local = threading.local()",
          "local.kept = 'kept'", "print(decimal.Decimal(1) / 7, local.kept)"},
         ">>> import decimal, threading\n>>> decimal.getcontext().prec = 5\n>>> local = threading.local()\n"
         ">>> local.kept = 'kept'\n>>> print(decimal.Decimal(1) / 7, local.kept)\n0.14286 kept\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(NumbersOfBlocksOut(TypeLines(machine, c.lines)), c.shown);
    }
}

TEST_F(LivePrompt, AnEmptyLineEndsTheBlockAndTheLinesAfterItRunInTurn) {
    Tamsic::Vexor* machine = Start("");
    for (const char* line : {"if True:", "    print('in the block')", "", "print('after it')"}) Type(machine, line);
    SettleConsole(machine);
    const std::string shown = Console(machine);
    EXPECT_EQ(shown.substr(shown.size() - 22), "in the block\nafter it\n") << shown;
}

TEST_F(LivePrompt, TabCompletesOneMatchAndListsSeveral) {
    Tamsic::Vexor* machine = Start("");
    TypeLines(machine, {"volume_level = 3"});
    struct Case {
        const char* typed;
        const char* filled;  // the prompt afterwards
        const char* listed;  // what the pane shows
    };
    const Case cases[] = {
        {"print(volume_l", "print(volume_level", ""},
        // As in a plain interpreter, a function that takes nothing completes with "()".
        {"buzz.GetThisMa", "buzz.GetThisMachine()", ""},
        {"buzz.GetMachineNa", "buzz.GetMachineNa", "buzz.GetMachineName(  buzz.GetMachineNames()\n"},
        {"x = 1 + ", "x = 1 + ", ""},  // nothing before the caret to complete
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        SetWindowTextA(Prompt(machine), c.typed);
        SendMessageA(Prompt(machine), EM_SETSEL, 100, 100);
        Press(machine, WM_CHAR, '\t');
        EXPECT_EQ(PromptText(machine), c.typed);  // answered by the console thread
        SettleConsole(machine);
        Pump();
        EXPECT_EQ(PromptText(machine), c.filled);
        EXPECT_EQ(Console(machine), c.listed);
    }
    // A long list comes in lines of whole names that the pane draws unbroken.
    Complete(machine, "buzz.");
    const std::string listed = Console(machine);
    size_t names = 0;
    for (size_t at = 0, end; (end = listed.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = listed.substr(at, end - at);
        EXPECT_LE(line.size(), 100u) << line;
        EXPECT_EQ(line.rfind("buzz.", 0), 0u) << line;
        for (size_t word = line.find("buzz."); word != std::string::npos; word = line.find("buzz.", word + 1)) ++names;
    }
    EXPECT_GT(names, 40u) << listed;
}

// Typed lines and completions run on the console thread, each of its buzz
// calls under the lock for itself: while one sleeps or spins, every machine
// ticks on, this one included, and Ctrl+C stops one that spins.
TEST_F(LivePrompt, TypedLinesAndCompletionsNeverStopTheTicks) {
    Tamsic::Vexor* typing = Start(
        "import buzz, time\ntimes = 0\n"
        "def tick():\n    global times\n    times += 1\n"
        "buzz.SetEventTarget('OnTick', tick)\n"
        "class Slow:\n    def __dir__(self): return ['later']\n"
        "    def __getattr__(self, name):\n        time.sleep(1)\n        return 1\n");
    Tamsic::Vexor* other = Create(nullptr, "Other");
    other->SetScriptText("import buzz\nbuzz.SetEventTarget('OnTick', lambda: None)\n");
    Tick(other);
    Tick(other);
    TypeLines(typing, {"import time", "slow = script.Slow()"});
    AudioThread audio({typing, other});
    struct Case {
        const char* what;
        std::function<void()> act;
    };
    const Case cases[] = {
        {"a line that sleeps",
         [&] {
             Type(typing, "time.sleep(1); print('slept', script.times > 10)");
             SettleConsole(typing);
         }},
        {"a completion whose attribute sleeps", [&] { EXPECT_EQ(Complete(typing, "slow.la"), "slow.later"); }},
        {"a line that spins until Ctrl+C",
         [&] {
             Type(typing, "while True: pass");
             Type(typing, "");
             EXPECT_EQ(typing->Console().AwaitConsole(500), Tamsic::ConsoleQueues::Work::kThread);
             Press(typing, WM_CHAR, 3);  // Ctrl+C, nothing selected
             SettleConsole(typing);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_GE(audio.TicksDuring(c.act), 20);  // about 1 ms a tick
    }
    audio.Stop();
    Pump();
    const std::string shown = Console(typing);
    EXPECT_NE(shown.find("slept True\n"), std::string::npos) << shown;
    EXPECT_NE(NumbersOfBlocksOut(shown).find("File \"<console-N>\", line 1, in <module>\n"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("\nKeyboardInterrupt\n"), std::string::npos) << shown;
    EXPECT_EQ(TypeLines(typing, {"print('still typing')"}), ">>> print('still typing')\nstill typing\n");
}

// Ctrl+C is for the typed line: a handler that runs on the audio thread at
// that moment, briefly, is never hit, with a typed line running or none.
TEST_F(LivePrompt, CtrlCReachesTheTypedLineNeverAHandlerThatRunsBriefly) {
    // In most of each tick, and waiting in C (as a file is opened) with its
    // GIL let go: an interrupt for any thread would land in it.
    Tamsic::Vexor* machine = Start(
        "import buzz, time\ncalls = 0\n"
        "def tick():\n    global calls\n    calls += 1\n    time.sleep(0.005)\n"
        "buzz.SetEventTarget('OnTick', tick)\n");
    AudioThread audio({machine});
    struct Case {
        const char* what;
        const char* typed;  // null: nothing typed runs
    };
    const Case cases[] = {{"a typed endless loop", "while True: pass"}, {"nothing typed", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int round = 0; round < 20; ++round) {
            if (c.typed) {
                Type(machine, c.typed);
                Type(machine, "");
                EXPECT_EQ(machine->Console().AwaitConsole(500), Tamsic::ConsoleQueues::Work::kThread);
            }
            Press(machine, WM_CHAR, 3);  // Ctrl+C, nothing selected
            SettleConsole(machine);
            Pump();
        }
        const std::string shown = Console(machine);
        size_t stops = 0;
        for (size_t at = shown.find("KeyboardInterrupt"); at != std::string::npos;
             at = shown.find("KeyboardInterrupt", at + 1))
            ++stops;
        EXPECT_EQ(stops, c.typed ? 20u : 0u) << shown;
        EXPECT_EQ(shown.find("in tick"), std::string::npos) << shown;
        EXPECT_NE(machine->Slot(Tamsic::kOnTick).callable, nullptr) << shown;
    }
    // Its calls go on.
    auto calls = [&] {
        const std::string shown = TypeLines(machine, {"print(script.calls)"});
        return std::stoi(shown.substr(shown.find('\n') + 1));
    };
    const int before = calls();
    const int ticks = audio.ticks();
    WaitUntil([&] { return audio.ticks() > ticks + 10; });
    EXPECT_GT(calls(), before) << "the script stopped ticking";
    audio.Stop();
}

// Typed lines find the running script's module as `script`, in every
// generation, and `buzz` imported.
TEST_F(LivePrompt, ScriptIsTheRunningModuleAfterEveryLoad) {
    Tamsic::Vexor* machine = Start(
        "import buzz\nrate = 1\nseen = []\n"
        "buzz.SetEventTarget('OnTick', lambda: seen.append(rate))\n");
    EXPECT_EQ(TypeLines(machine, {"script.rate", "script.rate = 2"}), ">>> script.rate\n1\n>>> script.rate = 2\n");
    // Its path as the machine gives it: the script lives in the song alone here.
    EXPECT_EQ(TypeLines(machine, {"script"}), ">>> script\n<module 'Vexor' from 'Vexor.py'>\n");
    Tick(machine);
    EXPECT_EQ(TypeLines(machine, {"script.seen[-1], buzz.GetMachineName(buzz.GetThisMachine())"}),
              ">>> script.seen[-1], buzz.GetMachineName(buzz.GetThisMachine())\n(2, 'Vexor')\n");
    EXPECT_EQ(Complete(machine, "script.ra"), "script.rate");
    struct Load {
        const char* text;
        const char* shown;
    };
    const Load loads[] = {
        {"rate = 5\n", ">>> script.rate, script is sys.modules['Vexor']\n(5, True)\n"},
        {"rate = 6\n1 / 0\n", ">>> script is None, 'Vexor' in sys.modules\n(True, False)\n"},
    };
    for (const Load& load : loads) {
        SCOPED_TRACE(load.text);
        machine->SetScriptText(load.text);
        machine->LoadScript();
        Console(machine);
        const std::string typed = std::string(load.shown).substr(4, std::string(load.shown).find('\n') - 4);
        EXPECT_EQ(TypeLines(machine, {"import sys", typed.c_str()}), std::string(">>> import sys\n") + load.shown);
    }
}

TEST_F(LivePrompt, CtrlBreakStopsARunawayHandlerWhichIsEmptied) {
    // The third tick calls the handler: it runs on the audio thread.
    Tamsic::Vexor* machine = Create();
    // Without a time budget, nothing but Ctrl+Break stops it.
    machine->SetScriptText(
        "import buzz\nbuzz.SetTimeBudget(0)\ndef spin():\n    buzz.write('spinning\\n')\n    while True: pass\n"
        "buzz.SetEventTarget('OnTick', spin)\n");
    Tick(machine);
    Tick(machine);
    std::atomic<bool> returned{false};
    WinThread audio([&] {
        machine->Tick();
        returned = true;
    });
    std::string shown;
    EXPECT_TRUE(WaitUntil([&] {
        Pump();
        shown += Console(machine);
        return shown.find("spinning\n") != std::string::npos;
    })) << shown;
    EXPECT_FALSE(returned);
    Press(machine, WM_KEYDOWN, VK_CANCEL);
    audio.join();
    EXPECT_NE((shown + Console(machine)).find("KeyboardInterrupt"), std::string::npos);
    EXPECT_EQ(machine->Slot(Tamsic::kOnTick).callable, nullptr);
}

// The peer window refreshes while the handler that renamed a controller still
// runs, and Ctrl+Break reaches the handler from it.
TEST_F(LivePrompt, ThePeerWindowKeepsAnsweringARunawayHandlerThatRenamedAController) {
    Tamsic::Vexor* machine = Create();
    machine->SetScriptText(
        "import buzz\n"
        "buzz.SetTimeBudget(0)\n"
        "def spin():\n"
        "    buzz.SetPeerCtrlName(0, 'spinning')\n"
        "    while True: pass\n"
        "buzz.SetEventTarget('OnTick', spin)\n");
    machine->ShowPeerCtrls();
    Tick(machine);
    Tick(machine);
    std::atomic<bool> returned{false}, rescued{false};
    HANDLE stopped = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WinThread audio([&] {
        machine->Tick();
        returned = true;
    });
    // Should the window thread hang in a refresh, the handler is stopped from here.
    WinThread rescue([&] {
        if (WaitForSingleObject(stopped, 10000) == WAIT_OBJECT_0) return;
        rescued = true;
        machine->Interrupt();
    });
    HWND bar = PeerFrameOf(*machine).view->Bar(0).hwnd();
    std::string shown;
    for (int i = 0; i < 500 && shown.find("spinning") == std::string::npos; ++i) {
        Pump();
        char text[64] = {};
        GetWindowTextA(bar, text, sizeof text);
        shown = text;
        Sleep(10);
    }
    EXPECT_EQ(shown, "000:spinning| No assign");
    EXPECT_FALSE(returned);
    Press(machine, WM_KEYDOWN, VK_CANCEL);
    audio.join();
    SetEvent(stopped);
    rescue.join();
    CloseHandle(stopped);
    EXPECT_FALSE(rescued);
    EXPECT_NE(Console(machine).find("KeyboardInterrupt"), std::string::npos);
}

TEST_F(LivePrompt, CtrlCWithASelectionCopiesAndWithNothingRunningSaysNothing) {
    Tamsic::Vexor* machine = Start("import buzz\nbuzz.SetEventTarget('OnTick', lambda: None)\n");
    Press(machine, WM_CHAR, 3);
    Tick(machine);
    Tick(machine);
    EXPECT_EQ(Console(machine), "");  // nothing ran: no interrupt waits for the next handler

    SetWindowTextA(Prompt(machine), "copy me");
    SendMessageA(Prompt(machine), EM_SETSEL, 0, -1);
    Press(machine, WM_CHAR, 3);
    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE data = GetClipboardData(CF_TEXT);
    const std::string copied = data ? static_cast<const char*>(GlobalLock(data)) : "";
    if (data) GlobalUnlock(data);
    CloseClipboard();
    EXPECT_EQ(copied, "copy me");
    EXPECT_EQ(PromptText(machine), "copy me");
}
