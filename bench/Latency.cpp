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

// An instance with a no-op OnTick ticked back to back on an audio thread of
// its own; the longest single Tick is kept per phase of what the window
// thread does meanwhile.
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
        phase_.store(phase);
        Sleep(5);
    }
    double WorstMs(Phase phase) const { return worst_[phase] * 1e3; }
    long OverOneMs(Phase phase) const { return overOneMs_[phase]; }
    long Ticks(Phase phase) const { return ticks_[phase]; }
    Vexor& vexor() { return instance_.vexor(); }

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
            if (took > 1e-3) ++t.overOneMs_[phase];
        }
        return 0;
    }

    Instance instance_;
    std::array<double, kPhases> worst_;      // written by the audio thread only
    std::array<long, kPhases> ticks_{};      // likewise
    std::array<long, kPhases> overOneMs_{};  // ticks longer than 1 ms, likewise
    std::atomic<int> phase_{kUnmeasured};
    std::atomic<bool> running_{true};
    HANDLE thread_ = nullptr;
};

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

const char kSlowSaveScript[] =
    "import buzz, time\n"
    "def save():\n"
    "    start = time.perf_counter()\n"
    "    while time.perf_counter() - start < 0.05:\n"
    "        pass\n"
    "    return 1\n"
    "buzz.SetEventTarget('OnSave', save)\n";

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
    // The worst of more ticks is higher by chance alone: the idle window is
    // as long as the longest loaded one (16 watched saves, about 2 s).
    ticker.Enter(Ticker::kIdle);
    Hold(2.0);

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
        // Its handler starts the storm under the lock: Thread.start waits
        // for the new thread, then for the GIL that thread holds while it
        // starts the 500. That tick is a figure of its own; the storm's
        // ticks are those that begin once it has returned.
        ticker.Enter(Ticker::kThreadStart);
        storm.Tick();
        ticker.Enter(Ticker::kThreadStorm);
        // Read from its console: an entry into its interpreter would hold the
        // lock while it waits for a GIL that 500 threads want.
        const double giveUp = Seconds() + 60;
        while (ConsoleOf(storm.vexor()).OutputText().find("storm over") == std::string::npos) {
            if (Seconds() > giveUp) Fail("the 500 threads did not end within 60 s");
            Hold(0.05);
        }
        ticker.Enter(Ticker::kUnmeasured);
    }
    {
        Instance saver(song, "Bench slow save", kSlowSaveScript);
        hostsim::OutputStream out;
        ticker.Enter(Ticker::kSlowSave);
        static_cast<CMachineInterface*>(&saver.vexor())->Save(&out);
        ticker.Enter(Ticker::kUnmeasured);
    }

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

    const double idle = ticker.WorstMs(Ticker::kIdle);
    std::fprintf(stderr, "bench: tick_worst_idle: %ld ticks\n", ticker.Ticks(Ticker::kIdle));
    Figure("tick_worst_idle_ms", "%.3f", idle);
    const std::pair<const char*, Ticker::Phase> loaded[] = {
        {"tick_worst_while_creating", Ticker::kCreating},
        {"tick_worst_while_destroying", Ticker::kDestroying},
        {"tick_worst_with_busy_thread", Ticker::kBusyThread},
        {"tick_worst_during_watched_reload", Ticker::kWatchedReload},
        {"tick_worst_while_loading_slow_module", Ticker::kSlowModule},
        {"tick_worst_beside_500_threads", Ticker::kThreadStorm},
        {"tick_worst_while_a_handler_starts_a_thread", Ticker::kThreadStart},
    };
    for (const auto& [name, phase] : loaded) {
        std::fprintf(stderr, "bench: %s: %ld ticks, %ld over 1 ms\n", name, ticker.Ticks(phase),
                     ticker.OverOneMs(phase));
        Figure((std::string(name) + "_ms").c_str(), "%.3f", ticker.WorstMs(phase));
        Figure((std::string(name) + "_ratio").c_str(), "%.1f", ticker.WorstMs(phase) / idle);
    }
    const std::pair<const char*, Ticker::Phase> bareOnes[] = {
        {"tick_worst_while_bare_interpreters_are_made", Ticker::kBareMaking},
        {"tick_worst_while_bare_interpreters_end", Ticker::kBareEnding},
    };
    for (const auto& [name, phase] : bareOnes) {
        std::fprintf(stderr, "bench: %s: %ld ticks, %ld over 1 ms\n", name, ticker.Ticks(phase),
                     ticker.OverOneMs(phase));
        Figure((std::string(name) + "_ms").c_str(), "%.3f", ticker.WorstMs(phase));
    }
    Figure("tick_worst_during_slow_save_ms", "%.1f", ticker.WorstMs(Ticker::kSlowSave));
}

}  // namespace bench
