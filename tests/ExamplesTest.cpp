// The example scripts do what the README says, in the stand-in host's song.
#include "hostsim/MainFrame.h"
#include "hostsim/ParameterWindow.h"
#include "tests/ChildProcess.h"
#include "tests/ScriptTestSupport.h"

namespace {

std::string Example(const char* name) {
    const std::string path = std::string("Z:") + VEXOR_EXAMPLES + "/" + name;
    std::string text;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    char buffer[4096];
    DWORD n = 0;
    while (file != INVALID_HANDLE_VALUE && ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0)
        text.append(buffer, n);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return text;
}

class Examples : public ScriptedMachine {
public:
    int Synth(int parameter) { return song->ReadValue(song->Find("Synth"), P_GLOBAL, 0, parameter); }
    // The Synth's Cutoff after each of `count` ticks.
    std::vector<int> Cutoffs(Tamsic::Vexor* machine, int count) {
        std::vector<int> values;
        for (int i = 0; i < count; ++i) {
            Tick(machine);
            values.push_back(Synth(1));
        }
        return values;
    }
};

}  // namespace

TEST_F(Examples, TheLfoFollowsTheTempoItsShapeAndTheSong) {
    Tamsic::Vexor* machine = Start(Example("lfo.py"));
    EXPECT_EQ(RunLines(machine, {"import buzz; print(buzz.GetPeerCtrlName(0))"}), "LFO Cutoff\n");
    // 126 BPM, 4 ticks per beat, a cycle of 4 beats: 16 ticks, from the middle up.
    RunLines(machine, {"import Vexor; Vexor.phase = 0.0"});
    EXPECT_EQ(Synth(1), 64);
    std::vector<int> cycle = Cutoffs(machine, 16);
    EXPECT_EQ(cycle[3], 127);
    EXPECT_EQ(cycle[7], 64);
    EXPECT_EQ(cycle[11], 0);
    EXPECT_EQ(cycle[15], 64);

    EXPECT_EQ(RunLines(machine, {"import Vexor; Vexor.phase = 0.0", "/shape square", "/rate 1"}).find("lfo:"), 0u);
    EXPECT_EQ(Cutoffs(machine, 4), (std::vector<int>{127, 0, 0, 127}));  // one beat now

    Tamsic::Vexor* loaded = Reload(machine);
    EXPECT_NE(Console(loaded).find("lfo resumes: {'rate': 1.0, 'shape': 'square', 'depth': 1.0}"), std::string::npos);
    // It goes on where it was saved: its first ticks give the square wave's
    // next three values.
    EXPECT_EQ(Cutoffs(loaded, 3), (std::vector<int>{127, 0, 0}));
}

// A setting out of its range is refused with a word, and the LFO goes on as it was.
TEST_F(Examples, TheLfoRefusesSettingsOutOfRangeAndSaysWhy) {
    Tamsic::Vexor* machine = Start(Example("lfo.py"));
    const struct {
        const char* line;
        const char* said;
    } cases[] = {
        {"/depth 2", "lfo: depth is a number above 0, up to 1, not 2; it stays 1\n"},
        {"/depth 0", "lfo: depth is a number above 0, up to 1, not 0; it stays 1\n"},
        {"/depth nan", "lfo: depth is a number above 0, up to 1, not nan; it stays 1\n"},
        {"/rate -1", "lfo: rate is a number of beats above 0, not -1; it stays 4\n"},
        {"/rate inf", "lfo: rate is a number of beats above 0, not inf; it stays 4\n"},
        {"/rate fast", "lfo: rate is a number of beats above 0, not fast; it stays 4\n"},
        {"/depth", "lfo: /rate BEATS, /shape sine|triangle|square or /depth 0..1\n"},
        {"/shape saw", "lfo: /rate BEATS, /shape sine|triangle|square or /depth 0..1\n"},
        {"/depth 0.5", "lfo: {'rate': 4.0, 'shape': 'sine', 'depth': 0.5}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(RunLines(machine, {c.line}), c.said);
    }
}

// The values of the machine's track parameters reach OnParameter, and the
// host's parameter window shows its notes by the names OnDescribeValue gives.
TEST_F(Examples, TheTracksExampleReportsItsValuesAndNamesItsNotes) {
    Tamsic::Vexor* machine = Start(Example("tracks.py"));
    Console(machine);
    hostsim::StandInMachine* self = song->Find("Vexor");
    song->queued.push_back({self, P_TRACK, 0, 0, 49});
    song->queued.push_back({self, P_TRACK, 1, 2, 1000});
    Tick(machine);
    EXPECT_EQ(Console(machine), "track 0 note = C-3\ntrack 1 word = 1000\n");

    hostsim::MainFrame frame(false);
    hostsim::ParameterWindows windows(*song, frame.hwnd());
    ASSERT_NE(windows.Open(self), nullptr);
    EXPECT_EQ(windows.ShownText(self, P_TRACK, 0, 0), "C-3");
    EXPECT_EQ(windows.ShownText(self, P_TRACK, 2, 0), "---");
    EXPECT_EQ(windows.ShownText(self, P_TRACK, 1, 2), "1000");  // described by no one
}

TEST_F(Examples, TheMidiMapLearnsFromTheConsoleAndKeepsItsMapping) {
    Tamsic::Vexor* machine = Start(Example("midi_map.py"));
    RunLines(machine, {"import buzz; buzz.SetPeerCtrlTarget(3, buzz.GetMachine('Synth'), buzz.P_GLOBAL, 0)"});
    EXPECT_EQ(RunLines(machine, {"/learn 3"}), "midi: move a control to drive controller 3\n");
    machine->MidiControlChange(7, 1, 127);
    EXPECT_EQ(Console(machine), "midi: channel 1 CC 7 drives controller 3\n");
    EXPECT_EQ(Synth(0), 254);  // Volume 0..254
    machine->MidiControlChange(7, 1, 64);
    EXPECT_EQ(Synth(0), 128);
    machine->MidiControlChange(8, 1, 0);  // not mapped
    EXPECT_EQ(Synth(0), 128);

    Tamsic::Vexor* loaded = Reload(machine);
    EXPECT_NE(Console(loaded).find("midi: 1 mappings kept"), std::string::npos);
    loaded->MidiControlChange(7, 1, 0);
    EXPECT_EQ(Synth(0), 0);
    EXPECT_EQ(RunLines(loaded, {"/forget 3"}), "midi: controller 3 forgotten\n");
    loaded->MidiControlChange(7, 1, 127);
    EXPECT_EQ(Synth(0), 0);
}

// As the README has it: controller 3 bound at the prompt, "/learn 3", then
// control changes that the stand-in host sends before its ticks: the bind
// runs before tick 3, "/learn 3" at tick 3, so the first one to learn comes
// before tick 4. The controller of another number drives nothing.
TEST(ExamplesProgram, TheMidiMapLearnsAControlChangeTheHostSends) {
    const ChildResult r = RunHostsim(
        {"run", std::string("Z:") + VEXOR_EXAMPLES + "/midi_map.py", "--console",
         "import buzz; buzz.SetPeerCtrlTarget(3, buzz.GetMachine('Synth'), buzz.P_GLOBAL, 0)", "--console", "/learn 3",
         "--midi", "cc 0 7 127 @4", "--midi", "cc 0 7 64 @5", "--midi", "cc 0 8 0 @6", "--ticks", "8"});
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_NE(r.out.find("midi: move a control to drive controller 3\nmidi: channel 0 CC 7 drives controller 3\n"),
              std::string::npos)
        << r.out;
    const size_t full = r.err.find("hostsim: midi cc 0 7 127\nhostsim: value Synth global 0 track 0 = 254\n");
    const size_t half = r.err.find("hostsim: midi cc 0 7 64\nhostsim: value Synth global 0 track 0 = 128\n");
    EXPECT_NE(full, std::string::npos) << r.err;
    EXPECT_NE(half, std::string::npos) << r.err;
    EXPECT_LT(full, half);
    EXPECT_NE(r.err.find("hostsim: midi cc 0 8 0\nhostsim: tick 7\n"), std::string::npos) << r.err;
}

// As the README has it: the conductor, the song's first Vexor, posts each
// beat to the follower, "Vexor2", which prints it and accents the downbeat.
TEST(ExamplesProgram, TheConductorsBeatsReachTheFollower) {
    const std::string examples = std::string("Z:") + VEXOR_EXAMPLES;
    const ChildResult r = RunHostsim(
        {"run", "--machine", examples + "/conductor.py", "--machine", examples + "/follower.py", "--ticks", "20"});
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_NE(r.out.find("Vexor: bar 1 beat 1 at 126 BPM\nVexor: bar 1 beat 2 at 126 BPM\n"
                         "Vexor: bar 1 beat 3 at 126 BPM\nVexor: bar 1 beat 4 at 126 BPM\n"
                         "Vexor: bar 2 beat 1 at 126 BPM\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("conductor:"), std::string::npos) << r.out;
    const size_t open = r.err.find("hostsim: value Synth global 1 track 0 = 127\n");
    const size_t closed = r.err.find("hostsim: value Synth global 1 track 0 = 32\n");
    EXPECT_NE(open, std::string::npos) << r.err;
    EXPECT_NE(closed, std::string::npos) << r.err;
    EXPECT_LT(open, closed);
}

TEST_F(Examples, TheRatchetStrikesInsideEachTickFromTheBlocksThatHoldItsPlaces) {
    Tamsic::Vexor* machine = Start(Example("ratchet.py"));
    hostsim::StandInHost& host = HostOf(machine);
    host.calls.clear();
    std::vector<std::pair<int, int>> struck;  // block start, value
    for (int t = 0; t < 2; ++t)
        TickInBlocks(machine, [&](int at) {
            for (const hostsim::CallRecord& call : host.calls)
                if (call.slot == 86) struck.push_back({at, static_cast<int>(call.args[4])});
            host.calls.clear();
        });
    // 5250 samples a tick, four strikes from 127 down to 32 at 0, 1312, 2625
    // and 3937 samples into each tick.
    const std::vector<std::pair<int, int>> tick = {{0, 127}, {1280, 96}, {2560, 64}, {3840, 32}};
    std::vector<std::pair<int, int>> twice = tick;
    twice.insert(twice.end(), tick.begin(), tick.end());
    EXPECT_EQ(struck, twice);
}

// As the README has it: the stand-in host logs where in the tick each strike
// lands, and every second tick starts late with the swing.
TEST(ExamplesProgram, TheRatchetSwingsEverySecondTick) {
    const ChildResult r = RunHostsim({"run", std::string("Z:") + VEXOR_EXAMPLES + "/ratchet.py", "--console",
                                      "/ratchet 2", "--console", "/swing 0.5", "--ticks", "12"});
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_NE(r.out.find("ratchet: {'ratchet': 2, 'swing': 0.5}\n"), std::string::npos) << r.out;
    // Two strikes a tick: at 0 and 2625 samples, or late at 2625 and 3937.
    EXPECT_NE(r.err.find("hostsim: value Synth global 1 track 0 = 127\n"
                         "hostsim: value Synth global 1 track 0 = 32 (block at 2560)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("hostsim: value Synth global 1 track 0 = 127 (block at 2560)\n"
                         "hostsim: value Synth global 1 track 0 = 32 (block at 3840)\n"),
              std::string::npos)
        << r.err;
}
