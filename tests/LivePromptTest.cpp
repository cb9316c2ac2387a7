// The prompt as a live-coding tool: blocks typed over several lines, values
// echoed, completion, and runaway code stopped from the keyboard while the
// audio thread is stuck in it.
#include "hostsim/MainFrame.h"
#include "tests/ScriptTestSupport.h"
#include "tests/WinThread.h"

#include <atomic>

namespace {

class LivePrompt : public ScriptedMachine {
public:
    hostsim::MainFrame host{false};

    static HWND Prompt(Tamsic::Vexor* m) { return m->Console().PromptWindow(); }
    static std::string PromptText(Tamsic::Vexor* m) {
        char text[1100] = {};
        GetWindowTextA(Prompt(m), text, sizeof text);
        return text;
    }
    static void Type(Tamsic::Vexor* m, const char* line) {
        SetWindowTextA(Prompt(m), line);
        SendMessageA(Prompt(m), WM_CHAR, '\r', 0);
    }
    // Lines typed one at a time, each run at a tick of its own, as a person types.
    std::string TypeLines(Tamsic::Vexor* m, std::initializer_list<const char*> lines) {
        for (const char* line : lines) {
            Type(m, line);
            Tick(m);
        }
        return Console(m);
    }
    static void Press(Tamsic::Vexor* m, UINT message, WPARAM key) { SendMessageA(Prompt(m), message, key, 0); }
};

// Ticks `machine` on a thread of its own until stopped, counting the ticks that returned.
class AudioThread {
public:
    explicit AudioThread(std::vector<Tamsic::Vexor*> machines)
        : thread_([this, machines] {
              while (!stop_) {
                  for (Tamsic::Vexor* m : machines) m->Tick();
                  ++ticks_;
                  Sleep(1);
              }
          }) {}
    ~AudioThread() { Stop(); }
    void Stop() {
        stop_ = true;
        thread_.join();
    }
    int ticks() const { return ticks_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> ticks_{0};
    WinThread thread_;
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
         ">>> 1 +* 2\n  File \"<console>\", line 1\n    1 +* 2\n       ^\nSyntaxError: invalid syntax\n"},
        {"command lines still go to OnCommand", {"/nobody", "print('after')"}, ">>> /nobody\n>>> print('after')\nafter\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* line : c.lines) {
            Type(machine, line);
            Tick(machine);
            Pump();
        }
        EXPECT_EQ(Console(machine), c.shown);
    }
}

TEST_F(LivePrompt, AnEmptyLineEndsTheBlockAndTheTicksBatch) {
    Tamsic::Vexor* machine = Start("");
    for (const char* line : {"if True:", "    print('in the block')", "", "print('next tick')"}) Type(machine, line);
    Tick(machine);
    const std::string shown = Console(machine);
    EXPECT_EQ(shown.substr(shown.size() - 13), "in the block\n") << shown;
    EXPECT_EQ(shown.find("\nnext tick\n"), std::string::npos) << shown;
    Tick(machine);
    EXPECT_EQ(Console(machine), "next tick\n");
}

TEST_F(LivePrompt, TabCompletesOneMatchAndListsSeveral) {
    Tamsic::Vexor* machine = Start("");
    TypeLines(machine, {"import buzz", "volume_level = 3"});
    struct Case {
        const char* typed;
        const char* filled;  // the prompt afterwards
        const char* listed;  // what the pane shows
    };
    const Case cases[] = {
        {"print(volume_l", "print(volume_level", ""},
        {"buzz.GetThisMa", "buzz.GetThisMachine(", ""},
        {"buzz.GetMachineNa", "buzz.GetMachineNa", "buzz.GetMachineName(  buzz.GetMachineNames(\n"},
        {"x = 1 + ", "x = 1 + ", ""},  // nothing before the caret to complete
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        SetWindowTextA(Prompt(machine), c.typed);
        SendMessageA(Prompt(machine), EM_SETSEL, 100, 100);
        Press(machine, WM_CHAR, '\t');
        EXPECT_EQ(PromptText(machine), c.typed);  // answered at the next tick
        Tick(machine);
        Pump();
        EXPECT_EQ(PromptText(machine), c.filled);
        EXPECT_EQ(Console(machine), c.listed);
    }
}

TEST_F(LivePrompt, CtrlCStopsARunawayTypedLineAndTheOthersTickOn) {
    Tamsic::Vexor* runaway = Start("");
    Tamsic::Vexor* other = Create(nullptr, "Other");
    other->SetScriptText("import buzz\nticks = 0\ndef tick():\n    global ticks\n    ticks += 1\n"
                         "buzz.SetEventTarget('OnTick', tick)\n");
    Tick(other);
    Tick(other);
    Type(runaway, "while True: pass");
    Type(runaway, "");
    Console(runaway);
    AudioThread audio({runaway, other});
    Sleep(300);
    const int stuck = audio.ticks();
    Sleep(200);
    EXPECT_LE(audio.ticks(), stuck + 1);  // the runaway holds the process lock
    Press(runaway, WM_CHAR, 3);  // Ctrl+C, nothing selected
    for (int i = 0; i < 200 && audio.ticks() < stuck + 5; ++i) Sleep(10);
    EXPECT_GE(audio.ticks(), stuck + 5);
    audio.Stop();
    const std::string shown = Console(runaway);
    EXPECT_NE(shown.find("Traceback (most recent call last):"), std::string::npos) << shown;
    EXPECT_NE(shown.find("KeyboardInterrupt"), std::string::npos) << shown;
    EXPECT_NE(RunLines(other, {"import Other; print(Other.ticks > 5)"}).find("True"), std::string::npos);
}

TEST_F(LivePrompt, CtrlBreakStopsARunawayHandlerWhichIsEmptied) {
    // The second tick loads the script and calls the handler: it runs on the audio thread.
    Tamsic::Vexor* machine = Create();
    machine->SetScriptText("import buzz\ndef spin():\n    while True: pass\nbuzz.SetEventTarget('OnTick', spin)\n");
    Tick(machine);
    std::atomic<bool> returned{false};
    WinThread audio([&] {
        machine->Tick();
        returned = true;
    });
    Sleep(300);
    EXPECT_FALSE(returned);
    Press(machine, WM_KEYDOWN, VK_CANCEL);
    audio.join();
    EXPECT_NE(Console(machine).find("KeyboardInterrupt"), std::string::npos);
    EXPECT_EQ(machine->Slot(Tamsic::kOnTick).callable, nullptr);
}

// The peer window refreshes while the handler that renamed a controller still
// runs, and Ctrl+Break reaches the handler from it.
TEST_F(LivePrompt, ThePeerWindowKeepsAnsweringARunawayHandlerThatRenamedAController) {
    Tamsic::Vexor* machine = Create();
    machine->SetScriptText(
        "import buzz\n"
        "def spin():\n"
        "    buzz.SetPeerCtrlName(0, 'spinning')\n"
        "    while True: pass\n"
        "buzz.SetEventTarget('OnTick', spin)\n");
    machine->ShowPeerCtrls();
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
    HWND bar = machine->PeerFrame().view->Bar(0).hwnd();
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
