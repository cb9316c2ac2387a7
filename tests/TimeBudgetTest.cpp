// The time budget on the audio thread: a handler that runs longer than its
// machine's budget there is stopped while the song goes on, with nobody at
// the console; a script sets its own budget or turns it off; code on other
// threads is not bound by it.
#include "tests/AudioThread.h"
#include "tests/ScriptTestSupport.h"
#include "tests/WaitUntil.h"
#include "tests/WinThread.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Counts its ticks: the song going on.
const char kCounter[] =
    "import buzz\nticks = 0\ndef tick():\n    global ticks\n    ticks += 1\n"
    "buzz.SetEventTarget('OnTick', tick)\n";

// Busy for `seconds` of Python code.
const char kBusy[] =
    "import buzz, time\n"
    "def busy(seconds):\n"
    "    end = time.perf_counter() + seconds\n"
    "    while time.perf_counter() < end: pass\n";

class AudioBudget : public ScriptedMachine {
public:
    // A machine whose script loads after the audio thread's second tick, on
    // this thread, the windows' thread, while it pumps.
    Tamsic::Vexor* Made(const std::string& script, const char* name = "Vexor") {
        Tamsic::Vexor* machine = Create(nullptr, name);
        machine->SetScriptText(script);
        return machine;
    }
    // What the machine prints until `text` is among it; everything after 10 s.
    static std::string ConsoleUntil(Tamsic::Vexor* machine, const std::string& text) {
        std::string shown;
        WaitUntil([&] {
            Pump();
            shown += Console(machine);
            return shown.find(text) != std::string::npos;
        });
        return shown;
    }
    static void WaitForTicks(const AudioThread& audio, int ticks) {
        WaitUntil([&] {
            Pump();
            return audio.ticks() >= ticks;
        });
    }
    // A global of the machine's module, printed by a typed line.
    std::string Global(Tamsic::Vexor* machine, const char* name) {
        const std::string line = "import " + machine->MachineName() + " as m; print(m." + name + ")";
        return RunLines(machine, {line.c_str()});
    }
};

struct Overrun {
    const char* name;
    std::string script;   // sets `ran`, the seconds the stopped code ran
    const char* handler;  // the slot emptied
    const char* lastLine;
    double atLeast;  // seconds the stopped code ran at least
};

// Failures name the case, not its bytes.
void PrintTo(const Overrun& c, std::ostream* out) { *out << c.name; }

const std::string kSpin = std::string(kBusy) +
                          "ran = 0\n"
                          "def spin():\n"
                          "    global ran\n"
                          "    start = time.perf_counter()\n"
                          "    try:\n"
                          "        while True: pass\n"
                          "    finally:\n"
                          "        ran = time.perf_counter() - start\n";

const Overrun kOverruns[] = {
    {"OnTickWithTheDefaultBudget", kSpin + "buzz.SetEventTarget('OnTick', spin)\n", "OnTick",
     "KeyboardInterrupt: OnTick ran longer than its 250 ms budget on the audio thread\n", 0.25},
    {"OnWorkWithABudgetOfItsOwn", kSpin + "buzz.SetTimeBudget(100)\nbuzz.SetEventTarget('OnWork', spin)\n", "OnWork",
     "KeyboardInterrupt: OnWork ran longer than its 100 ms budget on the audio thread\n", 0.1},
    // Caught, the stop comes again after one more budget.
    {"AHandlerThatCatchesTheStop",
     std::string(kBusy) + "ran = 0\n"
                          "def spin():\n"
                          "    global ran\n"
                          "    start = time.perf_counter()\n"
                          "    try:\n"
                          "        try:\n"
                          "            while True: pass\n"
                          "        except KeyboardInterrupt:\n"
                          "            pass\n"
                          "        while True: pass\n"
                          "    finally:\n"
                          "        ran = time.perf_counter() - start\n"
                          "buzz.SetTimeBudget(100)\nbuzz.SetEventTarget('OnTick', spin)\n",
     "OnTick", "KeyboardInterrupt: OnTick ran longer than its 100 ms budget on the audio thread\n", 0.2},
};

class Overruns : public AudioBudget, public testing::WithParamInterface<Overrun> {};

TEST_P(Overruns, AreStoppedWithTheBudgetNamedWhileTheSongGoesOn) {
    const Overrun& c = GetParam();
    Tamsic::Vexor* machine = Made(c.script);
    Tamsic::Vexor* other = Made(kCounter, "Other");
    // Both loaded before the song plays: the other counts every tick of it.
    for (Tamsic::Vexor* m : {machine, other}) {
        Tick(m);
        Tick(m);
    }
    AudioThread audio({machine, other});
    const std::string shown = ConsoleUntil(machine, c.lastLine);
    const int ticksAtStop = audio.ticks();
    WaitForTicks(audio, ticksAtStop + 10);
    EXPECT_GE(audio.ticks(), ticksAtStop + 10) << "the song stopped";
    audio.Stop();
    EXPECT_EQ(shown.rfind("Traceback (most recent call last):\n", 0), 0u) << shown;
    ASSERT_GE(shown.size(), std::string(c.lastLine).size());
    EXPECT_EQ(shown.substr(shown.size() - std::string(c.lastLine).size()), c.lastLine) << shown;
    EXPECT_EQ(machine->FindHandler(c.handler)->callable, nullptr);
    EXPECT_GE(std::stod(Global(machine, "ran")), c.atLeast);
    EXPECT_GT(std::stoi(Global(other, "ticks")), ticksAtStop);
}

INSTANTIATE_TEST_SUITE_P(Table, Overruns, testing::ValuesIn(kOverruns),
                         [](const testing::TestParamInfo<Overrun>& info) { return info.param.name; });

TEST_F(AudioBudget, AHandlerFinishesUnderABudgetRaisedOrTurnedOff) {
    const char* const settings[][2] = {
        {"buzz.SetTimeBudget(1000)\n", ""},
        {"buzz.SetTimeBudget(None)\n", ""},
        {"buzz.SetTimeBudget(0)\n", ""},
        // From inside the handler, for the call already running.
        {"", "    buzz.SetTimeBudget(1000)\n"},
    };
    for (const auto& setting : settings) {
        SCOPED_TRACE(std::string(setting[0]) + setting[1]);
        Tamsic::Vexor* machine = Made(std::string(kBusy) + setting[0] +
                                      "done = False\n"
                                      "def slow():\n"
                                      "    global done\n" +
                                      setting[1] +
                                      "    busy(0.4)\n"
                                      "    done = True\n"
                                      "    buzz.SetEventTarget('OnTick', None)\n"
                                      "buzz.SetEventTarget('OnTick', slow)\n");
        AudioThread audio({machine});
        ASSERT_TRUE(PumpUntilLoaded(machine));
        WaitForTicks(audio, audio.ticks() + 2);
        audio.Stop();
        EXPECT_EQ(Console(machine), "");
        EXPECT_EQ(Global(machine, "done"), "True\n");
        Destroy(machine);
        Tamsic::g_askBeforeRunning = false;  // asked again after a destruction
    }
}

TEST_F(AudioBudget, TheModuleCodeOfTheFirstLoadIsNotBound) {
    Tamsic::Vexor* machine = Made(std::string(kBusy) + "busy(0.4)\ndone = True\n");
    {
        AudioThread audio({machine});
        ASSERT_TRUE(PumpUntilLoaded(machine));
        WaitForTicks(audio, audio.ticks() + 2);
    }
    EXPECT_EQ(Console(machine), "");
    EXPECT_EQ(Global(machine, "done"), "True\n");
}

TEST_F(AudioBudget, ASaveOnTheWindowThreadIsNotBound) {
    Tamsic::Vexor* machine = Made(std::string(kBusy) + "buzz.SetEventTarget('OnSave', lambda: busy(0.4) or 'saved')\n");
    {
        AudioThread audio({machine});
        ASSERT_TRUE(PumpUntilLoaded(machine));
        WaitForTicks(audio, audio.ticks() + 2);
    }
    // A thread of its own: this one may have ticked machines before.
    WinThread window([&] { Save(machine); });
    window.join();
    EXPECT_EQ(Console(machine), "");
    EXPECT_FALSE(machine->StateBuffer().empty());
}

TEST_F(AudioBudget, ATypedLineOnTheConsoleThreadIsNotBound) {
    Tamsic::Vexor* machine = Made(kBusy);
    {
        AudioThread audio({machine});
        ASSERT_TRUE(PumpUntilLoaded(machine));
        WaitForTicks(audio, audio.ticks() + 2);
    }
    EXPECT_EQ(RunLines(machine, {"import Vexor; Vexor.busy(0.4); print('typed line done')"}), "typed line done\n");
}

TEST_F(AudioBudget, AScriptThreadRunsOnWhileTheHandlerIsStopped) {
    // The thread is busy until the handler has been stopped, then says so.
    Tamsic::Vexor* machine = Made(
        "import buzz, threading\n"
        "stopped = done = False\n"
        "def work():\n"
        "    global done\n"
        "    while not stopped: pass\n"
        "    done = True\n"
        "    buzz.write('work done\\n')\n"
        "threading.Thread(target=work).start()\n"
        "def spin():\n"
        "    global stopped\n"
        "    try:\n"
        "        while True: pass\n"
        "    finally:\n"
        "        stopped = True\n"
        "buzz.SetEventTarget('OnTick', spin)\n");
    AudioThread audio({machine});
    const std::string shown = ConsoleUntil(machine, "work done\n");
    audio.Stop();
    const size_t stop = shown.find("KeyboardInterrupt: OnTick ran longer");
    EXPECT_NE(stop, std::string::npos) << shown;
    EXPECT_EQ(shown.find("Traceback", shown.find("Traceback") + 1), std::string::npos)
        << shown;  // none from the thread
    EXPECT_EQ(shown.substr(shown.size() - std::min(shown.size(), size_t{10})), "work done\n") << shown;
    EXPECT_EQ(Global(machine, "done"), "True\n");
}

}  // namespace
