// The machine module as an MSVC-built host sees it: loaded by path, created
// through CreateMachine, and every slot called by number through the raw tables.
#include "hostsim/DialogWatcher.h"
#include "hostsim/MachineModule.h"
#include "hostsim/MainFrame.h"
#include "hostsim/RawCall.h"
#include "hostsim/Streams.h"
#include "tests/PeerTestSupport.h"
#include "tests/gtest.h"

#include <cstdlib>
#include <functional>
#include <memory>

using namespace hostsim;

namespace {

// Both statics are set up on the first call, so the module is loaded once per process and a failed
// load is not tried again. The expectation stands outside the initialiser and so fails again in
// each later test that asks. The module is returned even when it did not load, which is why
// callers check getInfo before calling through it.
MachineModule& Module() {
    static MachineModule module;
    static bool loaded = [] {
        const char* path = std::getenv("VEXOR_MODULE");
        std::string error;
        return path && module.Load(path, error);
    }();
    EXPECT_TRUE(loaded) << "VEXOR_MODULE does not name a loadable module";
    return module;
}

// An instance of the loaded module behind the default song's "Vexor", not yet
// initialised.
class LoadedMachine : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Module().getInfo);
        song = DefaultSong(Module().getInfo());
        // The instance takes the song by reference, so the song built from the module's own
        // description has to exist first. Nothing is initialised yet: the derived fixtures choose
        // what Init is given.
        vexor = std::make_unique<MachineInstance>(Module(), *song, song->Find("Vexor"));
        ASSERT_TRUE(vexor->valid());
    }

    // Declared before the instance so that it is destroyed after it; members go in reverse order.
    std::unique_ptr<Song> song;
    std::unique_ptr<MachineInstance> vexor;
};

class FreshMachine : public LoadedMachine {
protected:
    void SetUp() override {
        LoadedMachine::SetUp();
        // A failed ASSERT returns from the base SetUp but not from this one. Without the check
        // Init would be called through a null pointer.
        if (!HasFatalFailure()) vexor->Init(nullptr);
    }
    void* object() { return vexor->object; }
};

TEST_F(FreshMachine, InitRegistersTheExtensionItsMachineAndTwoOutputs) {
    StandInHost& host = vexor->host;
    ASSERT_EQ(host.CallsTo(29).size(), 1u);
    // The extension table follows the 24 bytes of CMachineInterface (table pointer + 5 fields).
    EXPECT_EQ(host.CallsTo(29)[0].args[0], reinterpret_cast<intptr_t>(object()) + 24);
    // The cast to char* makes the 24 count bytes. The host must have kept the address of the
    // second table inside the object, since the extension tests call their slots through this
    // pointer.
    EXPECT_EQ(host.extension, reinterpret_cast<CMachineInterfaceEx*>(static_cast<char*>(object()) + 24));
    EXPECT_FALSE(host.CallsTo(34).empty());
    ASSERT_EQ(host.CallsTo(39).size(), 1u);
    EXPECT_EQ(host.CallsTo(39)[0].args, (std::vector<intptr_t>{reinterpret_cast<intptr_t>(vexor->self), 2}));
    EXPECT_EQ(host.outputChannels, 2);
}

TEST_F(FreshMachine, InitRegistersDoubleClickWithItselfAsContext) {
    bool found = false;
    // One registration has to meet the three conditions together; or-ing the results lets the
    // machine register other handlers as well.
    for (const auto& r : vexor->host.eventHandlers)
        found |= r.type == 0 && r.context == object() && r.machine == vexor->self->handle();
    EXPECT_TRUE(found);
}

TEST_F(FreshMachine, HostSeesTheModuleDescriptionForItsMachine) {
    EXPECT_EQ(vexor->host.GetMachineInfo(vexor->self->handle()), Module().getInfo());
}

// Each slot answers what the machine's table says for a new machine.
struct SlotCase {
    // Used in the failure text alone; the slot that is really called is the number written inside
    // `call`.
    int slot;
    const char* name;
    // The answers are widened to intptr_t so that bool, int and pointer slots share one table. A
    // void slot returns a fixed 0, so its row shows just that the call came back.
    std::function<intptr_t(void*)> call;
    intptr_t expected;
};

TEST_F(FreshMachine, MachineSlotsAnswerAsTheirTableSays) {
    // Static storage starts these buffers at zero, so the input is silent, and lets the lambdas
    // below use them without a capture. Two floats per frame leave room for a stereo block.
    static float samples[2 * MAX_BUFFER_LENGTH];
    static float out[2 * MAX_BUFFER_LENGTH];
    // The rows run in order on one object, so each meets what the rows before it left behind: Work
    // comes after two ticks, and MuteTrack after the track count was set to 4.
    const SlotCase cases[] = {
        {2, "Tick",
         [](void* o) {
             CallSlot<void>(o, 2);
             return intptr_t{0};
         },
         0},
        {2, "Tick (second)",
         [](void* o) {
             CallSlot<void>(o, 2);
             return intptr_t{0};
         },
         0},
        {3, "Work", [](void* o) { return intptr_t{CallSlot<bool>(o, 3, samples, 256, 3)}; }, 0},
        {4, "WorkMonoToStereo", [](void* o) { return intptr_t{CallSlot<bool>(o, 4, samples, out, 256, 3)}; }, 0},
        {5, "Stop",
         [](void* o) {
             CallSlot<void>(o, 5);
             return intptr_t{0};
         },
         0},
        {7, "AttributesChanged",
         [](void* o) {
             CallSlot<void>(o, 7);
             return intptr_t{0};
         },
         0},
        {9, "SetNumTracks",
         [](void* o) {
             CallSlot<void>(o, 9, 4);
             return intptr_t{0};
         },
         0},
        {10, "MuteTrack",
         [](void* o) {
             CallSlot<void>(o, 10, 0);
             return intptr_t{0};
         },
         0},
        {11, "IsTrackMuted", [](void* o) { return intptr_t{CallSlot<bool>(o, 11, 0)}; }, 0},
        {12, "MidiNote",
         [](void* o) {
             CallSlot<void>(o, 12, 0, 60, 100);
             return intptr_t{0};
         },
         0},
        {13, "Event",
         [](void* o) {
             CallSlot<void>(o, 13, 0u);
             return intptr_t{0};
         },
         0},
        {14, "DescribeValue of the global",
         [](void* o) { return reinterpret_cast<intptr_t>(CallSlot<const char*>(o, 14, 0, 5)); }, 0},
        {15, "GetEnvelopeInfos", [](void* o) { return reinterpret_cast<intptr_t>(CallSlot<const void*>(o, 15)); }, 0},
        {16, "PlayWave", [](void* o) { return intptr_t{CallSlot<bool>(o, 16, 0, 60, 1.0f)}; }, 0},
        {17, "StopWave",
         [](void* o) {
             CallSlot<void>(o, 17);
             return intptr_t{0};
         },
         0},
        {18, "GetWaveEnvPlayPos", [](void* o) { return intptr_t{CallSlot<int>(o, 18, 0)}; }, -1},
        {19, "TickHook",
         [](void* o) {
             CallSlot<void>(o, 19);
             return intptr_t{0};
         },
         0},
        {2, "Tick (full)",
         [](void* o) {
             CallSlot<void>(o, 2);
             return intptr_t{0};
         },
         0},
    };
    for (const SlotCase& c : cases) {
        // Three rows call slot 2, so the slot number alone would not tell which of them failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(object()), c.expected) << "slot " << c.slot;
    }
}

TEST_F(FreshMachine, SaveOfANewMachineWritesNoScriptUnassignedControllersNoState) {
    OutputStream out;
    vexor->Save(&out);
    // 4 + 4 + 512 + 4 = 524 bytes. The size is asserted first because the reads below index the
    // bytes directly.
    ASSERT_EQ(out.bytes.size(), 4u + 4u + 256u * 2u + 4u);
    EXPECT_EQ(IntAt(out.bytes, 0), 258);
    EXPECT_EQ(IntAt(out.bytes, 4), 0);
    for (int i = 0; i < 256; ++i) {
        // Controller i takes two bytes from offset 8 + 2 * i: controller 0 has bytes 8 and 9,
        // controller 255 has 518 and 519, and the state's length follows at 520.
        EXPECT_EQ(out.bytes[8 + 2 * i], 2) << "controller " << i;
        EXPECT_EQ(out.bytes[9 + 2 * i], 0) << "controller " << i;
    }
    EXPECT_EQ(IntAt(out.bytes, 8 + 512), 0);
}

TEST_F(FreshMachine, ExtensionSlotsAnswerTheirDefaults) {
    // The extension has a table of its own, so slot numbers start again at 0 here: slot 2 of `ex`
    // is not the Tick that slot 2 of the object is.
    void* ex = vexor->host.extension;
    ASSERT_NE(ex, nullptr);
    EXPECT_EQ(CallSlot<const char*>(ex, 0, 0), nullptr);
    EXPECT_FALSE(CallSlot<bool>(ex, 1, "Piano"));
    OutputStream menu;
    CallSlot<void>(ex, 2, 0, static_cast<CMachineDataOutput*>(&menu));
    EXPECT_TRUE(menu.bytes.empty());
    CallSlot<void>(ex, 7, 1, 0, 64);
    EXPECT_FALSE(CallSlot<bool>(ex, 9, 0, 0, 0));
}

// The input list is keyed by the host's name pointers; Input never reads past
// the 256 frames of the mix buffer, whatever count it gets.
TEST_F(FreshMachine, InputSlotsKeepToTheirEntriesAndTheMixBuffer) {
    void* ex = vexor->host.extension;
    ASSERT_NE(ex, nullptr);
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    const size_t page = si.dwPageSize;
    // One allocation of two pages makes them adjacent, so the second can serve as the guard page.
    auto* pages = static_cast<char*>(VirtualAlloc(nullptr, 2 * page, MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(pages, nullptr);
    DWORD old;
    // A read past the block now faults at once instead of quietly returning neighbouring memory.
    // VirtualProtect fails without a place for the old protection, hence the otherwise unused
    // variable.
    VirtualProtect(pages + page, page, PAGE_NOACCESS, &old);
    // A stereo block of exactly 256 frames that ends where the guard page begins.
    auto* samples = reinterpret_cast<float*>(pages + page - 2 * 256 * sizeof(float));
    // With pages of 4096 bytes the block starts at offset 2048 and its 512 floats fill the page to
    // its end.
    for (int k = 0; k < 512; ++k) samples[k] = 0.5f;

    static const char first[] = "Synth", second[] = "Delay", renamed[] = "Delay2";
    CallSlot<void>(ex, 3, first, true);
    CallSlot<void>(ex, 3, second, false);
    CallSlot<void>(ex, 8, second, true);
    // From here the entry goes by the address of `renamed`, which is what removes it below.
    CallSlot<void>(ex, 5, second, renamed);
    // Taken at its word, 1000 stereo frames would read 8000 bytes where 2048 are readable. There
    // is no expectation to check; the test passes this point when the call returns.
    CallSlot<void>(ex, 6, samples, 1000, 1.0f);
    CallSlot<void>(ex, 6, static_cast<float*>(nullptr), 256, 1.0f);
    CallSlot<void>(ex, 6, samples, 0, 1.0f);
    CallSlot<void>(ex, 6, samples, -5, 1.0f);
    CallSlot<void>(ex, 4, first);
    CallSlot<void>(ex, 4, renamed);
    CallSlot<void>(ex, 4, static_cast<const char*>(nullptr));
    CallSlot<void>(ex, 3, static_cast<const char*>(nullptr), true);
    float out[2 * 256];
    EXPECT_FALSE(CallSlot<bool>(object(), 4, samples, out, 256, WM_READWRITE));
    VirtualFree(pages, 0, MEM_RELEASE);
}

TEST_F(FreshMachine, DeletingDestructorReturnsTheObjectAndANewInstanceFollows) {
    void* o = object();
    vexor->self->instance = nullptr;
    // Slot 0 is MSVC's deleting destructor: bit 0 of the flag asks it to free the memory too, and
    // it returns the object's address. The two pointers kept by the instance are cleared around
    // the call because the object is gone afterwards.
    EXPECT_EQ(CallSlot<void*>(o, 0, 1u), o);
    vexor->object = nullptr;
    MachineInstance next(Module(), *song, song->Find("Vexor"));
    ASSERT_TRUE(next.valid());
    next.Init(nullptr);
    next.Tick();
    next.Tick();
    // The count is for the new instance's own host, so the first machine's registration is not in
    // it.
    EXPECT_EQ(next.host.CallsTo(29).size(), 1u);
}

// The script reports each OnParameter through the host's song position, a
// channel the test can read from the recorded calls.
class ScriptedMachine : public LoadedMachine {
protected:
    void SetUp() override {
        LoadedMachine::SetUp();
        if (HasFatalFailure()) return;
        // The script packs its three arguments into one number: track 3, parameter 1, value 7
        // gives 3107. The digits stay apart as long as the parameter is below 10 and the value
        // below 100.
        data = std::make_unique<InputStream>(
            ScriptSongData("import buzz\n"
                           "def on_parameter(track, parameter, value):\n"
                           "    buzz.SetSongPosition(track * 1000 + parameter * 100 + value)\n"
                           "buzz.SetEventTarget('OnParameter', on_parameter)\n",
                           "C:\\scripts\\report.py"));
        vexor->Init(data.get());
        Tick();
        Tick();  // the second tick has the question asked and the script loaded
    }
    void Tick() {
        song->TickMachines();
        vexor->Tick();
        // The load gate's question and load run on the windows' thread: this one.
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }
    std::vector<intptr_t> Reported() {
        std::vector<intptr_t> positions;
        for (const CallRecord& c : vexor->host.CallsTo(50)) positions.push_back(c.args[0]);
        // Clearing makes the next call report just what came after this one. It drops the records
        // of the other host slots too.
        vexor->host.calls.clear();
        return positions;
    }
    void Queue(int track, int param, int value) {
        vexor->host.QueueControlChange(vexor->self->handle(), P_TRACK, track, param, value);
    }

    MainFrame frame{false};
    // Answers yes to the question asked before the script is loaded; it is in place before SetUp
    // runs the first tick.
    DialogWatcher watcher{[](const std::string&, const std::string&) { return IDYES; }};
    std::unique_ptr<InputStream> data;
};

TEST_F(ScriptedMachine, SetNumTracksBoundsTheTickScan) {
    EXPECT_TRUE(Reported().empty()) << "values at no-value are not reported";
    // Four tracks are 0 to 3, so the value queued for track 3 is reported as 3107 and the one for
    // track 5 is not.
    CallSlot<void>(vexor->object, 9, 4);
    Queue(3, 1, 7);
    Queue(5, 1, 9);
    Tick();
    EXPECT_EQ(Reported(), (std::vector<intptr_t>{3107}));

    CallSlot<void>(vexor->object, 9, 8);
    Queue(5, 2, 40);
    Queue(0, 0, 61);
    Tick();
    // Track 5 is now inside the scan: 5 * 1000 + 2 * 100 + 40 = 5240. Reports come in track order,
    // not in the order queued, and the 9 queued earlier for track 5 does not turn up late as 5109.
    EXPECT_EQ(Reported(), (std::vector<intptr_t>{61, 5240}));
}

// The helper library gets controller pointers and may call them as MSVC code
// does: slot 0 OnTargetChanged, slot 1 ConfirmRestore, thiscall.
class PeerControllerTable : public peertest::SongWithOneInstance {};

TEST_F(PeerControllerTable, SlotZeroTellsTheOwnerAndSlotOneAsksBeforeARestore) {
    MainFrame frame{false};
    // Answering no means that a true from slot 1 cannot have come from the dialog.
    DialogWatcher watcher{[](const std::string&, const std::string&) { return IDNO; }};
    std::unique_ptr<CPeerCtrlX> ctrl = vexor.NewController("Sweep");
    void* raw = ctrl.get();

    CallSlot<void>(raw, 0);
    ASSERT_EQ(vexor.owner.heard.size(), 1u);
    EXPECT_EQ(vexor.owner.heard[0].ctrl, ctrl.get());

    const RestoreEntry entry{synth->handle(), P_GLOBAL, 1, -1};
    EXPECT_TRUE(CallSlot<bool>(raw, 1, &entry)) << "an unbound controller agrees unasked";
    EXPECT_TRUE(watcher.Seen().empty());
    // Bound to Delay while the entry names Synth, the controller would lose its target in the
    // restore, so it now has to ask.
    ctrl->SetTarget(delay->handle(), P_GLOBAL, 0, -1);
    EXPECT_FALSE(CallSlot<bool>(raw, 1, &entry)) << "the question was answered no";
    const std::vector<SeenDialog> seen = watcher.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].caption, "Sweep : Reassign?");
}

TEST(Module, GetInfoAnswersOneCompleteRecord) {
    ASSERT_TRUE(Module().getInfo);
    const CMachineInfo* info = Module().getInfo();
    // Compares addresses: a second call must return the same record, not an equal copy.
    EXPECT_EQ(info, Module().getInfo());
    EXPECT_EQ(info->Type, MT_GENERATOR);
    EXPECT_EQ(info->Version, 53);
    // 0x61 is 64 + 32 + 1: MIF_CONTROL_MACHINE, MIF_NO_OUTPUT and MIF_MONO_TO_STEREO.
    EXPECT_EQ(info->Flags, 0x61);
    EXPECT_EQ(info->numGlobalParameters + info->numTrackParameters, 4);
    for (int i = 0; i < 4; ++i) EXPECT_NE(info->Parameters[i], nullptr);
}

}  // namespace
