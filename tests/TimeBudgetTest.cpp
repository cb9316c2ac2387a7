// The time budget on the audio thread: a handler that runs longer than its
// machine's budget there is stopped while the song goes on, with nobody at
// the console, and emptied when it defeats the stop or overruns three times
// in a row; a call stuck in C is said, and the machine's other calls skip
// meanwhile; a script sets its own budget or turns it off; a handler on
// another host thread is bound too, code on the machine's own threads (module
// code, typed lines) is not. Handlers that defeat the stop, which could
// hang the host, run in child processes among the hostile scripts.
#include "tests/AudioThread.h"
#include "tests/ScriptTestSupport.h"
#include "tests/WaitUntil.h"
#include "tests/WinThread.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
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

// The console's texts in this order, from `at` on; the end of the last one, or npos.
size_t FindInOrder(const std::string& shown, const std::vector<std::string>& texts, size_t at = 0) {
    for (const std::string& text : texts) {
        const size_t found = shown.find(text, at);
        if (found == std::string::npos) return std::string::npos;
        at = found + text.size();
    }
    return at;
}

// A handler stopped by the budget, and what comes of it for the handler.
struct Overrun {
    const char* name;
    std::string script;  // counts its handler's calls in `calls`
    const char* handler;
    std::vector<std::string> says;  // the console's texts, in this order
    bool emptied;                   // the handler's slot, once the last text is said
};

// Failures name the case, not its bytes.
void PrintTo(const Overrun& c, std::ostream* out) { *out << c.name; }

// `handler` as `slot`: each call counted, then `body`.
std::string Handler(const char* slot, const char* body, const char* setup = "") {
    return std::string(kBusy) + setup +
           "calls = 0\n"
           "def handler():\n"
           "    global calls\n"
           "    calls += 1\n" +
           body + "buzz.SetEventTarget('" + slot + "', handler)\n";
}

const char kStopped250[] = "KeyboardInterrupt: OnTick ran longer than its 250 ms budget on the audio thread\n";
const char kStopped100[] = "KeyboardInterrupt: OnTick ran longer than its 100 ms budget on the audio thread\n";
const char kFirstOfThree[] =
    "OnTick was stopped and is called again as usual (1 of 3 overruns in a row; at 3 it is "
    "emptied).\n";

const Overrun kOverruns[] = {
    // Stopped every call: emptied at the third stop in a row.
    {"OnTickSpinsEveryCall",
     Handler("OnTick", "    while True: pass\n"),
     "OnTick",
     {kStopped250, kFirstOfThree, kStopped250, "(2 of 3 overruns in a row", kStopped250,
      "OnTick ran over its 250 ms budget 3 times in a row: it is emptied and not called again until the script "
      "sets it anew.\n"},
     true},
    {"OnWorkWithABudgetOfItsOwnSpinsEveryCall",
     Handler("OnWork", "    while True: pass\n", "buzz.SetTimeBudget(100)\n"),
     "OnWork",
     {"KeyboardInterrupt: OnWork ran longer than its 100 ms budget on the audio thread\n", "OnWork was stopped",
      "(2 of 3", "OnWork ran over its 100 ms budget 3 times in a row: it is emptied"},
     true},
    // A first call that builds something slowly: stopped once, then called as usual.
    {"OnlyTheFirstCallRunsLong",
     Handler("OnTick", "    if calls == 1: busy(1)\n", "buzz.SetTimeBudget(100)\n"),
     "OnTick",
     {kStopped100, kFirstOfThree},
     false},
    // A call in time between two stops: they are not in a row.
    {"EveryOtherCallRunsLong",
     Handler("OnTick", "    if calls % 2: busy(1)\n", "buzz.SetTimeBudget(100)\n"),
     "OnTick",
     {kStopped100, kFirstOfThree, kStopped100, kFirstOfThree, kStopped100, kFirstOfThree},
     false},
    // A first read of a slow file: waiting in C, stopped as it returns.
    {"TheFirstCallWaitsInC",
     Handler("OnTick", "    if calls == 1: time.sleep(0.6)\n", "buzz.SetTimeBudget(100)\n"),
     "OnTick",
     {"OnTick is past its 100 ms budget inside a call into C, which no stop reaches: the host's thread waits until "
      "that call returns. Until then this machine's calls from other threads are skipped.\n",
      "    if calls == 1: time.sleep(0.6)\n", kStopped100, kFirstOfThree},
     false},
};

class Overruns : public AudioBudget, public testing::WithParamInterface<Overrun> {};

TEST_P(Overruns, AreStoppedAndSaidWhileTheSongGoesOn) {
    const Overrun& c = GetParam();
    Tamsic::Vexor* machine = Made(c.script);
    Tamsic::Vexor* other = Made(kCounter, "Other");
    // Both loaded before the song plays: the other counts every tick of it.
    for (Tamsic::Vexor* m : {machine, other}) {
        Tick(m);
        Tick(m);
    }
    AudioThread audio({machine, other});
    std::string shown;
    WaitUntil([&] {
        Pump();
        shown += Console(machine);
        return FindInOrder(shown, c.says) != std::string::npos;
    });
    const int ticksAtStop = audio.ticks();
    const int callsAtStop = std::stoi(Global(machine, "calls"));
    WaitForTicks(audio, ticksAtStop + 10);
    EXPECT_GE(audio.ticks(), ticksAtStop + 10) << "the song stopped";
    audio.Stop();
    shown += Console(machine);
    EXPECT_NE(FindInOrder(shown, c.says), std::string::npos) << shown;
    EXPECT_EQ(machine->FindHandler(c.handler)->callable == nullptr, c.emptied) << shown;
    // A handler kept is called on; one emptied, never again.
    const int callsAfter = std::stoi(Global(machine, "calls"));
    if (c.emptied)
        EXPECT_EQ(callsAfter, callsAtStop);
    else
        EXPECT_GT(callsAfter, callsAtStop);
    EXPECT_GT(std::stoi(Global(other, "ticks")), ticksAtStop);
}

INSTANTIATE_TEST_SUITE_P(Table, Overruns, testing::ValuesIn(kOverruns),
                         [](const testing::TestParamInfo<Overrun>& info) { return info.param.name; });

const char kReturnedByItself[] =
    "OnTick returned by itself after its 100 ms budget was over (1 of 3 overruns in a row; at 3 it is emptied).\n";
const char kInC[] = "OnTick is past its 100 ms budget inside a call into C, which no stop reaches";

// While a handler keeps the GIL in C, the machine's calls from other threads
// return at once without calling theirs, and another machine's budget still
// stops its handler; the call that returns by itself is an overrun, and kept.
TEST_F(AudioBudget, ACallStuckInCIsSaidAndTheMachinesOtherCallsSkipMeanwhile) {
    // [0]: 1 once the call holds the GIL, 2 if it ended by itself; [1]: set to let it end.
    std::atomic<int> held[2] = {{0}, {0}};
    Tamsic::Vexor* machine = Made(std::string("import buzz, sys\n"
                                              "sys.path.insert(0, '" VEXOR_EXTENSIONS_DIR "')\n"
                                              "import gilholder\n"
                                              "buzz.SetTimeBudget(100)\n"
                                              "notes = 0\n"
                                              "def note(*args):\n"
                                              "    global notes\n"
                                              "    notes += 1\n"
                                              "buzz.SetEventTarget('OnMidiNote', note)\n"
                                              "def tick():\n"
                                              "    gilholder.hold(") +
                                  std::to_string(reinterpret_cast<uintptr_t>(held)) +
                                  ")\n"
                                  "buzz.SetEventTarget('OnTick', tick)\n");
    Tamsic::Vexor* other = Made(Handler("OnTick", "    while True: pass\n", "buzz.SetTimeBudget(100)\n"), "Other");
    for (Tamsic::Vexor* m : {machine, other}) {
        Tick(m);
        Tick(m);
        ASSERT_TRUE(PumpUntilLoaded(m));
    }
    std::atomic<bool> returned{false};
    WinThread stuck([&] {
        machine->Tick();
        returned = true;
    });
    // Should a call wait for the stuck one, the test ends it from here.
    WinThread rescue([&] {
        WaitUntil([&] { return returned.load(); }, 10000);
        held[1] = 1;
    });
    std::string shown = ConsoleUntil(machine, kInC);
    EXPECT_NE(shown.find("Until then this machine's calls from other threads are skipped.\n"), std::string::npos)
        << shown;
    // On this thread: a MIDI note, a block of work and a tick return without their handlers.
    machine->MidiNote(0, 60, 100);
    machine->Work(nullptr, 256, 0);
    machine->Tick();
    EXPECT_FALSE(returned) << "a call waited for the stuck one";
    {
        AudioThread audio({other});
        EXPECT_NE(ConsoleUntil(other, kStopped100).find(kStopped100), std::string::npos);
    }
    held[1] = 1;
    stuck.join();
    rescue.join();
    EXPECT_EQ(held[0], 1) << "the call ended by itself";
    shown += ConsoleUntil(machine, kReturnedByItself);
    EXPECT_NE(FindInOrder(shown, {kInC, kReturnedByItself}), std::string::npos) << shown;
    EXPECT_NE(machine->Slot(Tamsic::kOnTick).callable, nullptr);
    // Calls reach the machine again.
    machine->MidiNote(0, 60, 100);
    EXPECT_EQ(Global(machine, "notes"), "1\n");
}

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

// A save's OnSave on the host's window thread is bound too: the host's
// windows wait for it there.
TEST_F(AudioBudget, ASaveOnTheWindowThreadIsBoundToo) {
    Tamsic::Vexor* machine = Made(std::string(kBusy) + "buzz.SetEventTarget('OnSave', lambda: busy(0.4) or 'saved')\n");
    {
        AudioThread audio({machine});
        ASSERT_TRUE(PumpUntilLoaded(machine));
        WaitForTicks(audio, audio.ticks() + 2);
    }
    // A thread of its own: this one may have ticked machines before.
    WinThread window([&] { Save(machine); });
    window.join();
    const std::string shown = Console(machine);
    EXPECT_NE(shown.find("KeyboardInterrupt: OnSave ran longer than its 250 ms budget on the window thread\n"),
              std::string::npos);
    EXPECT_NE(shown.find("Vexor: no new state was saved; the song keeps the one it had.\n"), std::string::npos);
    EXPECT_TRUE(machine->StateBuffer().empty());
}

// An int as marshal writes it.
std::vector<char> MarshalledInt(char value) { return {'i', value, 0, 0, 0}; }

// A stopped OnSave leaves the song the state it had: the one OnLoad was
// given, or the one a save captured before.
TEST_F(AudioBudget, AStoppedSaveKeepsTheStateTheSongHad) {
    Tamsic::Vexor* machine = Made(std::string(kBusy) +
                                  "slow = False\n"
                                  "def save():\n"
                                  "    busy(0.4 if slow else 0)\n"
                                  "    return 2\n"
                                  "buzz.SetEventTarget('OnSave', save)\n"
                                  "buzz.SetEventTarget('OnLoad', lambda v: None)\n");
    machine->SetStateBuffer(MarshalledInt(1));
    {
        AudioThread audio({machine});
        ASSERT_TRUE(PumpUntilLoaded(machine));
        WaitForTicks(audio, audio.ticks() + 2);
    }
    ASSERT_TRUE(machine->StateBuffer().empty());  // handed to OnLoad
    RunLines(machine, {"import Vexor; Vexor.slow = True"});
    WinThread([&] { Save(machine); }).join();
    EXPECT_EQ(machine->StateBuffer(), MarshalledInt(1));
    RunLines(machine, {"import Vexor; Vexor.slow = False"});
    WinThread([&] { Save(machine); }).join();
    EXPECT_EQ(machine->StateBuffer(), MarshalledInt(2));
    RunLines(machine, {"import Vexor; Vexor.slow = True"});
    WinThread([&] { Save(machine); }).join();
    EXPECT_EQ(machine->StateBuffer(), MarshalledInt(2));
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
        "        buzz.SetEventTarget('OnTick', None)\n"
        "buzz.SetEventTarget('OnTick', spin)\n");
    AudioThread audio({machine});
    std::string shown = ConsoleUntil(machine, "work done\n");
    if (shown.find("KeyboardInterrupt: OnTick ran longer") == std::string::npos)
        shown += ConsoleUntil(machine, "KeyboardInterrupt: OnTick ran longer");
    audio.Stop();
    const size_t stop = shown.find("KeyboardInterrupt: OnTick ran longer");
    EXPECT_NE(stop, std::string::npos) << shown;
    EXPECT_EQ(shown.find("Traceback", shown.find("Traceback") + 1), std::string::npos)
        << shown;  // none from the thread
    // The thread ends only once the stop has reached the handler's finally;
    // its words may come before the traceback that the audio thread prints.
    EXPECT_NE(shown.find("work done\n"), std::string::npos) << shown;
    EXPECT_EQ(Global(machine, "done"), "True\n");
}

}  // namespace
