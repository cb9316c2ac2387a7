// Threads against one another: an audio thread ticks four scripted instances
// while the UI thread saves them, reloads their scripts, queues console lines
// (run by each instance's console thread) and creates and destroys further
// instances. Every printed line must reach its own instance's console exactly
// once and in order, and nothing may hang; only a reload may cut the typed
// line that runs in the script it replaces.
#include "runtime/Guards.h"
#include "tests/ScriptTestSupport.h"
#include "tests/WinThread.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>

namespace {

constexpr int kTicked = 4;
constexpr auto kRunTime = std::chrono::seconds(6);
// A hang anywhere ends the process with a message instead of stalling the suite.
constexpr DWORD kWatchdogMs = 45000;

// Tick and work lines carry the instance, the script generation and a count
// that the state carries over reloads: "t 2 5 117".
std::string TickedScript(int id, int generation) {
    std::ostringstream s;
    s << "import buzz\n"
         "ID = "
      << id
      << "\n"
         "GEN = "
      << generation
      << "\n"
         "counts = {'t': 0, 'w': 0}\n"
         "def emit(kind):\n"
         "    print(kind, ID, GEN, counts[kind])\n"
         "    counts[kind] += 1\n"
         "def on_load(saved):\n"
         "    counts.update(saved)\n"
         "buzz.SetEventTarget('OnTick', lambda: emit('t'))\n"
         "buzz.SetEventTarget('OnWork', lambda: emit('w'))\n"
         "buzz.SetEventTarget('OnSave', lambda: counts)\n"
         "buzz.SetEventTarget('OnLoad', on_load)\n";
    return s.str();
}

std::string SpareScript(int id) {
    std::ostringstream s;
    s << "import buzz\n"
         "n = 0\n"
         "def tick():\n"
         "    global n\n"
         "    print('x', "
      << id
      << ", n)\n"
         "    n += 1\n"
         "buzz.SetEventTarget('OnTick', tick)\n";
    return s.str();
}

// The console of one ticked instance as the UI thread drains it: lines split
// out of the queued texts, each source's numbers checked to run on by one.
class ConsoleCheck {
public:
    explicit ConsoleCheck(int id) : id_(id) {}

    void Drain(Tamsic::Vexor* machine) {
        carry_ += ScriptedMachine::Console(machine);
        for (size_t end; (end = carry_.find('\n')) != std::string::npos; carry_.erase(0, end + 1))
            Line(carry_.substr(0, end));
    }

    int Count(char kind) const { return next_[Source(kind)]; }
    int TypedArrived() const { return typedArrived_; }
    const std::string& Rest() const { return carry_; }

    std::vector<std::string> faults;

private:
    static int Source(char kind) { return kind == 't' ? 0 : kind == 'w' ? 1 : 2; }

    void Line(const std::string& line) {
        if (line.rfind("Vexor: ticks were skipped", 0) == 0) return;
        std::istringstream in(line);
        std::string kind;
        std::vector<int> numbers;
        in >> kind;
        for (int n; in >> n;) numbers.push_back(n);
        const bool scripted = (kind == "t" || kind == "w") && numbers.size() == 3;
        const bool typed = kind == "c" && numbers.size() == 2;
        if ((!scripted && !typed) || !in.eof() || numbers[0] != id_) return Fault("foreign line \"" + line + "\"");
        const int source = Source(kind[0]);
        if (scripted) {
            if (numbers[1] < generation_) return Fault("older generation in \"" + line + "\"");
            generation_ = numbers[1];
        }
        typedArrived_ += typed;
        // A typed line that never printed leaves a gap.
        if (!(typed && numbers.back() > next_[source]) && numbers.back() != next_[source])
            Fault("expected number " + std::to_string(next_[source]) + ", got \"" + line + "\"");
        // One report per gap or repeat: counting goes on from what arrived.
        next_[source] = numbers.back() + 1;
    }

    void Fault(const std::string& text) {
        if (faults.size() < 10) faults.push_back("instance " + std::to_string(id_) + ": " + text);
    }

    int id_;
    int generation_ = 0;
    int next_[3] = {};
    int typedArrived_ = 0;
    std::string carry_;
};

// The console copy on standard output runs to hundreds of thousands of writes
// here; it goes to the null device while the threads run.
class QuietStdout {
public:
    QuietStdout() {
        fflush(stdout);
        saved_ = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~QuietStdout() {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_;
};

}  // namespace

using Stress = ScriptedMachine;

TEST_F(Stress, AudioAndUiThreadsLoseNoLineAndNeverHang) {
    std::atomic<const char*> phase{"start"};
    HANDLE finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WinThread watchdog([&] {
        if (WaitForSingleObject(finished, kWatchdogMs) == WAIT_OBJECT_0) return;
        fprintf(stderr, "stress: no progress within %lu ms (UI thread at: %s)\n",
                static_cast<unsigned long>(kWatchdogMs), phase.load());
        fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 3);
    });

    std::vector<Tamsic::Vexor*> ticked;
    std::vector<ConsoleCheck> consoles;
    std::vector<int> generation(kTicked, 0);
    for (int i = 0; i < kTicked; ++i) {
        Tamsic::Vexor* machine = Create(nullptr, ("Ticked" + std::to_string(i)).c_str());
        machine->SetScriptText(TickedScript(i, 0));
        Tick(machine);
        Tick(machine);
        ticked.push_back(machine);
        consoles.emplace_back(i);
    }

    std::atomic<bool> stop{false};
    std::vector<int> ticks(kTicked, 0), works(kTicked, 0);
    HANDLE audioDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<int> typed(kTicked, 0);
    std::vector<std::string> faults;
    std::vector<int> reloadsOf(kTicked, 0);
    int rounds = 0, reloads = 0, saves = 0, spares = 0;
    {
        QuietStdout quiet;
        WinThread audio([&] {
            float samples[512] = {};
            while (!stop.load()) {
                // Ticks and blocks that a save or a load on the UI thread
                // made skip their handlers print nothing.
                for (int i = 0; i < kTicked; ++i) {
                    const unsigned skippedTicks = ticked[i]->SkippedTicks(), skippedWork = ticked[i]->SkippedWork();
                    ticked[i]->Tick();
                    ticks[i] += ticked[i]->SkippedTicks() == skippedTicks;
                    ticked[i]->Work(samples, 256, 1);
                    works[i] += ticked[i]->SkippedWork() == skippedWork;
                }
                // A real audio thread waits between blocks; without a pause
                // the lock, which is not fair, could starve the UI thread.
                Sleep(1);
            }
            SetEvent(audioDone);
        });

        const auto end = std::chrono::steady_clock::now() + kRunTime;
        for (; std::chrono::steady_clock::now() < end; ++rounds) {
            const int i = rounds % kTicked;
            phase = "console lines";
            for (int k = 0; k < kTicked; ++k) {
                // One write: a print's pieces could take turns with the ticks'.
                const std::string line =
                    "import sys; sys.stdout.write('c " + std::to_string(k) + " " + std::to_string(typed[k]++) + "\\n')";
                ticked[k]->Console().QueueInput(line.c_str());
            }
            phase = "save";
            if (hostsim::IntAt(Save(ticked[i]), 0) != 258) faults.push_back("save without version 258");
            ++saves;
            if (rounds % 5 == 0) {
                phase = "reload";
                // Under the machine's lock no tick comes between the state
                // captured by Save and its delivery to the new script's OnLoad.
                Tamsic::MachineLockHeld lock(ticked[i]->Lock());
                Save(ticked[i]);
                ticked[i]->SetScriptText(TickedScript(i, ++generation[i]));
                if (!ticked[i]->LoadScript()) faults.push_back("reload failed");
                ++reloads;
                ++reloadsOf[i];
            }
            phase = "spare instance";
            const int spare = spares++;
            Tamsic::Vexor* machine = Create(nullptr, ("Spare" + std::to_string(spare % 3)).c_str());
            machine->SetScriptText(SpareScript(spare));
            // Its script loads after the second tick, on this thread; the next two call OnTick.
            for (int t = 0; t < 4; ++t) Tick(machine);
            const std::string expected = "x " + std::to_string(spare) + " 0\nx " + std::to_string(spare) + " 1\n";
            const std::string printed = Console(machine);
            if (printed != expected && faults.size() < 10)
                faults.push_back("spare " + std::to_string(spare) + " printed \"" + printed + "\"");
            Save(machine);
            Destroy(machine);
            // Destruction re-arms the run-scripts question; it is not this test's business.
            Tamsic::g_askBeforeRunning = false;
            Tamsic::g_scriptsAllowed = true;
            phase = "drain";
            for (int k = 0; k < kTicked; ++k) consoles[k].Drain(ticked[k]);
        }

        phase = "stopping the audio thread";
        stop = true;
        if (WaitForSingleObject(audioDone, kWatchdogMs / 2) != WAIT_OBJECT_0) {
            fprintf(stderr, "stress: the audio thread does not stop\n");
            fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 3);
        }
    }
    phase = "final tick";
    for (int i = 0; i < kTicked; ++i) {
        ticked[i]->Tick();
        SettleConsole(ticked[i]);  // the console lines still queued
        consoles[i].Drain(ticked[i]);
    }
    SetEvent(finished);
    watchdog.join();
    CloseHandle(finished);
    CloseHandle(audioDone);

    printf("stress: %d rounds, %d saves, %d reloads, %d spare instances; ticks per instance:", rounds, saves, reloads,
           spares);
    for (int n : ticks) printf(" %d", n);
    printf("\n");

    for (const std::string& fault : faults) ADD_FAILURE() << fault;
    for (int i = 0; i < kTicked; ++i) {
        SCOPED_TRACE("instance " + std::to_string(i));
        for (const std::string& fault : consoles[i].faults) ADD_FAILURE() << fault;
        EXPECT_EQ(consoles[i].Rest(), "");
        // The audio thread's ticks and the final one; the load tick calls no handler.
        EXPECT_EQ(consoles[i].Count('t'), ticks[i] + 1);
        EXPECT_EQ(consoles[i].Count('w'), works[i]);
        EXPECT_LE(consoles[i].TypedArrived(), typed[i]);
        EXPECT_LE(typed[i] - consoles[i].TypedArrived(), reloadsOf[i]);
    }
    EXPECT_GT(reloads, 0);
}
