// Seeded mutations of valid song data fed to Init: whatever the bytes, the
// machine comes up whole, saves version 258, and what it saves reads back and
// saves again to the same bytes. Mutated controller records, many more of
// them, go to controllers alone: nothing they bind reaches the host outside
// the target's slots. VEXOR_FUZZ_SECONDS and VEXOR_FUZZ_SEED lengthen a run
// or repeat one.
#include "tests/PeerTestSupport.h"
#include "tests/ScriptTestSupport.h"
#include "tests/WinThread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kDefaultSeconds = 15;
constexpr int kMaxInputs = 20000;
// Loading a script costs a fresh interpreter: only a sample of the inputs is
// ticked, fewer of those whose script is no longer a seed script.
constexpr int kSeedScriptTickEvery = 4;
constexpr int kForeignScriptTickEvery = 16;
constexpr DWORD kWatchdogMs = 60000;

// Scripts that cannot loop, with state handlers so that the state travels.
const char* const kScripts[] = {
    "import buzz\n"
    "seen = None\n"
    "def on_load(value):\n"
    "    global seen\n"
    "    seen = value\n"
    "buzz.SetEventTarget('OnLoad', on_load)\n"
    "buzz.SetEventTarget('OnSave', lambda: {'a': 1, 'b': [2, 3]})\n",
    "import buzz\n"
    "buzz.SetEventTarget('OnTick', lambda: None)\n"
    "buzz.SetEventTarget('OnSave', lambda: 7)\n",
};

// Song data built field by field; the offsets of its integer and byte fields
// are where mutations aim most of the time.
struct Seed {
    Bytes bytes;
    std::vector<size_t> ints, smallFields;

    void Int(int32_t value) {
        ints.push_back(bytes.size());
        hostsim::AppendInt(bytes, value);
    }
    void Byte(uint8_t value) {
        smallFields.push_back(bytes.size());
        bytes.push_back(value);
    }
    void Text(const std::string& text) { hostsim::AppendBytes(bytes, text.data(), text.size()); }
    void Block(const std::string& text) {
        Int(static_cast<int32_t>(text.size()));
        Text(text);
    }
    void Name(const char* name) {
        Text(name);
        bytes.push_back(0);
    }
    void Bound(uint8_t version, uint8_t bound, const char* name, int index, int group, int track) {
        Byte(version);
        Byte(bound);
        Name(name);
        Int(index);
        Int(group);
        if (version == 2) Int(track);
    }
    void Unbound() {
        Byte(2);
        Byte(0);
    }
};

// Controller records of every kind: bound to globals, tracks and attributes,
// a pending name, version 1, a bound byte other than 1, and unbound.
void AppendRecords(Seed& seed) {
    seed.Bound(2, 1, "Synth", 1, P_GLOBAL, -1);
    seed.Bound(2, 1, "Synth", 0, P_TRACK, 3);
    seed.Bound(2, 1, "Delay", 0, P_ATTRIBUTE, -1);
    seed.Bound(2, 1, "Ghost", 2, P_GLOBAL, 0);
    seed.Bound(1, 1, "Delay", 1, P_GLOBAL, 0);
    seed.Bound(2, 7, "Synth", 1, P_TRACK, 15);
    for (int i = 6; i < 256; ++i) {
        if (i % 50 == 0)
            seed.Bound(2, 1, "Synth", i % 3, P_GLOBAL, i % 4);
        else
            seed.Unbound();
    }
}

// The marshal format (version 1) of {'a': 1}.
const std::string kState(
    "{u\x01\0\0\0ai\x01\0\0\0"
    "0",
    13);

Seed MakeSeed(int version, const char* script, const std::string& path, const std::string& state) {
    Seed seed;
    seed.Int(version);
    if (version < 256) {
        seed.Block(script);
        return seed;
    }
    seed.Block(script);
    if (version >= 258 && *script) seed.Block(path);
    AppendRecords(seed);
    if (version >= 257) seed.Block(state);
    return seed;
}

std::vector<Seed> Seeds() {
    return {
        MakeSeed(258, kScripts[0], "Z:\\songs\\state.py", kState),
        MakeSeed(258, kScripts[1], "", ""),
        MakeSeed(258, "", "", kState),
        MakeSeed(257, kScripts[0], "", kState),
        MakeSeed(256, kScripts[1], "", ""),
        MakeSeed(255, kScripts[0], "", ""),
    };
}

class Mutator {
public:
    explicit Mutator(uint32_t seed) : rng_(seed) {}

    Bytes Mutate(const Seed& seed) {
        Bytes bytes = seed.bytes;
        for (int n = Pick(1, 4); n > 0; --n) Once(seed, bytes);
        return bytes;
    }

    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

private:
    size_t Offset(const Bytes& bytes) { return bytes.empty() ? 0 : Pick(0, int(bytes.size()) - 1); }

    void Once(const Seed& seed, Bytes& bytes) {
        static const int32_t kBoundaries[] = {0,     -1,     1, 255, 256, 257, 258, 0x7fffffff, int32_t(0x80000000),
                                              65536, 1 << 24};
        switch (Pick(0, 7)) {
        case 0:  // a flipped bit
            if (!bytes.empty()) bytes[Offset(bytes)] ^= uint8_t(1 << Pick(0, 7));
            break;
        case 1:  // an integer field, or any four bytes, set to a boundary value
        {
            const bool field = Pick(0, 3) != 0 && !seed.ints.empty();
            const size_t at = field ? seed.ints[Pick(0, int(seed.ints.size()) - 1)] : Offset(bytes);
            const int32_t v = kBoundaries[Pick(0, int(std::size(kBoundaries)) - 1)];
            for (int k = 0; k < 4 && at + k < bytes.size(); ++k) bytes[at + k] = uint8_t(uint32_t(v) >> (8 * k));
            break;
        }
        case 2:  // a record's version or bound byte
            if (!seed.smallFields.empty()) {
                const size_t at = seed.smallFields[Pick(0, int(seed.smallFields.size()) - 1)];
                static const uint8_t kSmall[] = {0, 1, 2, 3, 255};
                if (at < bytes.size()) bytes[at] = kSmall[Pick(0, 4)];
            }
            break;
        case 3:  // cut short
            bytes.resize(Offset(bytes));
            break;
        case 4:  // a range repeated
        {
            const size_t from = Offset(bytes);
            const size_t length = std::min<size_t>(Pick(1, 64), bytes.size() - from);
            const Bytes copy(bytes.begin() + from, bytes.begin() + from + length);
            bytes.insert(bytes.begin() + Offset(bytes), copy.begin(), copy.end());
            break;
        }
        case 5:  // a range taken out
        {
            const size_t from = Offset(bytes);
            const size_t length = std::min<size_t>(Pick(1, 64), bytes.size() - from);
            bytes.erase(bytes.begin() + from, bytes.begin() + from + length);
            break;
        }
        case 6:  // a run of zeros or of 0xFF put in
            bytes.insert(bytes.begin() + Offset(bytes), Pick(1, 300), Pick(0, 1) ? 0xFF : 0x00);
            break;
        default:  // one byte set at random
            if (!bytes.empty()) bytes[Offset(bytes)] = uint8_t(Pick(0, 255));
            break;
        }
    }

    std::mt19937 rng_;
};

int EnvInt(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

// The input being fed, for the reports of a hang or a crash.
std::atomic<int> g_inputNumber{-1};
const std::vector<uint8_t>* g_input = nullptr;

std::string Hex(const Bytes& bytes) {
    std::string text;
    char digits[4];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

void ReportInput(const char* what) {
    fprintf(stderr, "fuzz: %s at input %d: %s\n", what, g_inputNumber.load(), g_input ? Hex(*g_input).c_str() : "?");
    fflush(stderr);
}

LONG WINAPI OnCrash(EXCEPTION_POINTERS*) {
    ReportInput("crash");
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

class SongFuzz : public ScriptedMachine {
protected:
    // Init from `data`, the first two ticks if `tick`, then Save.
    Bytes LoadAndSave(const Bytes& data, const char* name, bool tick, bool* damaged) {
        Tamsic::Vexor* machine = Create(&data, name);
        *damaged = Console(machine).find("Song data: ") != std::string::npos;
        for (int i = 0; i < Tamsic::MAX_PEERCTRLS; ++i) {
            CPeerCtrlX* peer = machine->Peer(i);
            if (!peer) {
                ADD_FAILURE() << "controller " << i << " missing";
                continue;
            }
            peer->GetTargetText();
            peer->GetParameterInfo();
            peer->GetCombinedIndex();
        }
        if (tick) {
            Tick(machine);
            Tick(machine);
            Console(machine);
        }
        Bytes saved = Save(machine);
        Destroy(machine);
        // Destruction re-arms the run-scripts question; it must not be asked here.
        Tamsic::g_askBeforeRunning = false;
        Tamsic::g_scriptsAllowed = true;
        return saved;
    }

    // False (with the failure recorded) if an invariant does not hold.
    bool Check(const Bytes& data, bool tick, bool* damaged) {
        const Bytes first = LoadAndSave(data, "Vexor", tick, damaged);
        if (first.size() < 4 || hostsim::IntAt(first, 0) != 258) {
            ADD_FAILURE() << "saved without version 258; input " << Hex(data);
            return false;
        }
        // The same saved bytes read back the same way: each is tried once.
        if (!roundTripped_[tick].insert(first).second) return true;
        bool again = false;
        const Bytes second = LoadAndSave(first, "Vexor2", tick, &again);
        if (again || second != first) {
            ADD_FAILURE() << (again ? "saved data reported damaged" : "saved data does not round-trip") << "; input "
                          << Hex(data);
            return false;
        }
        return true;
    }

private:
    std::set<Bytes> roundTripped_[2];
};

TEST_F(SongFuzz, SeedsAreIntactAndRoundTrip) {
    for (const Seed& seed : Seeds()) {
        bool damaged = false;
        EXPECT_TRUE(Check(seed.bytes, true, &damaged));
        EXPECT_FALSE(damaged) << Hex(seed.bytes);
    }
}

TEST_F(SongFuzz, MutatedSongsNeverBreakTheMachine) {
    const uint32_t seedValue = static_cast<uint32_t>(EnvInt("VEXOR_FUZZ_SEED", 42));
    const int seconds = std::max(EnvInt("VEXOR_FUZZ_SECONDS", kDefaultSeconds), 1);
    printf("fuzz: seed %u, %d s at most\n", seedValue, seconds);
    fflush(stdout);

    HANDLE finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WinThread watchdog([finished] {
        int last = -1;
        DWORD since = GetTickCount();
        while (WaitForSingleObject(finished, 1000) == WAIT_TIMEOUT) {
            if (g_inputNumber != last) {
                last = g_inputNumber;
                since = GetTickCount();
            } else if (GetTickCount() - since > kWatchdogMs) {
                ReportInput("no progress");
                TerminateProcess(GetCurrentProcess(), 3);
            }
        }
    });
    LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = SetUnhandledExceptionFilter(OnCrash);

    const std::vector<Seed> seeds = Seeds();
    Mutator mutator(seedValue);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int inputs = 0, damaged = 0, loaded = 0, failures = 0;
    for (; inputs < kMaxInputs && std::chrono::steady_clock::now() < end && failures < 3; ++inputs) {
        const Seed& seed = seeds[mutator.Pick(0, int(seeds.size()) - 1)];
        const Bytes data = mutator.Mutate(seed);
        // A mutated script could be slow; the seed scripts cannot be.
        const bool keptScript = std::search(data.begin(), data.end(), seed.bytes.begin() + 8,
                                            seed.bytes.begin() + 8 + hostsim::IntAt(seed.bytes, 4)) != data.end();
        const bool tick = mutator.Pick(1, keptScript ? kSeedScriptTickEvery : kForeignScriptTickEvery) == 1;
        g_input = &data;
        g_inputNumber = inputs;
        bool reported = false;
        if (!Check(data, tick, &reported)) ++failures;
        damaged += reported;
        loaded += tick;
    }
    SetEvent(finished);
    watchdog.join();
    CloseHandle(finished);
    SetUnhandledExceptionFilter(previousFilter);
    g_input = nullptr;
    printf("fuzz: %d inputs, %d reported damaged, %d loaded their script, seed %u\n", inputs, damaged, loaded,
           seedValue);
    EXPECT_GT(inputs, 0);
}

namespace {

constexpr int kRecordSeconds = 5;
constexpr int kMaxRecordInputs = 300000;
constexpr int kSetParameterNow = 86, kQueueControlChange = 35, kSetAttribute = 89;

// A few records of every kind, one machine ("Later") not yet in the song.
Seed RecordSeed() {
    Seed seed;
    seed.Bound(2, 1, "Synth", 1, P_GLOBAL, -1);
    seed.Bound(2, 1, "Synth", 1, P_TRACK, 3);
    seed.Bound(2, 1, "Delay", 0, P_ATTRIBUTE, -1);
    seed.Bound(2, 1, "Later", 0, P_TRACK, 15);
    seed.Bound(1, 1, "Delay", 1, P_GLOBAL, 0);
    seed.Bound(2, 1, "Later", 2, P_GLOBAL, -1);
    seed.Unbound();
    seed.Bound(2, 1, "Synth", 0, P_TRACK, 0);
    return seed;
}

// Why a change the host was handed has no slot there; empty if it has one.
std::string Outside(const hostsim::Song& song, const hostsim::CallRecord& call) {
    auto* machine = reinterpret_cast<hostsim::StandInMachine*>(call.args[0]);
    const CMachineInfo* info = nullptr;
    for (const hostsim::StandInMachine& m : song.machines)
        if (&m == machine) info = m.Info();
    if (!info) return "an unknown machine";
    const bool attribute = call.slot == kSetAttribute;
    const int group = attribute ? P_ATTRIBUTE : int(call.args[1]);
    const int index = int(call.args[attribute ? 1 : 3]);
    const int track = attribute ? 0 : int(call.args[2]);
    const int count = group == P_GLOBAL      ? info->numGlobalParameters
                      : group == P_TRACK     ? info->numTrackParameters
                      : group == P_ATTRIBUTE ? info->numAttributes
                                             : 0;
    if (index < 0 || index >= count) return "index " + std::to_string(index) + " of group " + std::to_string(group);
    if (group == P_TRACK && (track < 0 || track >= info->maxTracks)) return "track " + std::to_string(track);
    return "";
}

}  // namespace

TEST(RecordFuzz, MutatedRecordsNeverReachTheHostOutsideItsSlots) {
    const uint32_t seedValue = static_cast<uint32_t>(EnvInt("VEXOR_FUZZ_SEED", 42));
    const int seconds = std::max(EnvInt("VEXOR_FUZZ_SECONDS", kRecordSeconds), 1);
    const Seed seed = RecordSeed();
    Mutator mutator(seedValue);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int inputs = 0, dropped = 0, failures = 0;
    for (; inputs < kMaxRecordInputs && std::chrono::steady_clock::now() < end && failures < 3; ++inputs) {
        const Bytes data = mutator.Mutate(seed);
        std::unique_ptr<hostsim::Song> song = hostsim::DefaultSong(nullptr);
        song->log = nullptr;
        peertest::Instance vexor(*song, song->Find("Vexor"));
        std::vector<std::unique_ptr<CPeerCtrlX>> ctrls;
        hostsim::InputStream in(data);
        try {
            for (int i = 0; i < 8; ++i) {
                ctrls.push_back(vexor.NewController());
                dropped += !ctrls.back()->LoadAssignment(&in);
            }
        } catch (const PeerCtrlException&) {
        }
        auto sendAll = [&] {
            for (const auto& ctrl : ctrls) {
                ctrl->GetTargetText();
                ctrl->GetParameterInfo();
                ctrl->GetCombinedIndex();
                for (int track : {-1, 0, 3, 15, 16}) {
                    ctrl->SendChange(track, 1);
                    ctrl->SendChangeNextTick(track, 1);
                }
            }
        };
        sendAll();
        song->AddMachine("Later", *song->Find("Synth")->Info());
        sendAll();
        for (int slot : {kSetParameterNow, kQueueControlChange, kSetAttribute}) {
            for (const hostsim::CallRecord& call : vexor.host.CallsTo(slot)) {
                const std::string outside = Outside(*song, call);
                if (outside.empty()) continue;
                ADD_FAILURE() << "slot " << slot << " got " << outside << "; input " << Hex(data);
                ++failures;
                break;
            }
        }
    }
    printf("fuzz: %d record inputs, %d records dropped, seed %u\n", inputs, dropped, seedValue);
    EXPECT_GT(inputs, 0);
}
