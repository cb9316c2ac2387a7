// Peer-controller changes placed at a tick and a sample offset: the queue's
// order, bound and reload drop, and a machine's Work sending each from the
// audio block that holds its place.
#include "peer/ScheduledChanges.h"
#include "tests/ScriptTestSupport.h"

#include <tuple>

namespace {

using Tamsic::MAX_SCHEDULED_CHANGES;
using Tamsic::ScheduledChange;
using Tamsic::ScheduledChanges;

// 44100 * 60 / (126 * 4) = 5250, so the offsets in a tick are 0 to 5249. Blocks of 256 samples
// divide it into 20 full ones and a last one of 130 that starts at 5120.
constexpr int kSamplesPerTick = 5250;  // 126 BPM, 4 ticks a beat, 44.1 kHz

// Where a change landed: the tick (0: the first one worked) and the start of its block.
struct Landing {
    // block is a sample position within the tick, not a block index: the second block is 256.
    int tick, block, value;
    bool operator==(const Landing& o) const {
        return std::tie(tick, block, value) == std::tie(o.tick, o.block, o.value);
    }
};

// The test framework finds this by argument lookup and uses it to print a Landing when a
// comparison fails.
std::ostream& operator<<(std::ostream& out, const Landing& l) {
    return out << "{tick " << l.tick << " block " << l.block << " value " << l.value << "}";
}

// The queue as a machine works it: `schedule` runs after the first tick
// begins, as OnTick would; then `ticks` ticks in blocks of 256 samples.
template <class Schedule>
std::vector<Landing> Work(ScheduledChanges& queue, int ticks, int samplesPerTick, Schedule schedule) {
    std::vector<Landing> landed;
    for (int t = 0; t < ticks; ++t) {
        // AtTick comes before schedule(), so a change placed 0 ticks ahead belongs to the tick
        // numbered 0 here.
        queue.AtTick();
        if (t == 0) schedule();
        for (int at = 0; at < samplesPerTick; at += MAX_BUFFER_LENGTH)
            queue.Deliver(at, std::min(MAX_BUFFER_LENGTH, samplesPerTick - at), samplesPerTick,
                          [&](const ScheduledChange& c) {
                              // Records the block being worked, not the place the change asked
                              // for, so the result shows when the queue really let it go.
                              landed.push_back({t, at, c.value});
                          });
    }
    return landed;
}

// Passed by address as the owner of a change; the tests here that use it need just one owner.
const int kOwner = 0;

TEST(ScheduledChanges, GoInPositionOrderAndInScheduleOrderAtOnePosition) {
    struct Placed {
        unsigned ticksAhead, offset;
        int value;
    };
    // Values number the changes in the order they are added, while their places are out of order.
    // Offsets 255 and 256 lie on either side of a block border, and values 2 and 3 share one
    // place.
    const Placed placed[] = {{1, 10, 1}, {0, 300, 2}, {0, 300, 3}, {0, 0, 4}, {2, 5249, 5}, {0, 255, 6}, {0, 256, 7}};
    ScheduledChanges queue;
    const std::vector<Landing> landed = Work(queue, 3, kSamplesPerTick, [&] {
        // A failed ASSERT returns from this lambda only, and the lambda must return void for it to
        // compile; Work then goes on with what was added so far.
        for (const Placed& p : placed) ASSERT_TRUE(queue.Add(p.ticksAhead, p.offset, 0, -1, p.value, &kOwner));
    });
    // Offset 255 is the last sample of block 0 and 256 the first of the next. Value 7 was added
    // last but precedes 2 and 3, because 256 comes before 300 inside their common block.
    EXPECT_EQ(landed, (std::vector<Landing>{
                          {0, 0, 4}, {0, 0, 6}, {0, 256, 7}, {0, 256, 2}, {0, 256, 3}, {1, 0, 1}, {2, 5120, 5}}));
    // Delivery removes a change from the queue, so nothing is left to go out twice.
    EXPECT_EQ(queue.Count(), 0);
}

TEST(ScheduledChanges, AreBoundedAndAFullQueueLosesNothing) {
    ScheduledChanges queue;
    bool refused = false;
    const std::vector<Landing> landed = Work(queue, 2, kSamplesPerTick, [&] {
        // The offsets rise with i and do not wrap at 4096 changes, so the order of landing must
        // equal the order of i.
        for (int i = 0; i < MAX_SCHEDULED_CHANGES; ++i)
            ASSERT_TRUE(queue.Add(1, i % kSamplesPerTick, 0, -1, i, &kOwner));
        // This change would be due at once, ahead of all the others. Had it been taken, or had it
        // pushed one out, the size or the values checked below would differ.
        refused = !queue.Add(0, 0, 0, -1, -1, &kOwner);
        EXPECT_EQ(queue.Count(), MAX_SCHEDULED_CHANGES);
    });
    EXPECT_TRUE(refused);
    // Stops the test here on a wrong size, since the loop below indexes landed up to the bound.
    ASSERT_EQ(landed.size(), static_cast<size_t>(MAX_SCHEDULED_CHANGES));
    for (int i = 0; i < MAX_SCHEDULED_CHANGES; ++i) EXPECT_EQ(landed[i].value, i) << i;
}

TEST(ScheduledChanges, PlacesPastTheirTickOrBehindTheBlockGoWithTheNextBlockThatCan) {
    // The tempo rose after the scheduling: a tick of 3000 samples takes the
    // change at 5000 with its last block; a place already worked goes next.
    ScheduledChanges queue;
    // 3000 samples make 11 full blocks and a last one of 184 that starts at 2816. Offset 5000 is
    // never reached in this tick, so the last block has to take it instead of leaving it for a
    // later tick.
    const std::vector<Landing> shortTick = Work(queue, 1, 3000, [&] { queue.Add(0, 5000, 0, -1, 1, &kOwner); });
    EXPECT_EQ(shortTick, (std::vector<Landing>{{0, 2816, 1}}));

    // Driven by hand because the change must be added between two blocks: samples 512 to 767 are
    // worked first, so offset 100 is already behind when it is added.
    queue.AtTick();
    queue.Deliver(512, 256, kSamplesPerTick, [](const ScheduledChange&) {});
    queue.Add(0, 100, 0, -1, 2, &kOwner);
    std::vector<int> next;
    queue.Deliver(768, 256, kSamplesPerTick, [&](const ScheduledChange& c) { next.push_back(c.value); });
    EXPECT_EQ(next, std::vector<int>{2});
}

TEST(ScheduledChanges, AReloadKeepsOnlyWhatTheNewScriptPlaced) {
    ScheduledChanges queue;
    // Both hold 0, so only their addresses can tell the owners apart.
    const int old = 0, fresh = 0;
    // Odd i belong to fresh (1 and 3) and even i to old (0, 2 and 4), hence 3 dropped.
    for (int i = 0; i < 5; ++i) queue.Add(2, i, 0, -1, i, i % 2 ? &fresh : &old);
    EXPECT_EQ(queue.DropAllBut(&fresh), 3);
    // These were added before any AtTick, so the first AtTick already uses up one of the two ticks
    // ahead and they land in tick 1.
    const std::vector<Landing> landed = Work(queue, 2, kSamplesPerTick, [] {});
    EXPECT_EQ(landed, (std::vector<Landing>{{1, 0, 1}, {1, 0, 3}}));
    queue.Add(1, 0, 0, -1, 0, &old);
    // Clear returns how many changes it dropped, whoever owns them.
    EXPECT_EQ(queue.Clear(), 1);
    EXPECT_EQ(queue.Count(), 0);
}

// A machine whose controller 0 drives the Synth's Cutoff.
class ScheduledInSong : public ScriptedMachine {
public:
    static constexpr char kBound[] =
        "import buzz\n"
        "buzz.SetPeerCtrlTarget(0, buzz.GetMachine('Synth'), buzz.P_GLOBAL, 1)\n";

    // `ticks` ticks in blocks; each immediate change the host got, with its block.
    std::vector<Landing> Landings(Tamsic::Vexor* machine, int ticks) {
        hostsim::StandInHost& host = HostOf(machine);
        // Forgets what the host was called for before the first block, such as calls made while
        // the script loaded.
        host.calls.clear();
        std::vector<Landing> landed;
        for (int t = 0; t < ticks; ++t)
            TickInBlocks(machine, [&](int at) {
                // Calls logged since the last look belong to the block at this position; emptying
                // the log afterwards keeps a call from being counted again for the next block.
                for (const hostsim::CallRecord& call : host.calls)
                    if (call.slot == 86) landed.push_back({t, at, static_cast<int>(call.args[4])});
                host.calls.clear();
            });
        return landed;
    }
};

TEST_F(ScheduledInSong, ChangesFromOnTickLandInTheBlockThatHoldsTheirPlace) {
    // The handler runs at each tick but empties plan on the first, so all five changes are placed
    // relative to that tick.
    Tamsic::Vexor* machine = Start(std::string(kBound) +
                                   "plan = [(0, 1000, 11), (1, 5249, 12), (0, 0, 10), (0, 1000, 13), (2, 256, 14)]\n"
                                   "def tick():\n"
                                   "    while plan:\n"
                                   "        tick, offset, value = plan.pop(0)\n"
                                   "        buzz.SchedulePeerCtrlChange(0, -1, value, tick, offset)\n"
                                   "buzz.SetEventTarget('OnTick', tick)\n");
    // Offset 1000 falls in the block of samples 768 to 1023. Values 11 and 13 share that place and
    // keep their order, though 10 was scheduled between them.
    EXPECT_EQ(Landings(machine, 3),
              (std::vector<Landing>{{0, 0, 10}, {0, 768, 11}, {0, 768, 13}, {1, 5120, 12}, {2, 256, 14}}));
    // The changes reach the bound parameter itself: it ends with the value of the last one to
    // land.
    EXPECT_EQ(song->ReadValue(song->Find("Synth"), P_GLOBAL, 0, 1), 14);
}

TEST_F(ScheduledInSong, BadPlacesAndAFullScheduleAreClearErrorsThatAddNothing) {
    Tamsic::Vexor* machine = Start(kBound);
    const struct {
        const char* line;
        const char* error;
    } cases[] = {
        {"buzz.SchedulePeerCtrlChange(256, -1, 1, 0, 0)",
         "ValueError: SchedulePeerCtrlChange() slot 256 is not in 0..255"},
        {"buzz.SchedulePeerCtrlChange(-1, -1, 1, 0, 0)",
         "ValueError: SchedulePeerCtrlChange() slot -1 is not in 0..255"},
        {"buzz.SchedulePeerCtrlChange(0, -1, 1, -1, 0)", "ValueError: SchedulePeerCtrlChange() tick -1 is in the past"},
        {"buzz.SchedulePeerCtrlChange(0, -1, 1, 0, -1)",
         "ValueError: SchedulePeerCtrlChange() offset -1 is not in the tick's 0..5249"},
        {"buzz.SchedulePeerCtrlChange(0, -1, 1, 0, 5250)",
         "ValueError: SchedulePeerCtrlChange() offset 5250 is not in the tick's 0..5249"},
        {"buzz.SchedulePeerCtrlChange(0, -1, 1, 0)", "TypeError: SchedulePeerCtrlChange() takes exactly 5 arguments"},
        {"buzz.SchedulePeerCtrlChange(0, -1, 1, 0.5, 0)", "TypeError"},
        {"buzz.GetScheduledPeerCtrlChangeCount(1)",
         "TypeError: GetScheduledPeerCtrlChangeCount() takes exactly 0 arguments"},
    };
    // The expected text may stand anywhere in the output, so a traceback around it does no harm.
    for (const auto& c : cases) EXPECT_NE(RunLines(machine, {c.line}).find(c.error), std::string::npos) << c.line;
    // Each refused call above must have left the queue untouched.
    EXPECT_EQ(RunLines(machine, {"buzz.GetScheduledPeerCtrlChangeCount()"}), "0\n");

    // The empty line ends the for block, as in an interactive console. Offsets run to 4095, below
    // the tick's 5250, so none is refused for its place.
    EXPECT_EQ(RunLines(machine, {"for i in range(buzz.MAX_SCHEDULED_CHANGES):"
                                 " buzz.SchedulePeerCtrlChange(0, -1, i % 128, 3, i)",
                                 "", "buzz.GetScheduledPeerCtrlChangeCount()"}),
              "4096\n");
    EXPECT_NE(RunLines(machine, {"buzz.SchedulePeerCtrlChange(0, -1, 1, 3, 0)"})
                  .find("RuntimeError: SchedulePeerCtrlChange(): 4096 changes wait already"),
              std::string::npos);
    // Five ticks reach past the three ahead, and all the changes that were accepted go out despite
    // the refused one.
    EXPECT_EQ(Landings(machine, 5).size(), static_cast<size_t>(MAX_SCHEDULED_CHANGES));
    EXPECT_EQ(RunLines(machine, {"buzz.GetScheduledPeerCtrlChangeCount()"}), "0\n");
}

TEST_F(ScheduledInSong, AChangeWhoseControllerIsUnboundThenSendsNothingAndClearDropsAll) {
    Tamsic::Vexor* machine = Start(kBound);
    // Controller 0 loses its target after its change was placed, and controller 1 never had one.
    // The target therefore counts when the change is due, not when it is scheduled.
    RunLines(machine, {"buzz.SchedulePeerCtrlChange(0, -1, 5, 3, 0)", "buzz.SchedulePeerCtrlChange(1, -1, 6, 3, 0)",
                       "buzz.ClearPeerCtrlTarget(0)"});
    EXPECT_EQ(Landings(machine, 5), std::vector<Landing>{});
    // Changes without a target still leave the queue when their time comes, rather than waiting
    // for a new binding.
    EXPECT_EQ(RunLines(machine, {"buzz.GetScheduledPeerCtrlChangeCount()"}), "0\n");

    // Binds controller 0 again so that the lack of landings below comes from the clearing, not
    // from a missing target.
    RunLines(machine, {"buzz.SetPeerCtrlTarget(0, buzz.GetMachine('Synth'), buzz.P_GLOBAL, 1)",
                       "for i in range(3): buzz.SchedulePeerCtrlChange(0, -1, i, 3, i)", ""});
    EXPECT_EQ(RunLines(machine, {"buzz.ClearScheduledPeerCtrlChanges()"}), "3\n");
    EXPECT_EQ(Landings(machine, 5), std::vector<Landing>{});
}

TEST_F(ScheduledInSong, AReloadDropsTheOldScriptsChangesAndSaysHowMany) {
    // 100 ticks ahead keeps these waiting throughout the test, so only the reload can remove them.
    Tamsic::Vexor* machine =
        Start(std::string(kBound) + "for i in range(3): buzz.SchedulePeerCtrlChange(0, -1, i, 100, 0)\n");
    machine->SetScriptText(std::string(kBound) + "buzz.SchedulePeerCtrlChange(0, -1, 7, 100, 0)\n");
    ASSERT_TRUE(machine->LoadScript());
    // The new script places its own change while it loads, yet the count is 3 and not 4: only the
    // old script's changes are dropped.
    EXPECT_NE(Console(machine).find("Vexor: 3 scheduled changes were dropped by the reload\n"), std::string::npos);
    EXPECT_EQ(RunLines(machine, {"buzz.GetScheduledPeerCtrlChangeCount()"}), "1\n");
    // This script schedules nothing, so the one change left by the script before it goes, and the
    // message uses the singular.
    machine->SetScriptText(kBound);
    ASSERT_TRUE(machine->LoadScript());
    EXPECT_NE(Console(machine).find("Vexor: 1 scheduled change was dropped by the reload\n"), std::string::npos);
    // A reload that finds none says nothing.
    ASSERT_TRUE(machine->LoadScript());
    // Works because Console gives only what was printed since it was last read; the earlier
    // messages would match otherwise.
    EXPECT_EQ(Console(machine).find("dropped by the reload"), std::string::npos);
}

}  // namespace
