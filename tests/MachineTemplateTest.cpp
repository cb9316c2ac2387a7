// The machine description, the value blocks, the tick scan, value
// descriptions and input mixing of the generic machine layer.
#include "machine/Vexor.h"
#include "tests/gtest.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

// A machine with the same parameter shape as the real one that records what
// the template hands to its dispatches.
struct RecordingMachine : Buzz::Machine<RecordingMachine> {
    // The order of the track parameters fixes the layout of a track's four bytes: note at 0, byte
    // at 1, word at 2 and 3. ClearTracks and the setters below write to these offsets by hand, so
    // a change here must be made there too.
    static void DescribeMachine() {
        info.Type = MT_GENERATOR;
        info.Name = "Recorder";
        AddFloatParameter("G", "G", 0.5f, 0);
        info.minTracks = 16;
        info.maxTracks = 256;
        AddTrackParameter(pt_note, "N", "N", NOTE_MIN, NOTE_MAX, NOTE_NO, 0, 0);
        // The gap between the maximum, 128, and NoValue, 255, leaves values such as 200 that are
        // out of range yet still count as set.
        AddTrackParameter(pt_byte, "B", "B", 0, 128, 255, MPF_STATE, 0);
        AddTrackParameter(pt_word, "W", "W", 0, 0x8000, 0xFFFF, MPF_STATE, 0);
    }
    // param counts within the track parameters only: 0 is the note, 1 the byte, 2 the word.
    void DispatchParameter(int track, int param, int value) { seen.emplace_back(track, param, value); }
    // The text is written even when the answer is false, so a null from DescribeValue must come
    // from the answer and not from an empty buffer.
    bool DispatchDescribeValue(int param, int value, char* buffer, size_t size) {
        describeAsked.emplace_back(param, value);
        std::snprintf(buffer, size, "v%d", value);
        return describe;
    }

    // Every track value set to its parameter's NoValue: nothing to report.
    void ClearTracks() {
        auto* block = static_cast<uint8_t*>(TrackVals);
        // Clears the tracks beyond those in use as well, so a test that raises the track count
        // uncovers no stale values.
        for (int t = 0; t < info.maxTracks; ++t) {
            block[t * trackSize + 0] = NOTE_NO;
            block[t * trackSize + 1] = 255;
            block[t * trackSize + 2] = 0xFF;
            block[t * trackSize + 3] = 0xFF;
        }
    }
    void SetNote(int track, int v) { static_cast<uint8_t*>(TrackVals)[track * trackSize] = uint8_t(v); }
    void SetByte(int track, int v) { static_cast<uint8_t*>(TrackVals)[track * trackSize + 1] = uint8_t(v); }
    // Stores the low byte first: 0x1234 becomes 0x34 at offset 2 and 0x12 at offset 3.
    void SetWord(int track, int v) {
        auto* p = static_cast<uint8_t*>(TrackVals) + track * trackSize + 2;
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
    }

    // Kept in call order, which the tests compare along with the contents.
    std::vector<std::tuple<int, int, int>> seen;
    std::vector<std::pair<int, int>> describeAsked;
    bool describe = true;
};

// The static description is built once, before the first fixture object and its machine are
// constructed. Each test then gets a new machine, whose tracks SetUp clears because a plain 0 in
// the byte or word parameter is a value to report.
class MachineTemplate : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RecordingMachine::BuildInfo(); }
    void SetUp() override { machine.ClearTracks(); }
    RecordingMachine machine;
};

struct ParameterRow {
    int type;
    const char* name;
    const char* description;
    int min, max, noValue, flags, def, offset;
};

}  // namespace

TEST(MachineDescription, MatchesTheRecordTheHostReads) {
    Tamsic::OnProcessAttach("C:\\Gear\\Vexor.dll");
    const CMachineInfo& info = Tamsic::Vexor::info;
    EXPECT_EQ(info.Type, MT_GENERATOR);
    EXPECT_EQ(info.Version, 53);
    EXPECT_EQ(info.Flags, 0x61);
    EXPECT_EQ(info.minTracks, 16);
    EXPECT_EQ(info.maxTracks, 256);
    EXPECT_EQ(info.numGlobalParameters, 1);
    EXPECT_EQ(info.numTrackParameters, 3);
    EXPECT_EQ(info.numAttributes, 0);
    EXPECT_EQ(info.Attributes, nullptr);
    EXPECT_STREQ(info.Name, "Ostrel Vexor");
    EXPECT_STREQ(info.ShortName, "Vexor");
    EXPECT_STREQ(info.Author, "Ostrel");
    // A command's number is its place in this list, counted from 0: Command(2) is Update Import.
    // Inserting or reordering lines renumbers the commands.
    EXPECT_STREQ(info.Commands,
                 "&Import Python Script...\nE&xport Python Script...\n&Update Import\n"
                 "Show Peer Controllers\nImport State...\nExport State...\nShow Console\n&Watch Import\n"
                 "&Trust This Script\n&Forget Trust in This Script\n");
    EXPECT_EQ(info.pLI, nullptr);

    // The global parameter comes first, then the track parameters. Offsets start again at 0 for
    // the track block, so Dummy and Note both have 0.
    const ParameterRow rows[] = {
        {pt_word, "Dummy", "Dummy", 0, 32768, 65535, MPF_STATE, 0, 0},
        {pt_note, "Note", "Note Parameter", 1, 156, 0, 0, 0, 0},
        {pt_byte, "Byte", "Byte Parameter", 0, 128, 255, MPF_STATE, 0, 1},
        {pt_word, "Word", "Word Parameter", 0, 32768, 65535, MPF_STATE, 0, 2},
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(rows[i].name);
        // The cast is unchecked: it holds only if each entry was created as a Buzz::ParameterInfo.
        const auto* p = static_cast<const Buzz::ParameterInfo*>(info.Parameters[i]);
        EXPECT_EQ(p->Type, rows[i].type);
        EXPECT_STREQ(p->Name, rows[i].name);
        EXPECT_STREQ(p->Description, rows[i].description);
        EXPECT_EQ(p->MinValue, rows[i].min);
        EXPECT_EQ(p->MaxValue, rows[i].max);
        EXPECT_EQ(p->NoValue, rows[i].noValue);
        EXPECT_EQ(p->Flags, rows[i].flags);
        EXPECT_EQ(p->DefValue, rows[i].def);
        EXPECT_EQ(p->offset, rows[i].offset);
    }
    EXPECT_EQ(Tamsic::Vexor::globalSize, 2);
    EXPECT_EQ(Tamsic::Vexor::trackSize, 4);
}

TEST_F(MachineTemplate, FloatParameterDefaultIsScaledAndTruncated) {
    // Half of the word range's 32768 is 16384.
    EXPECT_EQ(RecordingMachine::info.Parameters[0]->DefValue, 16384);
}

// The backslash itself is dropped, so a file in the drive's root gives "C:". With no backslash, or
// one only at index 0, the whole path comes back.
TEST(ModuleFolder, CutsBeforeTheLastBackslashUnlessItIsTheFirstCharacter) {
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\Program Files\\Host\\Gear\\Vexor.dll", "C:\\Program Files\\Host\\Gear"},
        {"Vexor.dll", "Vexor.dll"},
        {"\\Vexor.dll", "\\Vexor.dll"},
        {"C:\\Vexor.dll", "C:"},
    };
    for (const auto& [path, folder] : cases) EXPECT_EQ(Tamsic::ModuleFolder(path), folder) << path;
}

TEST_F(MachineTemplate, ValueBlocksAreSizedForAllTracks) {
    EXPECT_NE(machine.GlobalVals, nullptr);
    EXPECT_NE(machine.TrackVals, nullptr);
    EXPECT_EQ(machine.AttrVals, nullptr);
    // The last byte of track 255 is inside the block.
    machine.SetWord(255, 0x1234);
    // With 4 bytes a track, this word fills bytes 1022 and 1023 of the 1024 that 256 tracks take.
    EXPECT_EQ(machine.TrackWord(255, 2), 0x1234);
    // Still the NoValue from ClearTracks, so the word did not spill into its neighbour.
    EXPECT_EQ(machine.TrackByte(255, 1), 255);
}

TEST_F(MachineTemplate, ScanReportsEveryValueButNoValueIncludingOutOfRange) {
    machine.SetNote(0, 60);
    machine.SetByte(0, 200);  // above Max, still reported
    machine.SetWord(3, 0x8001);
    machine.SetNote(15, NOTE_OFF);
    machine.SetByte(16, 1);  // track 16 is beyond the default 16 tracks
    machine.Tick();
    // Ordered by track, then by parameter within the track. 0x8001 is one above the word's
    // maximum, and track 15 is the last one scanned.
    const std::vector<std::tuple<int, int, int>> expected = {
        {0, 0, 60}, {0, 1, 200}, {3, 2, 0x8001}, {15, 0, NOTE_OFF}};
    EXPECT_EQ(machine.seen, expected);
}

TEST_F(MachineTemplate, ScanCoversOnlyTheTracksInUse) {
    // Track 0 gets the value 0, which must be reported like any other; tracks 3 to 7 hold values
    // that the scan must leave out.
    for (int t = 0; t < 8; ++t) machine.SetByte(t, t);
    machine.SetNumTracks(3);
    machine.Tick();
    const std::vector<std::tuple<int, int, int>> expected = {{0, 1, 0}, {1, 1, 1}, {2, 1, 2}};
    EXPECT_EQ(machine.seen, expected);
}

TEST_F(MachineTemplate, AValueInAnyByteOfTheTracksInUseIsFound) {
    // 5 tracks: one 16-byte piece and a tail; 16 tracks: whole pieces only.
    for (const int tracks : {5, 16}) {
        machine.SetNumTracks(tracks);
        for (int at = 0; at < tracks * machine.trackSize; ++at) {
            SCOPED_TRACE(testing::Message() << tracks << " tracks, byte " << at);
            machine.ClearTracks();
            machine.seen.clear();
            // One changed byte sets exactly one parameter. In a word, 7 gives 0xFF07 or 0x07FF,
            // neither of them NoValue. With 5 tracks, byte 18 lies in the 4-byte tail and belongs
            // to track 4.
            static_cast<uint8_t*>(machine.TrackVals)[at] = 7;
            machine.Tick();
            // Must be an ASSERT, since the next line reads the first element.
            ASSERT_EQ(machine.seen.size(), 1u);
            EXPECT_EQ(std::get<0>(machine.seen[0]), at / machine.trackSize);
        }
    }
}

TEST_F(MachineTemplate, DescribeValueAsksOnlyForTrackParameters) {
    EXPECT_EQ(machine.DescribeValue(0, 5), nullptr);
    EXPECT_TRUE(machine.describeAsked.empty());
    // DescribeValue counts across all parameters, the dispatch only across track parameters: index
    // 2 less the one global gives 1.
    const char* text = machine.DescribeValue(2, 7);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "v7");
    EXPECT_EQ(machine.describeAsked, (std::vector<std::pair<int, int>>{{1, 7}}));
    machine.describe = false;
    EXPECT_EQ(machine.DescribeValue(1, 7), nullptr);
}

TEST_F(MachineTemplate, InputsAreMixedByEntryAndRemovedByAddress) {
    // Named arrays give each input an address of its own, which is what identifies it; the
    // std::string below holds the same text elsewhere.
    const char mono[] = "mono";
    const char stereo[] = "stereo";
    const std::string sameText = "mono";
    machine.AddInput(mono, false);
    machine.AddInput(stereo, true);
    machine.AddInput(nullptr, true);        // ignored
    machine.DeleteInput(sameText.c_str());  // equal text, other address: kept

    float monoIn[4] = {1, 2, 3, 4};
    float stereoIn[8] = {10, 20, 30, 40, 50, 60, 70, 80};
    // Input carries no name, so calls are matched to entries in the order they were added: this
    // one is mono, the next stereo.
    machine.Input(monoIn, 4, 0.5f);
    machine.Input(stereoIn, 4, 1.0f);
    float out[8] = {};
    EXPECT_FALSE(machine.WorkMonoToStereo(nullptr, out, 4, WM_READWRITE));
    // A mono sample goes to both channels: frame 0 is 1 * 0.5 + 10 = 10.5 and 1 * 0.5 + 20 = 20.5.
    const float expected[8] = {10.5f, 20.5f, 31.0f, 41.0f, 51.5f, 61.5f, 72.0f, 82.0f};
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(out[i], expected[i]) << i;

    // After the reset the first entry stores again; deleting by address works.
    machine.DeleteInput(mono);
    // The stereo entry is now the first, so this call is its own: 10 * 2 = 20 and 20 * 2 = 40,
    // with nothing left from the earlier mix.
    machine.Input(stereoIn, 1, 2.0f);
    EXPECT_FALSE(machine.WorkMonoToStereo(nullptr, out, 1, WM_READ));
    EXPECT_FLOAT_EQ(out[0], 20.0f);
    EXPECT_FLOAT_EQ(out[1], 40.0f);
}

TEST_F(MachineTemplate, MixCountsOutsideTheBufferTouchNothingBeyondIt) {
    machine.AddInput("wide", true);
    std::vector<float> in(2 * 1000, 1.0f);
    // The -7 fill marks samples that were never written; the mix itself could only produce ones
    // here.
    std::vector<float> out(2 * 1000 + 2, -7.0f);
    machine.Input(in.data(), 1000, 1.0f);
    machine.WorkMonoToStereo(nullptr, out.data(), 1000, WM_READ);
    EXPECT_FLOAT_EQ(out[2 * Buzz::kMixFrames - 1], 1.0f);
    EXPECT_FLOAT_EQ(out[2 * Buzz::kMixFrames], -7.0f);  // beyond 256 frames: untouched

    machine.Input(in.data(), 0, 1.0f);
    machine.Input(in.data(), -5, 1.0f);
    // Filled again because the first mix overwrote the start of the buffer.
    std::fill(out.begin(), out.end(), -7.0f);
    machine.WorkMonoToStereo(nullptr, out.data(), 0, WM_READ);
    EXPECT_FLOAT_EQ(out[0], -7.0f);
}

TEST_F(MachineTemplate, RenameAndChannelChangesFollowTheAddress) {
    const char a[] = "a";
    const char b[] = "b";
    machine.AddInput(a, false);
    machine.RenameInput(a, b);
    // Finds the entry only if the rename replaced its address. Had this missed, the input would
    // still be mono and out[1] would be 1, not 2.
    machine.SetInputChannels(b, true);
    float in[2] = {1, 2};
    float out[2] = {};
    machine.Input(in, 1, 1.0f);
    machine.WorkMonoToStereo(nullptr, out, 1, WM_READ);
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    EXPECT_FLOAT_EQ(out[1], 2.0f);  // stereo now
}
