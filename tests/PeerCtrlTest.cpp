// Peer controllers against the stand-in host: bindings and their texts, the
// song record, sends, the registry's machine events and the restore question.
// This file runs twice: once with the helper library double in place, once
// without any helper library.
#include "tests/PeerTestSupport.h"

#include "hostsim/DialogWatcher.h"
#include "runtime/Guards.h"
#include "tests/DebugTrace.h"
#include "tests/WinThread.h"

#include <algorithm>
#include <atomic>
#include <cstring>

using namespace peertest;
using hostsim::CallRecord;

namespace {

// Drives controllers through a song held in memory and judges them by four traces: the getters,
// the bytes they save, the host calls logged by slot number, and what their owner hears. Fixtures
// build the song first, then an instance with its host, machine and owner, then the controllers
// that point into it. Adding, removing or restoring a machine in the song sets off the handlers
// each controller registered, so tests seldom call those directly. Many tests clear the call log
// or the owner's list just before the step under test, because their counts include everything
// since the last clearing. The last tests add a second thread to check sends against removal and
// rebinding.
constexpr int kSetParameterNow = 86, kFlush = 87, kSetAttribute = 89, kNotifyAttributes = 90, kQueueControlChange = 35,
              kSetMachineEventHandler = 40;

// Builds a bound record: version, a 1 for "bound", the name with its closing 0, then index, group
// and, in version 2 alone, track. With version 1 the track argument is ignored, so callers may
// pass anything there.
std::vector<uint8_t> Record(int version, const std::string& name, int index, int group, int track) {
    std::vector<uint8_t> bytes = {uint8_t(version), 1};
    AppendName(bytes, name);
    hostsim::AppendInt(bytes, index);
    hostsim::AppendInt(bytes, group);
    if (version == 2) hostsim::AppendInt(bytes, track);
    return bytes;
}

// Gives the exact bytes a save writes, so a test can compare whole records and notice an extra or
// absent byte.
std::vector<uint8_t> Saved(const CPeerCtrl& ctrl) {
    hostsim::OutputStream out;
    ctrl.SaveAssignment(&out);
    return out.bytes;
}

TEST_F(SongWithOneInstance, NewControllerIsUnboundAndSavesTwoBytes) {
    // The watcher would answer No to any box. A true from ConfirmRestore therefore has to come
    // from the unbound state itself, and the empty list at the end shows that nobody was asked.
    hostsim::DialogWatcher watcher([](const std::string&, const std::string&) { return IDNO; });
    auto ctrl = vexor.NewController();
    EXPECT_FALSE(ctrl->IsAssigned());
    EXPECT_EQ(-1, ctrl->GetTargetIndex());
    EXPECT_EQ(-1, ctrl->GetCombinedIndex());
    EXPECT_EQ(nullptr, ctrl->GetParameterInfo());
    EXPECT_STREQ("No assign", ctrl->GetTargetText());
    EXPECT_STREQ("", ctrl->GetPendingName());
    EXPECT_EQ(0, ctrl->GetFlags());
    // An unbound controller still writes a version byte and a 0. Records follow each other in one
    // stream, so the reader needs these two bytes to stay in step.
    EXPECT_EQ((std::vector<uint8_t>{2, 0}), Saved(*ctrl));
    EXPECT_TRUE(ctrl->ConfirmRestore({synth->handle(), P_GLOBAL, 0, -1}));
    EXPECT_TRUE(watcher.Seen().empty());
}

// NewController calls RegisterMachineEvents, which is why the calls are already in the log here.
// The order 2, 1, 3, 4 is part of what is checked, not just the set of handlers.
TEST_F(SongWithOneInstance, EventHandlersAreRegisteredForTheOwnMachineInOrder) {
    auto ctrl = vexor.NewController();
    const std::vector<CallRecord> calls = vexor.host.CallsTo(kSetMachineEventHandler);
    ASSERT_EQ(4u, calls.size());
    const struct {
        int type;
        MachineEventHandler handler;
    } expected[] = {{2, &CPeerCtrl::BindMachineByName},
                    {1, &CPeerCtrl::ForgetMachine},
                    {3, &CPeerCtrl::IgnoreMachineEvent},
                    {4, &CPeerCtrl::RestoreMachine}};
    for (size_t i = 0; i < 4; ++i) {
        // The first argument is the instance's own machine, not the machine a controller is bound
        // to; at this point the controller has no target at all.
        EXPECT_EQ(reinterpret_cast<intptr_t>(vexor.host.self), calls[i].args[0]);
        EXPECT_EQ(expected[i].type, calls[i].args[1]);
        EXPECT_EQ(reinterpret_cast<intptr_t>(expected[i].handler), calls[i].args[2]);
        EXPECT_EQ(0, calls[i].args[3]);
    }
}

// The record is spelled out byte by byte, so the layout is checked without help from Record. After
// the name come three little-endian integers: index 2, group 1 and track -1, the last as four 0xFF
// bytes.
TEST_F(SongWithOneInstance, BoundGlobalGivesTextAndGoldenRecord) {
    auto ctrl = vexor.NewController();
    ctrl->SetTarget(synth->handle(), P_GLOBAL, 2, -1);
    EXPECT_STREQ("Synth->Resonance", ctrl->GetTargetText());
    const std::vector<uint8_t> golden = {2, 1, 'S', 'y', 'n', 't', 'h',  0,    2,    0,
                                         0, 0, 1,   0,   0,   0,   0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(golden, Saved(*ctrl));

    ctrl->SetTarget(synth->handle(), P_GLOBAL, 1, 7);
    EXPECT_STREQ("Synth->Cutoff", ctrl->GetTargetText());
    EXPECT_EQ(Record(2, "Synth", 1, P_GLOBAL, 7), Saved(*ctrl));
}

// The combined index counts global parameters first and track parameters after them. Synth has
// three globals, so its track parameter 0 becomes 3 and track parameter 1 becomes 4. An attribute
// keeps its own index, as Delay's 0 shows.
TEST_F(SongWithOneInstance, DescriptorsAndCombinedIndexPerGroup) {
    const struct {
        const char* machine;
        int group, index;
        const char* text;
        int combined;
        int type, min, max, def;
    } cases[] = {
        {"Synth", P_GLOBAL, 0, "Synth->Volume", 0, pt_byte, 0, 254, 128},
        {"Synth", P_TRACK, 0, "Synth->Note", 3, pt_note, NOTE_MIN, NOTE_MAX, 0},
        {"Synth", P_TRACK, 1, "Synth->Velocity", 4, pt_byte, 0, 127, 100},
        {"Delay", P_ATTRIBUTE, 0, "Delay->Length", 0, pt_word, 1, 64, 16},
    };
    auto ctrl = vexor.NewController();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ctrl->SetTarget(song->Find(c.machine)->handle(), c.group, c.index, -1);
        EXPECT_STREQ(c.text, ctrl->GetTargetText());
        EXPECT_EQ(c.combined, ctrl->GetCombinedIndex());
        const CMachineParameter* info = ctrl->GetParameterInfo();
        ASSERT_NE(nullptr, info);
        EXPECT_EQ(c.type, info->Type);
        EXPECT_EQ(c.min, info->MinValue);
        EXPECT_EQ(c.max, info->MaxValue);
        EXPECT_EQ(c.def, info->DefValue);
        // An attribute is described in the same structure as a parameter, but only type, minimum,
        // maximum and default carry its data. Code that shows a description must therefore cope
        // with a null one.
        if (c.group == P_ATTRIBUTE) {
            EXPECT_EQ(nullptr, info->Description);
            EXPECT_EQ(0, info->NoValue);
            EXPECT_EQ(0, info->Flags);
        }
    }
}

TEST_F(SongWithOneInstance, IndexOutsideTheDescriptionHasNoDescriptor) {
    // Each row lies just outside what Delay has, one of them below zero. Such a binding can still
    // be set by SetTarget; it only lacks a descriptor, so callers of GetParameterInfo must check
    // for null.
    const struct { int group, index; } cases[] = {{P_GLOBAL, 3}, {P_GLOBAL, -1}, {P_TRACK, 2}, {P_ATTRIBUTE, 1}};
    auto ctrl = vexor.NewController();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.group) + "/" + std::to_string(c.index));
        ctrl->SetTarget(delay->handle(), c.group, c.index, -1);
        EXPECT_EQ(nullptr, ctrl->GetParameterInfo());
        // The text keeps the machine's name and the arrow and leaves the parameter's part empty,
        // so the user can still see where the binding points.
        EXPECT_STREQ("Delay->", ctrl->GetTargetText());
    }
}

// The name alone is longer than the limit, so the cut at 255 falls inside it and both the arrow
// and the parameter name are lost. The comparison as a whole string also proves that the text is
// properly ended.
TEST_F(SongWithOneInstance, LongTargetTextIsCutAt255Characters) {
    const std::string longName(400, 'M');
    hostsim::StandInMachine* big = song->AddMachine(longName, *synth->Info());
    auto ctrl = vexor.NewController();
    ctrl->SetTarget(big->handle(), P_GLOBAL, 1, -1);
    EXPECT_EQ(longName.substr(0, 255), std::string(ctrl->GetTargetText()));
}

TEST_F(SongWithOneInstance, RecordsRoundTripThroughLoad) {
    auto saved = vexor.NewController();
    saved->SetTarget(synth->handle(), P_TRACK, 1, 3);
    auto loaded = vexor.NewController();
    hostsim::InputStream in(Saved(*saved));
    loaded->LoadAssignment(&in);
    // The reader must stop exactly at the end of its record. One byte more or less would shift
    // every record after it.
    EXPECT_EQ(in.bytes.size(), in.position);
    EXPECT_EQ(synth->handle(), loaded->GetTargetMachine());
    EXPECT_EQ(P_TRACK, loaded->GetTargetGroup());
    EXPECT_EQ(1, loaded->GetTargetIndex());
    EXPECT_EQ(3, loaded->GetTargetTrack());
    EXPECT_STREQ("", loaded->GetPendingName());
    // Loading a binding tells the owner, just as setting one does, and the latest entry must name
    // the loaded controller rather than the one that was saved.
    ASSERT_FALSE(vexor.owner.heard.empty());
    EXPECT_EQ(loaded.get(), vexor.owner.heard.back().ctrl);
}

// A version 1 record ends after the group, so the two bytes that follow belong to the second
// controller. Reading a track there would swallow them. The first controller keeps track 5 from
// its earlier binding, since the record has none to replace it.
TEST_F(SongWithOneInstance, VersionOneRecordHasNoTrackAndTheNextRecordFollowsTheGroup) {
    auto first = vexor.NewController();
    auto second = vexor.NewController();
    first->SetTarget(delay->handle(), P_GLOBAL, 0, 5);
    second->SetTarget(delay->handle(), P_GLOBAL, 0, -1);
    std::vector<uint8_t> bytes = Record(1, "Synth", 2, P_GLOBAL, 0);
    bytes.push_back(2);
    bytes.push_back(0);
    hostsim::InputStream in(bytes);
    first->LoadAssignment(&in);
    second->LoadAssignment(&in);
    EXPECT_EQ(bytes.size(), in.position);
    EXPECT_EQ(synth->handle(), first->GetTargetMachine());
    EXPECT_EQ(2, first->GetTargetIndex());
    EXPECT_EQ(5, first->GetTargetTrack());
    EXPECT_FALSE(second->IsAssigned());
}

TEST_F(SongWithOneInstance, UnknownRecordVersionThrowsAndChangesNothing) {
    auto ctrl = vexor.NewController();
    ctrl->SetTarget(synth->handle(), P_GLOBAL, 1, 4);
    const size_t heardBefore = vexor.owner.heard.size();
    // The values lie on both sides of the accepted versions 1 and 2, with the largest byte as the
    // far end.
    for (uint8_t version : {0, 3, 255}) {
        std::vector<uint8_t> bytes = Record(2, "Delay", 0, P_GLOBAL, 0);
        bytes[0] = version;
        hostsim::InputStream in(bytes);
        try {
            ctrl->LoadAssignment(&in);
            ADD_FAILURE() << "version " << int(version) << " was accepted";
        } catch (const PeerCtrlException& e) {
            EXPECT_STREQ("Incompatible data", e.what());
        }
        // Only the version byte has been consumed when the exception comes. The layout of an
        // unknown version cannot be relied on, so nothing after that byte is read and the old
        // binding, track included, stays.
        EXPECT_EQ(1u, in.position);
        EXPECT_STREQ("Synth->Cutoff", ctrl->GetTargetText());
        EXPECT_EQ(4, ctrl->GetTargetTrack());
    }
    EXPECT_EQ(heardBefore, vexor.owner.heard.size());
}

// A record may name a machine that the song does not have yet. Its name, group, index and track
// are held back, and the binding is completed when a machine of that name is added.
TEST_F(SongWithOneInstance, PendingNameSavesUnboundAndBindsWhenTheMachineAppears) {
    auto ctrl = vexor.NewController();
    hostsim::InputStream in(Record(2, "Later", 1, P_TRACK, 2));
    ctrl->LoadAssignment(&in);
    EXPECT_FALSE(ctrl->IsAssigned());
    EXPECT_STREQ("Later", ctrl->GetPendingName());
    EXPECT_STREQ("No assign", ctrl->GetTargetText());
    // While the name is pending the controller saves as unbound, so the waiting binding does not
    // survive a save and a later load.
    EXPECT_EQ((std::vector<uint8_t>{2, 0}), Saved(*ctrl));

    // Names are compared with their case: "later" must not satisfy a record that asks for "Later".
    song->AddMachine("later", *synth->Info());
    EXPECT_FALSE(ctrl->IsAssigned());
    hostsim::StandInMachine* later = song->AddMachine("Later", *synth->Info());
    EXPECT_EQ(later->handle(), ctrl->GetTargetMachine());
    EXPECT_EQ(P_TRACK, ctrl->GetTargetGroup());
    EXPECT_EQ(1, ctrl->GetTargetIndex());
    EXPECT_EQ(2, ctrl->GetTargetTrack());
    // The pending name is cleared once it has been used, so a controller is either waiting or
    // bound, not both.
    EXPECT_STREQ("", ctrl->GetPendingName());
    EXPECT_STREQ("Later->Velocity", ctrl->GetTargetText());
    ASSERT_FALSE(vexor.owner.heard.empty());
    EXPECT_EQ(ctrl.get(), vexor.owner.heard.back().ctrl);
}

// An unbound record overwrites whatever was there. It is tried once against a pending name, in
// version 1, and once against a live binding, in version 2.
TEST_F(SongWithOneInstance, UnboundRecordClearsTargetAndPendingName) {
    auto ctrl = vexor.NewController();
    hostsim::InputStream pending(Record(2, "Later", 0, P_GLOBAL, 0));
    ctrl->LoadAssignment(&pending);
    hostsim::InputStream unbound({1, 0});
    ctrl->LoadAssignment(&unbound);
    EXPECT_STREQ("", ctrl->GetPendingName());
    ctrl->SetTarget(synth->handle(), P_GLOBAL, 0, -1);
    hostsim::InputStream again({2, 0});
    ctrl->LoadAssignment(&again);
    EXPECT_FALSE(ctrl->IsAssigned());
}

TEST_F(SongWithOneInstance, LongRecordNamesAreCutAndTheStreamStaysAligned) {
    // 255 is the longest name kept whole and 256 the first that is cut; 5000 is far past the
    // limit. The excess must still be read up to the closing 0, or the second controller would
    // start in the middle of the name.
    for (size_t length : {255u, 256u, 300u, 5000u}) {
        SCOPED_TRACE(length);
        auto first = vexor.NewController();
        auto second = vexor.NewController();
        const std::string name(length, 'N');
        std::vector<uint8_t> bytes = Record(2, name, 1, P_GLOBAL, 6);
        const std::vector<uint8_t> next = Record(2, "Synth", 2, P_GLOBAL, -1);
        bytes.insert(bytes.end(), next.begin(), next.end());
        hostsim::InputStream in(bytes);
        first->LoadAssignment(&in);
        second->LoadAssignment(&in);
        EXPECT_EQ(name.substr(0, 255), std::string(first->GetPendingName()));
        EXPECT_FALSE(first->IsAssigned());
        EXPECT_EQ(synth->handle(), second->GetTargetMachine());
        EXPECT_EQ(2, second->GetTargetIndex());
        EXPECT_EQ(bytes.size(), in.position);
    }
}

// Without a closing 0 the reader gives up after kMaxRecordNameScan bytes, counted from behind the
// two header bytes, instead of reading all 200000. As with an unknown version, the failed load
// leaves the old binding in place.
TEST_F(SongWithOneInstance, NameWithoutEndIsRejectedAfterABoundedScan) {
    auto ctrl = vexor.NewController();
    ctrl->SetTarget(synth->handle(), P_GLOBAL, 1, -1);
    hostsim::InputStream in(std::vector<uint8_t>{2, 1});
    in.bytes.resize(2 + 200000, 'x');
    EXPECT_THROW(ctrl->LoadAssignment(&in), PeerCtrlException);
    EXPECT_EQ(2u + kMaxRecordNameScan, in.position);
    EXPECT_STREQ("Synth->Cutoff", ctrl->GetTargetText());
    EXPECT_STREQ("", ctrl->GetPendingName());
}

// Records read whole whose ranges do not fit: each is dropped with its reason,
// the controller is left unbound, and the record after it is read.
TEST_F(SongWithOneInstance, RecordsOutOfRangeAreDroppedAndTheNextIsRead) {
    // Some limits hold for any machine: the group must be known, the index not negative, the track
    // not below -1 or absurdly large. These are refused even for Later, which is not in the song.
    // Others need the machine: Synth takes track 15 but not 16. Index 9 for Later passes for now,
    // as there is no description to check it against.
    const struct {
        const char* machine;
        int version, group, index, track;
        const char* reason;  // null: the record is kept
    } cases[] = {
        {"Synth", 2, P_TRACK, 2147483647, 0, "Synth has no track parameter 2147483647"},
        {"Synth", 2, P_TRACK, 2, 0, "Synth has no track parameter 2"},
        {"Synth", 2, P_TRACK, 0, 16, "Synth has no track 16"},
        {"Synth", 2, P_GLOBAL, 3, -1, "Synth has no global parameter 3"},
        {"Synth", 2, P_GLOBAL, -1, -1, "index -1 is out of range"},
        {"Synth", 2, P_GLOBAL, int(0x80000000), -1, "index -2147483648 is out of range"},
        {"Synth", 1, P_TRACK, 5, 0, "Synth has no track parameter 5"},
        {"Delay", 2, P_ATTRIBUTE, 1, -1, "Delay has no attribute 1"},
        {"Delay", 2, P_TRACK, 0, 0, "Delay has no track parameter 0"},
        {"Synth", 2, 7, 0, -1, "group 7 is none of 1, 2 and 65"},
        {"Synth", 2, 0, 0, -1, "group 0 is none of 1, 2 and 65"},
        {"Synth", 2, P_GLOBAL, 0, -2, "track -2 is out of range"},
        {"Later", 2, P_GLOBAL, 0, 2147483647, "track 2147483647 is out of range"},
        {"Later", 2, 66, 0, 0, "group 66 is none of 1, 2 and 65"},
        {"Later", 2, P_TRACK, 9, 3, nullptr},  // checked when Later comes
        {"Synth", 2, P_TRACK, 1, 15, nullptr},
        {"Delay", 2, P_ATTRIBUTE, 0, 200, nullptr},
    };
    auto ctrl = vexor.NewController();
    auto next = vexor.NewController();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.machine << " " << c.group << "/" << c.index << " track " << c.track);
        // Each round starts from a working binding. Otherwise an unbound controller after a
        // dropped record could simply be one that was never bound.
        ctrl->SetTarget(synth->handle(), P_GLOBAL, 1, -1);
        std::vector<uint8_t> bytes = Record(c.version, c.machine, c.index, c.group, c.track);
        const std::vector<uint8_t> after = Record(2, "Synth", 2, P_GLOBAL, -1);
        bytes.insert(bytes.end(), after.begin(), after.end());
        hostsim::InputStream in(bytes);
        std::string problem;
        // The result and the text must agree: false comes with a reason, true leaves the string
        // empty. A dropped record does not throw, unlike an unreadable one, because its end is
        // known and reading can go on.
        EXPECT_EQ(c.reason == nullptr, ctrl->LoadAssignment(&in, &problem));
        EXPECT_EQ(c.reason ? c.reason : "", problem);
        if (c.reason) {
            EXPECT_FALSE(ctrl->IsAssigned());
            EXPECT_STREQ("", ctrl->GetPendingName());
        }
        EXPECT_TRUE(next->LoadAssignment(&in));
        EXPECT_STREQ("Synth->Resonance", next->GetTargetText());
        EXPECT_EQ(bytes.size(), in.position);
    }
}

TEST_F(SongWithOneInstance, PendingRecordThatMisfitsItsMachineIsDroppedWhenItComes) {
    auto ctrl = vexor.NewController();
    hostsim::InputStream in(Record(2, "Later", 9, P_TRACK, 3));
    // The load succeeds although index 9 will not fit, because Later's parameters are unknown
    // until it arrives. The check is made up then, and the owner learns of the loss through a
    // notice, as no caller is waiting for a result.
    ASSERT_TRUE(ctrl->LoadAssignment(&in));
    EXPECT_STREQ("Later", ctrl->GetPendingName());
    // Cleared before the machine is added, so a parameter change sent while the record is being
    // dropped would be caught as well.
    vexor.host.calls.clear();
    song->AddMachine("Later", *synth->Info());
    EXPECT_FALSE(ctrl->IsAssigned());
    EXPECT_STREQ("", ctrl->GetPendingName());
    ASSERT_EQ(1u, vexor.owner.notices.size());
    EXPECT_EQ("the song's binding to Later has no track parameter 9; it is dropped", vexor.owner.notices[0]);
    ctrl->SendChange(3, 1);
    EXPECT_TRUE(vexor.host.CallsTo(kSetParameterNow).empty());
}

// A script's binding is stored as given; sends through it reach the host only
// where the target has the slot, and its combined index never overflows.
TEST_F(SongWithOneInstance, SendsReachOnlySlotsTheTargetHas) {
    // A send track of -1 means the controller's own track, so own track 16 with -1 is refused just
    // like an explicit 16. Any other negative, such as -5, is refused rather than taken for -1.
    const struct {
        const char* machine;
        int group, index, ownTrack, sendTrack;
    } cases[] = {
        {"Synth", P_GLOBAL, 3, -1, -1}, {"Synth", P_GLOBAL, -1, -1, -1},
        {"Synth", P_TRACK, 2, 0, 0},    {"Synth", P_TRACK, 2147483647, 0, 0},
        {"Synth", P_TRACK, 0, -1, 16},  {"Synth", P_TRACK, 0, 16, -1},
        {"Synth", P_TRACK, 0, -1, -5},  {"Delay", P_ATTRIBUTE, 1, -1, -1},
        {"Delay", P_TRACK, 0, -1, 0},   {"Synth", 7, 0, -1, -1},
    };
    auto ctrl = vexor.NewController();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.machine << " " << c.group << "/" << c.index << " track " << c.sendTrack);
        ctrl->SetTarget(song->Find(c.machine)->handle(), c.group, c.index, c.ownTrack);
        EXPECT_EQ(c.index, ctrl->GetTargetIndex());
        // The result is not compared here; the call only has to cope with each odd group and index
        // in the table.
        ctrl->GetCombinedIndex();
        vexor.host.calls.clear();
        ctrl->SendChange(c.sendTrack, 1);
        ctrl->SendChangeNextTick(c.sendTrack, 1);
        for (int slot : {kSetParameterNow, kQueueControlChange, kSetAttribute})
            EXPECT_TRUE(vexor.host.CallsTo(slot).empty()) << slot;
    }
    // Synth's three globals would be added to the largest int, which would overflow. The combined
    // index stays at 2147483647 instead.
    ctrl->SetTarget(synth->handle(), P_TRACK, 2147483647, -1);
    EXPECT_EQ(2147483647, ctrl->GetCombinedIndex());
}

// The track is chosen in three steps: the one given with the send, else the binding's own, else 0.
// With own track 2, a send on -1 goes to 2 and a send on 3 goes to 3.
TEST_F(SongWithOneInstance, ImmediateSendsReachParametersOnTheChosenTrack) {
    const struct {
        int group, index, ownTrack, sendTrack, expectedTrack;
    } cases[] = {
        {P_GLOBAL, 1, -1, -1, 0}, {P_TRACK, 1, -1, -1, 0}, {P_TRACK, 1, 2, -1, 2},
        {P_TRACK, 1, 2, 3, 3},    {P_TRACK, 0, -1, 1, 1},
    };
    auto ctrl = vexor.NewController();
    int value = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.group << "/" << c.index << " track " << c.sendTrack);
        ctrl->SetTarget(synth->handle(), c.group, c.index, c.ownTrack);
        vexor.host.calls.clear();
        // The value grows with each row, from 11 to 15, so reading it back cannot succeed on what
        // an earlier row left behind.
        ctrl->SendChange(c.sendTrack, ++value);
        // An immediate parameter send is exactly two host calls, the change and then the flush.
        // The order matters to the checks below, which take them by position.
        ASSERT_EQ(2u, vexor.host.calls.size());
        const CallRecord& set = vexor.host.calls[0];
        EXPECT_EQ(kSetParameterNow, set.slot);
        EXPECT_EQ((std::vector<intptr_t>{reinterpret_cast<intptr_t>(synth), c.group, c.expectedTrack, c.index, value}),
                  set.args);
        EXPECT_EQ(kFlush, vexor.host.calls[1].slot);
        EXPECT_EQ(value, song->ReadValue(synth, c.group, c.expectedTrack, c.index));
    }
}

// Attributes have no track, so the -1 and the 5 given here appear nowhere in the host's arguments.
// Each send is a pair of calls, set and then notify, and the pair is repeated for the second send
// instead of being merged.
TEST_F(SongWithOneInstance, AttributeSendsSetNotifyAndTraceEachTime) {
    auto ctrl = vexor.NewController();
    ctrl->SetTarget(delay->handle(), P_ATTRIBUTE, 0, -1);
    vexor.host.calls.clear();
    DebugTrace trace;
    ctrl->SendChange(-1, 33);
    ctrl->SendChange(5, 34);
    ASSERT_EQ(4u, vexor.host.calls.size());
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(kSetAttribute, vexor.host.calls[2 * i].slot);
        EXPECT_EQ((std::vector<intptr_t>{reinterpret_cast<intptr_t>(delay), 0, 33 + i}), vexor.host.calls[2 * i].args);
        EXPECT_EQ(kNotifyAttributes, vexor.host.calls[2 * i + 1].slot);
    }
    EXPECT_EQ(34, song->ReadValue(delay, P_ATTRIBUTE, 0, 0));
    char expected[64];
    std::snprintf(expected, sizeof expected, "pCB->SetAttribute(%p,%i,%i)", static_cast<void*>(delay), 0, 33);
    ASSERT_EQ(2u, trace.lines.size());
    EXPECT_EQ(expected, trace.lines[0]);
}

// Unlike an immediate send, a queued one uses the same host call for attributes as for parameters
// and passes P_ATTRIBUTE on as the group. The track is passed on too, as the 2 in Delay's row
// shows.
TEST_F(SongWithOneInstance, NextTickSendsQueueWithTheGroupUnchanged) {
    const struct {
        const char* machine;
        int group, index, ownTrack, sendTrack, expectedTrack;
    } cases[] = {
        {"Synth", P_GLOBAL, 2, -1, -1, 0},
        {"Synth", P_TRACK, 1, 3, -1, 3},
        {"Delay", P_ATTRIBUTE, 0, -1, 2, 2},
    };
    auto ctrl = vexor.NewController();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        hostsim::StandInMachine* m = song->Find(c.machine);
        ctrl->SetTarget(m->handle(), c.group, c.index, c.ownTrack);
        vexor.host.calls.clear();
        // The new value is taken from the current one plus 1, so it surely differs. That lets the
        // test tell "not yet changed" before the tick from "changed" after it.
        const int before = song->ReadValue(m, c.group, c.expectedTrack, c.index);
        ctrl->SendChangeNextTick(c.sendTrack, before + 1);
        ASSERT_EQ(1u, vexor.host.calls.size());
        EXPECT_EQ(kQueueControlChange, vexor.host.calls[0].slot);
        EXPECT_EQ((std::vector<intptr_t>{reinterpret_cast<intptr_t>(m), c.group, c.expectedTrack, c.index, before + 1}),
                  vexor.host.calls[0].args);
        EXPECT_EQ(before, song->ReadValue(m, c.group, c.expectedTrack, c.index));
        song->TickMachines();
        EXPECT_EQ(before + 1, song->ReadValue(m, c.group, c.expectedTrack, c.index));
    }
}

TEST_F(SongWithOneInstance, UnboundControllerSendsNothing) {
    auto ctrl = vexor.NewController();
    ctrl->SetTarget(synth->handle(), P_GLOBAL, 1, -1);
    // The controller is bound first and then cleared, so this also shows that ClearTarget leaves
    // nothing behind that a send could still use.
    ctrl->ClearTarget();
    vexor.host.calls.clear();
    ctrl->SendChange(-1, 5);
    ctrl->SendChangeNextTick(-1, 5);
    EXPECT_TRUE(vexor.host.calls.empty());
}

TEST_F(SongWithOneInstance, RegistryKeepsLiveControllersInConstructionOrder) {
    // The registry is shared by the whole process, so positions are counted from its size at the
    // start rather than from 0.
    const size_t before = CPeerCtrl::Registry().size();
    auto a = vexor.NewController();
    auto b = vexor.NewController();
    auto c = vexor.NewController();
    const std::vector<CPeerCtrl*>& registry = CPeerCtrl::Registry();
    ASSERT_EQ(before + 3, registry.size());
    // Removing the middle one shows that the gap closes and the order of the others stays: c moves
    // from before + 2 to before + 1. The reference taken above must show this without being
    // fetched again.
    b.reset();
    ASSERT_EQ(before + 2, registry.size());
    EXPECT_EQ(a.get(), registry[before]);
    EXPECT_EQ(c.get(), registry[before + 1]);
}

// Two instances, each with a controller bound to Delay; one more on Synth.
class TwoInstancesBoundToDelay : public SongWithOneInstance {
protected:
    // Binding tells the owners too, so their lists are emptied last. The tests can then count only
    // what removal and restoring cause.
    void SetUp() override {
        first->SetTarget(delay->handle(), P_GLOBAL, 1, 2);
        second->SetTarget(delay->handle(), P_ATTRIBUTE, 0, -1);
        onSynth->SetTarget(synth->handle(), P_GLOBAL, 0, -1);
        vexor.owner.heard.clear();
        other.owner.heard.clear();
    }
    // The second instance has its own host and owner but shares the song, so one removal reaches
    // controllers of both. It is declared before its controllers because they point into it and
    // must be destroyed first.
    Instance other{*song, song->Insert("Vexor2", *song->Find("Vexor")->Info())};
    std::unique_ptr<CPeerCtrlX> first = vexor.NewController("First");
    std::unique_ptr<CPeerCtrlX> second = other.NewController("Second");
    std::unique_ptr<CPeerCtrlX> onSynth = other.NewController("OnSynth");
};

TEST_F(TwoInstancesBoundToDelay, RemovedMachineClearsBindingsInEveryInstance) {
    ASSERT_TRUE(song->RemoveMachine("Delay"));
    EXPECT_FALSE(first->IsAssigned());
    EXPECT_FALSE(second->IsAssigned());
    EXPECT_TRUE(onSynth->IsAssigned());
    for (auto* ctrl : {first.get(), second.get()}) {
        ASSERT_EQ(1u, ctrl->RestoreStack().size());
        // The entry keeps the handle of the removed machine together with group, index and track.
        // A restored machine comes back under the same handle, which is how the entry is matched
        // later.
        EXPECT_EQ(delay->handle(), ctrl->RestoreStack().back().machine);
        // The forgetting flag is set only while the owner is being told. The owner recorded it at
        // that moment; afterwards the flags are 0 again.
        EXPECT_EQ(0, ctrl->GetFlags());
    }
    EXPECT_EQ(P_GLOBAL, first->RestoreStack().back().group);
    EXPECT_EQ(1, first->RestoreStack().back().index);
    EXPECT_EQ(2, first->RestoreStack().back().track);
    ASSERT_EQ(1u, vexor.owner.heard.size());
    EXPECT_EQ(PEERCTRL_FORGETTING, vexor.owner.heard[0].flags);
    // This owner has two controllers but hears once, about the one that lost its target. The
    // controller on Synth is neither reported nor given a restore entry.
    ASSERT_EQ(1u, other.owner.heard.size());
    EXPECT_EQ(second.get(), other.owner.heard[0].ctrl);
    EXPECT_EQ(PEERCTRL_FORGETTING, other.owner.heard[0].flags);
    EXPECT_TRUE(onSynth->RestoreStack().empty());
}

TEST_F(TwoInstancesBoundToDelay, RestoredMachineRebindsUnboundControllersWithoutAsking) {
    // Answering No makes the test strict: if a question did come up, the old binding would not
    // return and the checks below would fail along with the empty list.
    hostsim::DialogWatcher watcher([](const std::string&, const std::string&) { return IDNO; });
    ASSERT_TRUE(song->RemoveMachine("Delay"));
    vexor.owner.heard.clear();
    other.owner.heard.clear();
    ASSERT_TRUE(song->RestoreMachine("Delay"));
    EXPECT_TRUE(watcher.Seen().empty());
    EXPECT_EQ(delay->handle(), first->GetTargetMachine());
    EXPECT_EQ(1, first->GetTargetIndex());
    EXPECT_EQ(2, first->GetTargetTrack());
    EXPECT_STREQ("Delay->Length", second->GetTargetText());
    // The entry is used up by the restore. If it stayed, a later removal would stack a second one
    // on top of it.
    EXPECT_TRUE(first->RestoreStack().empty());
    EXPECT_TRUE(second->RestoreStack().empty());
    ASSERT_EQ(1u, vexor.owner.heard.size());
    EXPECT_EQ(PEERCTRL_RESTORING, vexor.owner.heard[0].flags);
    ASSERT_EQ(1u, other.owner.heard.size());
    EXPECT_EQ(PEERCTRL_RESTORING, other.owner.heard[0].flags);
    EXPECT_EQ(0, first->GetFlags());
}

TEST_F(TwoInstancesBoundToDelay, RebindingMeanwhileMakesRestoreAsk) {
    const struct {
        int answer;
        const char* expectedText;
    } cases[] = {{IDYES, "Delay->Feedback"}, {IDNO, "Synth->Cutoff"}};
    // Both answers start from the same state, since the restore entry is removed on No as well as
    // on Yes. Only Yes changes the binding and tells the owner.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expectedText);
        first->SetTarget(delay->handle(), P_GLOBAL, 1, 2);
        ASSERT_TRUE(song->RemoveMachine("Delay"));
        first->SetTarget(synth->handle(), P_GLOBAL, 1, -1);
        vexor.owner.heard.clear();
        const int answer = c.answer;
        hostsim::DialogWatcher watcher([answer](const std::string&, const std::string&) { return answer; });
        ASSERT_TRUE(song->RestoreMachine("Delay"));
        const std::vector<hostsim::SeenDialog> boxes = watcher.Seen();
        ASSERT_EQ(1u, boxes.size());
        EXPECT_EQ("First : Reassign?", boxes[0].caption);
        // The offered binding shows its track, 2, in brackets. The current one has track -1, so
        // none is shown.
        EXPECT_EQ("Reassign Delay->Feedback(2)?\nCurrent assignment is Synth->Cutoff", boxes[0].text);
        EXPECT_STREQ(c.expectedText, first->GetTargetText());
        EXPECT_TRUE(first->RestoreStack().empty());
        const bool restored = c.answer == IDYES;
        ASSERT_EQ(restored ? 1u : 0u, vexor.owner.heard.size());
        if (restored) {
            EXPECT_EQ(PEERCTRL_RESTORING, vexor.owner.heard[0].flags);
        }
        // The second controller was still unbound and came back without a question, which is also
        // why just one box was seen.
        EXPECT_STREQ("Delay->Length", second->GetTargetText());
    }
}

// After both removals the stack holds Delay below Synth. Restoring Delay does nothing, because the
// newest entry is for Synth. Restoring Synth takes that entry off and rebinds, and the Delay entry
// stays although Delay is already back.
TEST_F(TwoInstancesBoundToDelay, OnlyTheNewestEntryOfAStackIsOffered) {
    ASSERT_TRUE(song->RemoveMachine("Delay"));
    first->SetTarget(synth->handle(), P_TRACK, 0, -1);
    ASSERT_TRUE(song->RemoveMachine("Synth"));
    ASSERT_EQ(2u, first->RestoreStack().size());
    ASSERT_TRUE(song->RestoreMachine("Delay"));
    EXPECT_FALSE(first->IsAssigned());
    EXPECT_EQ(2u, first->RestoreStack().size());
    ASSERT_TRUE(song->RestoreMachine("Synth"));
    EXPECT_STREQ("Synth->Note", first->GetTargetText());
    ASSERT_EQ(1u, first->RestoreStack().size());
    EXPECT_EQ(delay->handle(), first->RestoreStack().back().machine);
}

// A host whose immediate changes wait at a gate the test opens: a send in flight.
class GatedHost : public hostsim::StandInHost {
public:
    using StandInHost::StandInHost;
    ~GatedHost() {
        CloseHandle(entered);
        CloseHandle(gate);
    }
    // The first event tells the test that the send has read its binding and is now inside the
    // host. The wait ends after 10 s in any case, so a failing test cannot hang, yet that is far
    // longer than the 1 s a removal allows.
    void HOSTCALL SetParameterNow(CMachine* m, int group, int track, int param, int value) override {
        SetEvent(entered);
        WaitForSingleObject(gate, 10000);
        StandInHost::SetParameterNow(m, group, track, param, value);
    }
    // Both events are manual-reset and start unset. Once set they stay so, which means each round
    // has to reset them itself.
    HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
};

class SendInFlight : public SongWithOneInstance {
protected:
    // Does by hand what Instance does, because Instance would bring a plain host. The machine is
    // given the gated one before the controller is made from it.
    void SetUp() override {
        machine.pCB = &host;
        ctrl = std::make_unique<CPeerCtrlX>(host.self->handle(), &machine, &owner);
        ctrl->RegisterMachineEvents();
        ctrl->SetTarget(synth->handle(), P_GLOBAL, 1, -1);
    }
    // The controller is declared last and so destroyed first, while the host, machine and owner it
    // points to still exist.
    GatedHost host{*song, song->Find("Vexor")};
    OwningMachine machine;
    RecordingOwner owner;
    std::unique_ptr<CPeerCtrlX> ctrl;
};

// The host deletes a machine once its removal event returns: a send that read
// the binding before goes first, and a send that never ends is waited for 1 s.
TEST_F(SendInFlight, RemovalWaitsForTheSendAndThenForNoMore) {
    for (const bool released : {true, false}) {
        SCOPED_TRACE(released ? "released" : "never released");
        ResetEvent(host.gate);
        ResetEvent(host.entered);
        ctrl->SetTarget(synth->handle(), P_GLOBAL, 1, -1);
        owner.notices.clear();
        // Under the process lock, as every send of a script is.
        WinThread sender([&] {
            Tamsic::ProcessLock lock;
            ctrl->SendChange(-1, 9);
        });
        // The removal must not start earlier. Without this wait it could finish before the send
        // has read the binding, and there would be nothing to wait for.
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(host.entered, 5000));
        std::atomic<bool> removed{false};
        const DWORD start = GetTickCount();
        WinThread remover([&] {
            song->RemoveMachine("Synth");
            removed = true;
        });
        // In the first round 300 ms give a removal that does not wait time to finish and be
        // noticed. The second round needs no pause, since its measured duration proves the wait.
        Sleep(released ? 300 : 0);
        EXPECT_FALSE(removed) << "the removal did not wait for the send";
        if (released) SetEvent(host.gate);
        // In the second round the gate is still shut here, so this join returns only because the
        // removal stops waiting by itself.
        remover.join();
        const DWORD took = GetTickCount() - start;
        EXPECT_FALSE(ctrl->IsAssigned());
        if (released) {
            EXPECT_TRUE(owner.notices.empty());
        } else {
            // The wait is 1 s, but GetTickCount moves in steps of several milliseconds, so a
            // little less is accepted.
            EXPECT_GE(took, 900u);
            ASSERT_EQ(1u, owner.notices.size());
            EXPECT_EQ("a send to the removed machine was still running after 1 s", owner.notices[0]);
            // Opened only after the notice has been checked; until then the send has to be really
            // stuck. Otherwise the join below would last until the gate's own 10 s limit.
            SetEvent(host.gate);
        }
        sender.join();
        // Brings Synth back for the next round, after the sender has ended so that no old send
        // overlaps the new binding.
        ASSERT_TRUE(song->RestoreMachine("Synth"));
    }
}

// Bindings change on one thread while another sends: every send names a
// machine with an index of the same binding.
TEST_F(SongWithOneInstance, SendsNeverSeeHalfABinding) {
    auto ctrl = vexor.NewController();
    ctrl->SetTarget(synth->handle(), P_GLOBAL, 2, -1);
    std::atomic<bool> done{false};
    WinThread sender([&] {
        // Both bindings have track -1 and the send gives -1, so the track is 0 either way. Only
        // machine, group and index can show a mixture.
        for (int n = 0; n < 100000; ++n) ctrl->SendChangeNextTick(-1, 1);
        done = true;
    });
    while (!done) {
        ctrl->SetTarget(delay->handle(), P_ATTRIBUTE, 0, -1);
        ctrl->SetTarget(synth->handle(), P_GLOBAL, 2, -1);
    }
    // The log is read after the sender has ended, so it no longer grows while it is being checked.
    sender.join();
    const std::vector<CallRecord> sends = vexor.host.CallsTo(kQueueControlChange);
    EXPECT_FALSE(sends.empty());
    for (const CallRecord& send : sends) {
        // The machine decides which binding the send must have used, and then all its arguments
        // have to match that one. Synth with index 0, or Delay with index 2, would be half of
        // each. The assertion stops at the first such send instead of reporting thousands.
        const bool toSynth = send.args[0] == reinterpret_cast<intptr_t>(synth->handle());
        ASSERT_EQ(toSynth ? (std::vector<intptr_t>{send.args[0], P_GLOBAL, 0, 2, 1})
                          : (std::vector<intptr_t>{reinterpret_cast<intptr_t>(delay->handle()), P_ATTRIBUTE, 0, 0, 1}),
                  send.args);
    }
}

}  // namespace
