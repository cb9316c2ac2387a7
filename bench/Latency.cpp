// The audio thread's longest tick while the window thread makes, ends,
// saves and reloads machines beside it.
#include "bench/Sections.h"

#include "hostsim/Streams.h"
#include "runtime/Garvish.h"

#include <array>
#include <atomic>
#include <utility>

namespace bench {

namespace {

// Samples kept per phase; the ticks beyond are counted and their worst kept.
constexpr size_t kMaxSamples = 1u << 20;

// An instance with a no-op OnTick ticked back to back on an audio thread of
// its own; each tick's length is kept per phase of what the window thread
// does meanwhile, with the ticks whose handlers its machine skipped.
class Ticker {
public:
    enum Phase {
        kIdle,
        kCreating,
        kDestroying,
        kBareMaking,
        kBareEnding,
        kBusyThread,
        kSlowSave,
        kOwnSlowSave,
        kOwnThreadInPython,
        kOwnThreadInC,
        kOwnHandlerStartsThreads,
        kWatchedReload,
        kSlowModule,
        kThreadStart,
        kThreadStorm,
        kUnmeasured,
        kPhases
    };

    explicit Ticker(hostsim::Song& song) : instance_(song, "Bench ticker", kNoopTickScript) {
        worst_.fill(0);
        thread_ = CreateThread(nullptr, 0, &Ticker::Run, this, 0, nullptr);
    }
    ~Ticker() {
        running_ = false;
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
    }

    // The ticks that begin from a few milliseconds on count for `phase`.
    void Enter(Phase phase) {
        if (phase != kUnmeasured) samples_[phase].reserve(kMaxSamples);
        const unsigned skipped = vexor().SkippedTicks();
        skipped_[phase_.load()] += skipped - skippedAtEnter_;
        skippedAtEnter_ = skipped;
        phase_.store(phase);
        Sleep(5);
    }
    double WorstMs(Phase phase) const { return worst_[phase] * 1e3; }
    long Ticks(Phase phase) const { return ticks_[phase]; }
    unsigned Skipped(Phase phase) const { return skipped_[phase]; }
    const std::vector<float>& Samples(Phase phase) const { return samples_[phase]; }
    Vexor& vexor() { return instance_.vexor(); }

    // [window thread] Python code run in the ticking machine's interpreter,
    // its buzz functions acting on that machine.
    void RunInIts(const char* code) {
        Vexor& v = vexor();
        Tamsic::MachineLockHeld lock(v.Lock());
        Tamsic::CurrentInstance current(&v);
        InterpreterEntry entry(v.Interpreter());
        if (PyRun_SimpleString(code) != 0) Fail("the ticker's code raised");
    }

private:
    static DWORD WINAPI Run(void* self) {
        auto& t = *static_cast<Ticker*>(self);
        // As a host's audio thread runs. Wine here reports the priority but
        // leaves the thread's scheduling as it was (it may only raise a
        // thread's priority within the process's RLIMIT_NICE).
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
        while (t.running_) {
            const int phase = t.phase_.load();
            const double start = Seconds();
            t.instance_.Tick();
            const double took = Seconds() - start;
            t.worst_[phase] = std::max(t.worst_[phase], took);
            ++t.ticks_[phase];
            std::vector<float>& samples = t.samples_[phase];
            if (phase != kUnmeasured && samples.size() < samples.capacity())
                samples.push_back(static_cast<float>(took));
        }
        return 0;
    }

    Instance instance_;
    std::array<double, kPhases> worst_;  // written by the audio thread only
    std::array<long, kPhases> ticks_{};  // likewise
    // Likewise, each reserved by Enter before its phase begins.
    std::array<std::vector<float>, kPhases> samples_;
    std::array<unsigned, kPhases> skipped_{};  // the window thread's
    unsigned skippedAtEnter_ = 0;
    std::atomic<int> phase_{kUnmeasured};
    std::atomic<bool> running_{true};
    HANDLE thread_ = nullptr;
};

// The worst and the 99.9th percentile of one phase over blocks of `block`
// ticks, each the median over the phase's blocks, so that phases of many and
// of few ticks compare alike; in milliseconds.
struct BlockFigures {
    double worst;
    double p999;
};

BlockFigures OverBlocks(const std::vector<float>& samples, size_t block) {
    std::vector<double> worsts, p999s;
    std::vector<float> one;
    for (size_t at = 0; at + block <= samples.size(); at += block) {
        one.assign(samples.begin() + static_cast<long>(at), samples.begin() + static_cast<long>(at + block));
        const auto rank = one.begin() + static_cast<long>(block * 999 / 1000);
        std::nth_element(one.begin(), rank, one.end());
        p999s.push_back(*rank * 1e3);
        worsts.push_back(*std::max_element(rank, one.end()) * 1e3);
    }
    if (worsts.empty()) return {0, 0};
    return {Median(worsts), Median(p999s)};
}

const char kSmallScript[] =
    "import buzz\n"
    "ticks = 0\n"
    "def tick():\n"
    "    global ticks\n"
    "    ticks += 1\n"
    "buzz.SetEventTarget('OnTick', tick)\n"
    "print('small script loaded')\n";

const char kBusyThreadScript[] =
    "import threading\n"
    "def busy():\n"
    "    x = 0\n"
    "    while True:\n"
    "        x += 1\n"
    "threading.Thread(target=busy, daemon=True).start()\n";

const char kSlowModuleScript[] =
    "import time\n"
    "end = time.perf_counter() + 0.1\n"
    "while time.perf_counter() < end:\n"
    "    pass\n";

// 500 threads started at its first tick, each printing and calling into the
// host under the lock three times; "storm over" once all have ended.
const char kThreadStormScript[] =
    "import buzz, threading, time\n"
    "def run(i):\n"
    "    for _ in range(3):\n"
    "        buzz.write('thread %d\\n' % i)\n"
    "        buzz.SetPeerCtrlName(i % 256, 'thread %d' % i)\n"
    "        time.sleep(0.01)\n"
    "def storm():\n"
    "    threads = [threading.Thread(target=run, args=(i,)) for i in range(500)]\n"
    "    for t in threads: t.start()\n"
    "    for t in threads: t.join()\n"
    "    buzz.write('storm over\\n')\n"
    "def tick():\n"
    "    threading.Thread(target=storm).start()\n"
    "    buzz.SetEventTarget('OnTick', None)\n"
    "buzz.SetEventTarget('OnTick', tick)\n";

// An OnSave that computes for 200 ms.
const char kSlowSaveScript[] =
    "import buzz, time\n"
    "def save():\n"
    "    start = time.perf_counter()\n"
    "    while time.perf_counter() - start < 0.2:\n"
    "        pass\n"
    "    return 1\n"
    "buzz.SetEventTarget('OnSave', save)\n";

// The ticking machine's own thread, computing in Python until told to stop.
const char kOwnThreadInPython[] =
    "import threading\n"
    "_run = True\n"
    "def _spin():\n"
    "    x = 0\n"
    "    while _run:\n"
    "        x += 1\n"
    "_own = threading.Thread(target=_spin)\n"
    "_own.start()\n";
// The same thread hashing a mebibyte again and again: in C, which gives the
// GIL up while it hashes, and briefly in Python between hashes.
const char kOwnThreadInC[] =
    "import threading, hashlib\n"
    "_run = True\n"
    "_data = bytes(1 << 20)\n"
    "def _hash():\n"
    "    while _run:\n"
    "        hashlib.sha256(_data).digest()\n"
    "_own = threading.Thread(target=_hash)\n"
    "_own.start()\n";
const char kStopOwnThread[] = "_run = False\n_own.join()\n";
// The ticking machine's OnTick starting a thread every 2000th tick.
const char kHandlerStartsThreads[] =
    "import buzz, threading\n"
    "_n = 0\n"
    "def _starts():\n"
    "    global _n\n"
    "    _n += 1\n"
    "    if _n % 2000 == 0:\n"
    "        threading.Thread(target=lambda: None).start()\n"
    "buzz.SetEventTarget('OnTick', _starts)\n";
const char kNoopAgain[] = "buzz.SetEventTarget('OnTick', lambda: None)\n";

void Hold(double seconds) {
    const double end = Seconds() + seconds;
    while (Seconds() < end) {
        PumpMessages();
        Sleep(5);
    }
}

}  // namespace

void MeasureTickLatency(hostsim::Song& song) {
    Progress("audio thread latency");
    constexpr int kCreated = 16;
    Ticker ticker(song);
    Hold(0.1);
    ticker.Enter(Ticker::kIdle);
    Hold(1.0);

    std::vector<std::unique_ptr<Instance>> created;
    ticker.Enter(Ticker::kCreating);
    for (int i = 0; i < kCreated; ++i)
        created.push_back(std::make_unique<Instance>(song, "Bench created " + std::to_string(i + 1), kSmallScript));
    ticker.Enter(Ticker::kUnmeasured);
    PumpMessages();
    ticker.Enter(Ticker::kDestroying);
    created.clear();
    ticker.Enter(Ticker::kUnmeasured);
    PumpMessages();

    // The runtime's own share, for comparison: bare interpreters made and
    // ended with nothing of a machine in or around them.
    std::vector<_ts*> bare;
    ticker.Enter(Ticker::kBareMaking);
    for (int i = 0; i < kCreated; ++i) bare.push_back(Garvish::CreateLocalInterpreter());
    ticker.Enter(Ticker::kBareEnding);
    for (_ts* interpreter : bare) Garvish::DestroyLocalInterpreter(interpreter);
    ticker.Enter(Ticker::kUnmeasured);

    {
        Instance busy(song, "Bench busy thread", kBusyThreadScript);
        Hold(0.05);
        ticker.Enter(Ticker::kBusyThread);
        Hold(0.5);
        ticker.Enter(Ticker::kUnmeasured);
    }
    {
        Instance storm(song, "Bench thread storm", kThreadStormScript);
        // Another machine's handler starts the storm; its tick runs on this thread.
        ticker.Enter(Ticker::kThreadStart);
        storm.Tick();
        ticker.Enter(Ticker::kThreadStorm);
        // Read from its console: an entry into its interpreter would wait for
        // a GIL that 500 threads want.
        const double giveUp = Seconds() + 60;
        while (ConsoleOf(storm.vexor()).OutputText().find("storm over") == std::string::npos) {
            if (Seconds() > giveUp) Fail("the 500 threads did not end within 60 s");
            Hold(0.05);
        }
        ticker.Enter(Ticker::kUnmeasured);
    }
    // Another machine's OnSave computes for 200 ms on this thread, three times.
    {
        Instance saver(song, "Bench slow save", kSlowSaveScript);
        ticker.Enter(Ticker::kSlowSave);
        for (int i = 0; i < 3; ++i) {
            hostsim::OutputStream out;
            static_cast<CMachineInterface*>(&saver.vexor())->Save(&out);
        }
        ticker.Enter(Ticker::kUnmeasured);
    }
    // The ticking machine's own OnSave, likewise: its ticks skip meanwhile.
    {
        ticker.RunInIts(kSlowSaveScript);
        ticker.Enter(Ticker::kOwnSlowSave);
        for (int i = 0; i < 3; ++i) {
            hostsim::OutputStream out;
            static_cast<CMachineInterface*>(&ticker.vexor())->Save(&out);
        }
        ticker.Enter(Ticker::kUnmeasured);
    }
    // The ticking machine's own thread in Python, then in C.
    const std::pair<const char*, Ticker::Phase> ownThreads[] = {
        {kOwnThreadInPython, Ticker::kOwnThreadInPython},
        {kOwnThreadInC, Ticker::kOwnThreadInC},
    };
    for (const auto& [code, phase] : ownThreads) {
        ticker.RunInIts(code);
        Hold(0.05);
        ticker.Enter(phase);
        Hold(0.5);
        ticker.Enter(Ticker::kUnmeasured);
        ticker.RunInIts(kStopOwnThread);
    }
    ticker.RunInIts(kHandlerStartsThreads);
    ticker.Enter(Ticker::kOwnHandlerStartsThreads);
    Hold(0.5);
    ticker.Enter(Ticker::kUnmeasured);
    ticker.RunInIts(kNoopAgain);

    {
        ticker.Enter(Ticker::kSlowModule);
        auto slow = std::make_unique<Instance>(song, "Bench slow module", kSlowModuleScript);
        ticker.Enter(Ticker::kUnmeasured);
    }
    // The ticking machine's own script saved again and again while it is
    // watched: the watch thread builds each new script, the tick only swaps.
    {
        constexpr int kSaves = 16;
        const std::string noop = kNoopTickScript;
        const std::string path = WriteTempScript("bench_reloaded.py", noop);
        Vexor& vexor = ticker.vexor();
        if (!vexor.ImportScript(path)) Fail("the watched script did not load");
        vexor.Command(7);
        ticker.Enter(Ticker::kWatchedReload);
        for (int i = 1; i <= kSaves; ++i) {
            const std::string text = noop + "# save " + std::to_string(i) + "\n";
            WriteTempScript("bench_reloaded.py", text);
            const double giveUp = Seconds() + 3;
            for (bool reloaded = false; !reloaded && Seconds() < giveUp; Sleep(5)) {
                Tamsic::MachineLockHeld lock(vexor.Lock());
                reloaded = vexor.ScriptText() == text;
            }
        }
        ticker.Enter(Ticker::kUnmeasured);
        vexor.Command(7);
    }

    const std::pair<const char*, Ticker::Phase> phases[] = {
        {"tick_worst_while_creating", Ticker::kCreating},
        {"tick_worst_while_destroying", Ticker::kDestroying},
        {"tick_worst_with_busy_thread", Ticker::kBusyThread},
        {"tick_worst_beside_slow_save", Ticker::kSlowSave},
        {"tick_worst_during_own_slow_save", Ticker::kOwnSlowSave},
        {"tick_worst_own_thread_in_python", Ticker::kOwnThreadInPython},
        {"tick_worst_own_thread_in_c", Ticker::kOwnThreadInC},
        {"tick_worst_while_a_handler_starts_a_thread", Ticker::kOwnHandlerStartsThreads},
        {"tick_worst_during_watched_reload", Ticker::kWatchedReload},
        {"tick_worst_while_loading_slow_module", Ticker::kSlowModule},
        {"tick_worst_while_another_handler_starts_500_threads", Ticker::kThreadStart},
        {"tick_worst_beside_500_threads", Ticker::kThreadStorm},
        {"tick_worst_while_bare_interpreters_are_made", Ticker::kBareMaking},
        {"tick_worst_while_bare_interpreters_end", Ticker::kBareEnding},
    };
    // Every phase is compared over blocks of as many ticks as the shortest has.
    size_t block = ticker.Samples(Ticker::kIdle).size();
    for (const auto& [name, phase] : phases) block = std::min(block, ticker.Samples(phase).size());
    block = std::max<size_t>(block, 1000);
    const BlockFigures idle = OverBlocks(ticker.Samples(Ticker::kIdle), block);
    std::fprintf(stderr, "bench: latency blocks of %zu ticks; idle %ld ticks\n", block, ticker.Ticks(Ticker::kIdle));
    Figure("tick_block_ticks", "%.0f", static_cast<double>(block));
    Figure("tick_worst_idle_ms", "%.3f", ticker.WorstMs(Ticker::kIdle));
    Figure("tick_worst_idle_block_ms", "%.4f", idle.worst);
    Figure("tick_p999_idle_block_ms", "%.4f", idle.p999);
    for (const auto& [name, phase] : phases) {
        const BlockFigures figures = OverBlocks(ticker.Samples(phase), block);
        std::fprintf(stderr, "bench: %s: %ld ticks, %u skipped\n", name, ticker.Ticks(phase), ticker.Skipped(phase));
        const std::string base(name);
        Figure((base + "_ms").c_str(), "%.3f", ticker.WorstMs(phase));
        Figure((base + "_block_ms").c_str(), "%.4f", figures.worst);
        Figure((base + "_ratio").c_str(), "%.2f", figures.worst / idle.worst);
        Figure((base + "_p999_ratio").c_str(), "%.2f", figures.p999 / idle.p999);
        if (ticker.Skipped(phase)) Figure((base + "_skipped").c_str(), "%.0f", ticker.Skipped(phase));
    }
}

}  // namespace bench
