// The machine's song data: layouts, round trips of script, bindings and state,
// and damaged data that must never crash or half-build a machine.
#include "hostsim/Rack.h"
#include "machine/SongData.h"
#include "tests/AddressSpace.h"
#include "tests/ChildProcess.h"
#include "tests/ScriptTestSupport.h"
#include "tests/TempFile.h"

#include <cstring>

namespace {

using Bytes = std::vector<uint8_t>;

// Each record here is two bytes, a record version of 2 and then 0, so the full set of 256 adds 512
// bytes.
void AppendUnbound(Bytes& bytes, int count) {
    for (int i = 0; i < count; ++i) bytes.insert(bytes.end(), {2, 0});
}

// Song data as the given version writes it; `path` only from version 258 on.
Bytes SongData(int version, const std::string& script, const std::string& path, const std::string& state) {
    Bytes bytes;
    hostsim::AppendInt(bytes, version);
    hostsim::AppendInt(bytes, static_cast<int>(script.size()));
    hostsim::AppendBytes(bytes, script.data(), script.size());
    // An empty script is followed directly by the controller records: not even a zero path length
    // is written. A script without a path still gets that length, as 0.
    if (version >= 258 && !script.empty()) {
        hostsim::AppendInt(bytes, static_cast<int>(path.size()));
        hostsim::AppendBytes(bytes, path.data(), path.size());
    }
    AppendUnbound(bytes, 256);
    // The state comes last and its length is written even when it is 0, so data without state ends
    // in four zero bytes.
    if (version >= 257) {
        hostsim::AppendInt(bytes, static_cast<int>(state.size()));
        hostsim::AppendBytes(bytes, state.data(), state.size());
    }
    return bytes;
}

void AppendBound(Bytes& bytes, const std::string& machine, int index, int group, int track) {
    bytes.insert(bytes.end(), {2, 1});
    hostsim::AppendBytes(bytes, machine.data(), machine.size());
    bytes.push_back(0);
    hostsim::AppendInt(bytes, index);
    hostsim::AppendInt(bytes, group);
    hostsim::AppendInt(bytes, track);
}

// VALUE sits inside on_save, so whatever replaces it is evaluated at each save and not while the
// script loads. An expression that raises therefore still gives a script that loads and registers
// both handlers.
const char kStateScript[] = R"(
import buzz
saved = None
def on_save():
    return VALUE
def on_load(value):
    global saved
    saved = value
    print("loaded", repr(value))
buzz.SetEventTarget("OnSave", on_save)
buzz.SetEventTarget("OnLoad", on_load)
)";

// The marshal format's bytes of a small integer.
std::string MarshalledInt(char value) { return std::string("i") + value + std::string(3, '\0'); }

// The search is case-sensitive, so it skips the lowercase value in on_load; 5 is the length of the
// placeholder.
std::string WithValue(const std::string& value) {
    std::string script = kStateScript;
    script.replace(script.find("VALUE"), 5, value);
    return script;
}

}  // namespace

using SongDataLayout = ScriptedMachine;

TEST_F(SongDataLayout, ANewMachineSavedAtOnce) {
    Bytes expected;
    hostsim::AppendInt(expected, 258);
    hostsim::AppendInt(expected, 0);
    AppendUnbound(expected, 256);
    hostsim::AppendInt(expected, 0);
    EXPECT_EQ(Save(Create()), expected);
}

TEST_F(SongDataLayout, AScriptWithAndWithoutAnImportPath) {
    for (const std::string path : {"", "Z:\\songs\\ten.py"}) {
        SCOPED_TRACE(path);
        // No tick follows, so the script is stored and saved again without being run.
        const Bytes data = SongData(258, "print(10)\n", path, "");
        Tamsic::Vexor* machine = Create(&data);
        EXPECT_EQ(machine->ScriptText(), "print(10)\n");
        EXPECT_EQ(machine->ImportPath(), path);
        EXPECT_EQ(Save(machine), data);
        Destroy(machine);
    }
}

TEST_F(SongDataLayout, OlderVersionsAreRead) {
    // 257 has no import path: the controller records follow the script.
    const Bytes v257 = SongData(257, "x = 1\n", "", "");
    Tamsic::Vexor* machine = Create(&v257);
    EXPECT_EQ(machine->ScriptText(), "x = 1\n");
    EXPECT_EQ(machine->ImportPath(), "");
    // Saving upgrades the data: the result gains a path length of 0 between the script and the
    // records.
    EXPECT_EQ(Save(machine), SongData(258, "x = 1\n", "", ""));
    Destroy(machine);

    // Below 256 nothing but the version is read.
    Bytes v255;
    hostsim::AppendInt(v255, 255);
    // A length and five characters that would make a valid script field, so an empty script text
    // shows that reading stopped at the version.
    hostsim::AppendInt(v255, 5);
    hostsim::AppendBytes(v255, "abcde", 5);
    machine = Create(&v255);
    EXPECT_EQ(machine->ScriptText(), "");
    EXPECT_EQ(Save(machine), SongData(258, "", "", ""));
}

using ScriptState = ScriptedMachine;

TEST_F(ScriptState, EveryMarshallableKindSurvivesSaveAndReload) {
    // The doubled backslashes leave the escapes for Python to interpret. 2**70 needs more than 64
    // bits. The same text is reused below as the expected value.
    const std::string value =
        "{'ints': [0, -1, 2**31 - 1, 2**70], 'float': 2.5, 'complex': 1j, 'text': 'caf\\u00e9', "
        "'bytes': b'\\x00\\xff', 'tuple': (None, True, False, ...), 'set': {1}, "
        "'frozen': frozenset('ab')}";
    Tamsic::Vexor* first = Start(WithValue(value));
    const Bytes saved = Save(first);
    EXPECT_EQ(Save(first), saved);  // saving twice asks again and writes the same

    // The first machine is still alive, so the second needs its own name in the song, which is
    // also the name its module is imported by.
    Tamsic::Vexor* second = Create(&saved, "Vexor2");
    Tick(second);
    Tick(second);
    const std::string printed = Console(second);
    // rfind from position 0 matches only at the start, so nothing may be printed before the
    // on_load line.
    EXPECT_EQ(printed.rfind("loaded ", 0), 0u) << printed;
    second->Console().QueueInput(("import Vexor2; print(Vexor2.saved == " + value + ")").c_str());
    SettleConsole(second);
    EXPECT_EQ(Console(second), "True\n");
    EXPECT_EQ(Save(second), saved);
}

TEST_F(ScriptState, WithoutOnLoadTheStoredStateIsDropped) {
    const Bytes data = SongData(258, "x = 1\n", "", MarshalledInt(1));
    Tamsic::Vexor* machine = Create(&data);
    // Init only holds the state; it stays in the buffer until the ticks have loaded the script.
    EXPECT_FALSE(machine->StateBuffer().empty());
    Tick(machine);
    Tick(machine);
    EXPECT_TRUE(machine->StateBuffer().empty());
    EXPECT_EQ(Console(machine), "");
}

TEST_F(ScriptState, FailedCapturesSaveNoState) {
    // The first value raises inside on_save; the second is returned normally but a function cannot
    // be marshalled.
    for (const char* value : {"1 / 0", "lambda: 1"}) {
        SCOPED_TRACE(value);
        Tamsic::Vexor* machine = Start(WithValue(value));
        const Bytes saved = Save(machine);
        // With no state the length is the final field, so the last four bytes must read 0.
        EXPECT_EQ(hostsim::IntAt(saved, saved.size() - 4), 0);
        EXPECT_NE(Console(machine).find("Error"), std::string::npos);
        Destroy(machine);
        // Destroying a machine turns the question back on, and the next script would wait for an
        // answer.
        Tamsic::g_askBeforeRunning = false;
    }
}

TEST_F(ScriptState, StateThatDoesNotUnmarshalIsReportedAndDropped) {
    // This script does register OnLoad, so the state is dropped for its bytes and not for want of
    // a handler.
    const Bytes data = SongData(258, WithValue("1"), "", "\xff\xfe garbage");
    Tamsic::Vexor* machine = Create(&data);
    Tick(machine);
    Tick(machine);
    const std::string printed = Console(machine);
    EXPECT_EQ(printed.find("loaded"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Error"), std::string::npos) << printed;
    EXPECT_TRUE(machine->StateBuffer().empty());
}

using DamagedSongData = ScriptedMachine;

TEST_F(DamagedSongData, DataCutAtEveryOffsetBuildsAWholeMachine) {
    const Bytes full = SongData(258, "import buzz\n", "Z:\\a.py", MarshalledInt(7));
    // The full data is 552 bytes, so the cuts run from 0, an empty stream, to 551, one byte short
    // of the state's end. On the way they split lengths as well as contents: 22 falls inside the
    // path length, 300 among the records.
    for (size_t cut = 0; cut < full.size(); ++cut) {
        SCOPED_TRACE(cut);
        const Bytes data(full.begin(), full.begin() + static_cast<long>(cut));
        Tamsic::Vexor* machine = Create(&data);
        for (int i = 0; i < Tamsic::MAX_PEERCTRLS; ++i) ASSERT_NE(machine->Peer(i), nullptr);
        // Whatever script survived the cut gets its chance to load, and saving must still work
        // afterwards.
        Tick(machine);
        Tick(machine);
        const Bytes saved = Save(machine);
        EXPECT_EQ(hostsim::IntAt(saved, 0), 258);
        Destroy(machine);
        Tamsic::g_askBeforeRunning = false;
    }
}

TEST_F(DamagedSongData, AbsurdLengthsAndBadRecordsAreReportedNotObeyed) {
    struct Case {
        const char* what;
        Bytes data;
        const char* reported;
    };
    Bytes negative, huge, badRecord;
    hostsim::AppendInt(negative, 258);
    hostsim::AppendInt(negative, -5);
    hostsim::AppendInt(huge, 258);
    hostsim::AppendInt(huge, 0x7FFFFFFF);
    hostsim::AppendInt(badRecord, 258);
    hostsim::AppendInt(badRecord, 0);
    // Controllers 0 to 2 are read normally, so the fault is met at index 3, the number the message
    // must name.
    AppendUnbound(badRecord, 3);
    badRecord.insert(badRecord.end(), {3, 1});  // controller 3: record version 3
    const Case cases[] = {
        {"negative script length", negative, "script length -5"},
        {"script length 2^31 - 1", huge, "script length 2147483647"},
        {"record version 3", badRecord, "controller 3: Incompatible data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tamsic::Vexor* machine = Create(&c.data);
        EXPECT_EQ(machine->ScriptText(), "");
        // No tick has run, so the message has to come from Init itself.
        EXPECT_NE(Console(machine).find(c.reported), std::string::npos);
        for (int i = 0; i < Tamsic::MAX_PEERCTRLS; ++i) {
            ASSERT_NE(machine->Peer(i), nullptr);
            // The bad record's second byte is 1, yet controller 3 must stay unassigned, like those
            // after it that had no data.
            EXPECT_FALSE(machine->Peer(i)->IsAssigned());
        }
        Destroy(machine);
    }
}

// A block of the song that does not fit in the host's memory any more: the
// machine still has its 256 controllers, says what it lost, keeps everything
// else the song holds, and saves whole data.
TEST_F(DamagedSongData, ABlockThatDoesNotFitInMemoryLeavesAWholeMachineThatSavesWhatItRead) {
    constexpr size_t kBig = 32 << 20;
    constexpr size_t kLargestFree = 16 << 20;
    const std::string big(kBig, '#');
    // Controller 3 bound to the Synth's global parameter 1, track 0.
    Bytes boundSynth = {2, 1, 'S', 'y', 'n', 't', 'h', 0};
    for (int value : {1, 1, 0}) hostsim::AppendInt(boundSynth, value);
    auto songWith = [&](const std::string& script, const std::string& path, const std::string& state) {
        Bytes bytes = SongData(258, script, path, state);
        const size_t records = bytes.size() - 4 - state.size() - 256 * 2;
        bytes.erase(bytes.begin() + static_cast<long>(records + 3 * 2),
                    bytes.begin() + static_cast<long>(records + 4 * 2));
        bytes.insert(bytes.begin() + static_cast<long>(records + 3 * 2), boundSynth.begin(), boundSynth.end());
        return bytes;
    };
    struct Case {
        const char* what;
        Bytes data;
        Bytes saved;  // what the machine saves afterwards
        const char* reported;
    };
    const Case cases[] = {
        {"script", songWith(big, "Z:\\a.py", ""), songWith("", "", ""), "the script of 33554432 bytes"},
        {"import path", songWith("x = 1\n", big, ""), songWith("x = 1\n", "", ""), "the import path of 33554432 bytes"},
        {"script state", songWith("x = 1\n", "Z:\\a.py", big), songWith("x = 1\n", "Z:\\a.py", ""),
         "the script state of 33554432 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tamsic::Vexor* machine = Construct();
        hostsim::InputStream in(c.data);
        {
            AddressSpaceSqueeze squeeze(kLargestFree);
            machine->Init(&in);
        }
        for (int i = 0; i < Tamsic::MAX_PEERCTRLS; ++i) ASSERT_NE(machine->Peer(i), nullptr);
        const std::string console = Console(machine);
        EXPECT_NE(console.find(std::string("Song data: ") + c.reported + " does not fit in memory"), std::string::npos)
            << console;
        EXPECT_EQ(Save(machine), c.saved);
        Destroy(machine);
    }
}

// Records whose ranges do not fit are said and dropped one by one; the records
// after them, and the state, are read as they stand.
TEST_F(DamagedSongData, RecordsOutOfRangeAreDroppedAndTheRestKept) {
    Bytes data;
    hostsim::AppendInt(data, 258);
    hostsim::AppendInt(data, 0);
    AppendBound(data, "Synth", 2147483647, P_TRACK, 0);
    AppendBound(data, "Synth", 1, P_GLOBAL, -1);
    AppendBound(data, "Synth", 0, 9, -1);
    AppendBound(data, "Delay", 0, P_ATTRIBUTE, -7);
    AppendBound(data, "Synth", 0, P_TRACK, 3);
    AppendUnbound(data, 251);
    const std::string state = MarshalledInt(5);
    hostsim::AppendInt(data, static_cast<int>(state.size()));
    hostsim::AppendBytes(data, state.data(), state.size());
    Tamsic::Vexor* machine = Create(&data);
    const std::string printed = Console(machine);
    for (const char* said : {"controller 0: Synth has no track parameter 2147483647; it is left unassigned.",
                             "controller 2: group 9 is none of 1, 2 and 65; it is left unassigned.",
                             "controller 3: track -7 is out of range; it is left unassigned."})
        EXPECT_NE(printed.find(said), std::string::npos) << said << "\n" << printed;
    for (int i : {0, 2, 3}) EXPECT_FALSE(machine->Peer(i)->IsAssigned()) << i;
    EXPECT_STREQ("Synth->Cutoff", machine->Peer(1)->GetTargetText());
    EXPECT_STREQ("Synth->Note", machine->Peer(4)->GetTargetText());
    EXPECT_EQ(std::vector<char>(state.begin(), state.end()), machine->StateBuffer());
}

namespace {

// The marshal (3.13) of a module's code object whose bytecode is four
// invalid instructions; reading it as code takes the process down.
const char kBadCodeHex[] =
    "6300000000000000000000000001000000000000007308000000fe00fe00fe00fe00280200000069010000004e28010000007501"
    "0000007828000000007300000000750000000075080000003c6d6f64756c653e75080000003c6d6f64756c653e01000000730a00"
    "0000f003010101d8020381017300000000";

std::string FromHex(const char* hex) {
    std::string bytes;
    for (const char* at = hex; at[0] && at[1]; at += 2)
        bytes += static_cast<char>(std::stoi(std::string(at, 2), nullptr, 16));
    return bytes;
}

size_t Count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

std::string SongFile(const std::vector<hostsim::MachineData>& machines) {
    const Bytes packed = hostsim::PackSongFile(machines);
    return std::string(packed.begin(), packed.end());
}

const char kLoadPrinter[] =
    "import buzz\n"
    "def on_load(value):\n"
    "    print('loaded', type(value).__name__)\n"
    "buzz.SetEventTarget('OnLoad', on_load)\n"
    "print('script of', buzz.GetMachineName(buzz.GetThisMachine()))\n";

}  // namespace

// Crafted song data runs in the hostsim program: a crash there fails one case.
TEST(CraftedSongs, StatesHoldingCodeAreRefusedWhenRead) {
    const std::string code = FromHex(kBadCodeHex);
    const struct {
        const char* name;
        std::string state;
    } cases[] = {
        {"code", code},
        {"code in a list", std::string("[\x01\0\0\0", 5) + code},
        {"code as a dict value", std::string("{u\x01\0\0\0k", 7) + code + "0"},
        {"code behind a reference flag", "\xe3" + code.substr(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = SongData(258, kLoadPrinter, "", c.state);
        const std::string song = WriteTempFile("crafted_code.song", SongFile({{"Vexor", data}}));
        const ChildResult r = RunHostsim({"run", "--song", song, "--ticks", "4", "--fast"});
        EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
        EXPECT_NE(r.out.find("script of Vexor"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("unmarshalling code objects is disallowed"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("loaded"), std::string::npos) << r.out;
    }
}

// Thirty machines each claim a state of the largest size a song may hold,
// more than a 32-bit process has: each either holds it or goes on without
// it, saying so, and every one loads its script.
TEST(CraftedSongs, StatesLargerThanMemoryAreRefusedMachineByMachine) {
    Bytes claim;
    hostsim::AppendInt(claim, 258);
    hostsim::AppendInt(claim, static_cast<int>(std::strlen(kLoadPrinter)));
    hostsim::AppendBytes(claim, kLoadPrinter, std::strlen(kLoadPrinter));
    hostsim::AppendInt(claim, 0);
    AppendUnbound(claim, 256);
    hostsim::AppendInt(claim, Tamsic::kMaxSongBlock);
    hostsim::AppendBytes(claim, "i\x05\0\0\0", 5);
    std::vector<hostsim::MachineData> machines;
    for (size_t i = 0; i < 30; ++i) machines.push_back({hostsim::InstanceName(i), claim});
    const std::string song = WriteTempFile("crafted_large.song", SongFile(machines));
    const ChildResult r = RunHostsim({"run", "--song", song, "--ticks", "4", "--fast"});
    EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
    for (const hostsim::MachineData& m : machines)
        EXPECT_NE(r.out.find("script of " + m.name + "\n"), std::string::npos) << m.name << "\n" << r.out;
    std::printf("%zu of 30 states did not fit\n", Count(r.out, "does not fit in memory"));
}
