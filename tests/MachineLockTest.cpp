// Each machine has a lock of its own: script code of one machine, wherever it
// runs, never holds another machine's tick, and a tick that finds its own
// machine's script held by another thread skips its handlers and counts it.
#include "tests/AudioThread.h"
#include "tests/ScriptTestSupport.h"
#include "tests/WaitUntil.h"

#include <functional>
#include <string>

namespace {

// Every handler of this script sleeps 300 ms, on any thread.
const char kSlowHandlers[] = R"(
import buzz, time
buzz.SetTimeBudget(None)
def slow(*args):
    time.sleep(0.3)
    return 1
for name in ("OnSave", "OnStop", "OnMidiNote", "OnMidiControlChange", "OnDescribeValue", "OnTick", "OnLoad"):
    buzz.SetEventTarget(name, slow)
)";

const char kCountsTicks[] = R"(
import buzz
ticks = 0
def tick():
    global ticks
    ticks += 1
buzz.SetEventTarget('OnTick', tick)
)";

struct SlowEntry {
    const char* what;
    std::function<void(ScriptedMachine&, Tamsic::Vexor*)> run;
};

}  // namespace

using MachineLocks = ScriptedMachine;

// Before each machine had its own lock, the other machine's audio thread
// stood still for each of these 300 ms.
TEST_F(MachineLocks, ScriptCodeOfOneMachineNeverHoldsAnotherMachinesTick) {
    const SlowEntry entries[] = {
        {"OnSave at a song save", [](ScriptedMachine& t, Tamsic::Vexor* m) { t.Save(m); }},
        {"OnLoad at a state import",
         [](ScriptedMachine&, Tamsic::Vexor* m) {
             m->SetStateBuffer({'i', 1, 0, 0, 0});  // marshal of the int 1
             EXPECT_TRUE(m->DeliverState());
         }},
        {"OnStop", [](ScriptedMachine&, Tamsic::Vexor* m) { m->Stop(); }},
        {"OnMidiNote", [](ScriptedMachine&, Tamsic::Vexor* m) { m->MidiNote(0, 60, 100); }},
        {"OnMidiControlChange", [](ScriptedMachine&, Tamsic::Vexor* m) { m->MidiControlChange(7, 0, 1); }},
        {"OnDescribeValue",
         [](ScriptedMachine&, Tamsic::Vexor* m) {
             char text[64];
             m->DispatchDescribeValue(1, 5, text, sizeof text);
         }},
        {"OnTick on another thread", [](ScriptedMachine& t, Tamsic::Vexor* m) { t.Tick(m); }},
    };
    Tamsic::Vexor* slow = Start(kSlowHandlers);
    Tamsic::Vexor* ticking = Start(kCountsTicks);
    AudioThread audio({ticking});
    ASSERT_TRUE(WaitUntil([&] { return audio.ticks() > 5; }));
    for (const SlowEntry& entry : entries) {
        SCOPED_TRACE(entry.what);
        // About 150 rounds of the audio thread in 300 ms; none if it waited.
        EXPECT_GT(audio.TicksDuring([&] { entry.run(*this, slow); }), 20);
    }
    audio.Stop();
    EXPECT_EQ(ticking->SkippedTicks(), 0u);
    EXPECT_EQ(Console(slow).find("Traceback"), std::string::npos);
}

TEST_F(MachineLocks, ATickWhoseMachineIsBusyElsewhereSkipsItsHandlersCountsThemAndSaysSoOnce) {
    Tamsic::Vexor* machine = Start(std::string(kCountsTicks) +
                                   "import time\nbuzz.SetTimeBudget(None)\n"
                                   "def save():\n"
                                   "    time.sleep(0.3)\n"
                                   "buzz.SetEventTarget('OnSave', save)\n");
    Console(machine);
    int during = 0;
    {
        AudioThread audio({machine});
        ASSERT_TRUE(WaitUntil([&] { return audio.ticks() > 5; }));
        for (int save = 0; save < 2; ++save) during += audio.TicksDuring([&] { Save(machine); });
        audio.Stop();
    }
    // The audio thread went on ticking while the saves held the script.
    EXPECT_GT(during, 20);
    const unsigned skipped = machine->SkippedTicks();
    EXPECT_GE(skipped, static_cast<unsigned>(during) - 4);
    const std::string printed = RunLines(machine, {"print('skipped', buzz.GetSkippedTicks())"});
    EXPECT_NE(printed.find("skipped " + std::to_string(skipped) + "\n"), std::string::npos) << printed;
    const std::string notice = "Vexor: ticks were skipped while another thread of this machine held its script";
    const size_t first = printed.find(notice);
    EXPECT_NE(first, std::string::npos) << printed;
    EXPECT_EQ(printed.find(notice, first + 1), std::string::npos) << "said once only:\n" << printed;
}

// A thread of the machine that computes in Python gives up its GIL to the
// machine's tick within the machine's switch interval (10 us for each thread
// the script runs), whatever the script asks for; a shorter one it may have.
TEST_F(MachineLocks, TheSwitchIntervalIsTheMachinesAtMost) {
    Tamsic::Vexor* machine = Start(
        "import sys, threading\n"
        "first = sys.getswitchinterval()\n"
        "sys.setswitchinterval(0.005)\n"
        "longer = sys.getswitchinterval()\n"
        "go = threading.Event()\n"
        "threads = [threading.Thread(target=go.wait) for _ in range(3)]\n"
        "for t in threads: t.start()\n"
        "three = sys.getswitchinterval()\n"
        "go.set()\n"
        "for t in threads: t.join()\n"
        "sys.setswitchinterval(5e-6)\n"
        "shorter = sys.getswitchinterval()\n");
    EXPECT_EQ(RunLines(machine, {"print(*(round(s * 1e6) for s in (script.first, script.longer, script.three, "
                                 "script.shorter)))"}),
              "10 10 30 5\n");
}

// A handler on the audio thread hands each start to a thread made ahead, and
// returns before that thread runs; the threads still behave as threading's:
// alive from the start, their ident known once they run, and joined. The
// machine's end stops them and the one parked.
TEST_F(MachineLocks, ThreadsThatAHandlerStartsRunAndJoinAsThreadingsOwn) {
    Tamsic::Vexor* machine = Start(R"(
import buzz, threading
threads, alive, ran = [], [], []
def run(i):
    ran.append(i)
def tick():
    if len(threads) < 40:
        t = threading.Thread(target=run, args=(len(threads),))
        t.start()
        alive.append(t.is_alive() or t.ident is not None)
        threads.append(t)
buzz.SetEventTarget('OnTick', tick)
)");
    {
        AudioThread audio({machine});
        ASSERT_TRUE(WaitUntil([&] { return audio.ticks() > 60; }));
        audio.Stop();
    }
    EXPECT_EQ(RunLines(machine, {"for t in script.threads: t.join(5)",
                                 "print(len(script.threads), all(script.alive), sorted(script.ran) == list(range(40)),",
                                 "      all(t.ident and not t.is_alive() for t in script.threads))"}),
              "40 True True True\n");
    EXPECT_EQ(Console(machine).find("Traceback"), std::string::npos);
}
