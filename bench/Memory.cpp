// The memory section: 64 instances against 64 bare interpreters, then what
// the host's machine events cost with every one of their controllers bound.
// Both kinds stay alive until the end of the run. Beside it, what watched
// reloads and machines made and ended leave behind, and what 200 machines
// with a thread each take.
#include "bench/Sections.h"

#include "runtime/Garvish.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace bench {

namespace {

// The process's address space and resident memory, in bytes, and the
// resident pages not backed by a file: the heap, the interpreter's arenas and
// every other private allocation of the process.
struct Footprint {
    double space;
    double resident;
    double privateResident;
};

Footprint ProcessFootprint() {
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) Fail("cannot read /proc/self/statm");
    long size = 0, resident = 0, shared = 0;
    const int read = std::fscanf(statm, "%ld %ld %ld", &size, &resident, &shared);
    std::fclose(statm);
    if (read != 3) Fail("unexpected /proc/self/statm");
    const auto page = static_cast<double>(sysconf(_SC_PAGESIZE));
    return {static_cast<double>(size) * page, static_cast<double>(resident) * page,
            static_cast<double>(resident - shared) * page};
}

// What `rounds` calls of `round` grow the process by, per 1000 rounds, in KiB:
// the larger of its address space and its resident memory, both shown as
// progress. A few rounds first, so that what the first ones load once does
// not count.
template <class Round>
double GrowthPer1000(const char* what, int rounds, Round round) {
    for (int i = 0; i < 20; ++i) round(i);
    const Footprint before = ProcessFootprint();
    for (int i = 0; i < rounds; ++i) {
        round(i);
        if (i % 64 == 0) PumpMessages();
    }
    PumpMessages();
    const Footprint after = ProcessFootprint();
    const double space = (after.space - before.space) / 1024 * 1000 / rounds;
    const double resident = (after.resident - before.resident) / 1024 * 1000 / rounds;
    std::fprintf(stderr, "bench: %d %s grew the address space by %.0f KiB and resident memory by %.0f KiB per 1000\n",
                 rounds, what, space, resident);
    return std::max(space, resident);
}

// A bare interpreter holding one module made from empty source.
_ts* BareInterpreter(int number) {
    _ts* interpreter = Garvish::CreateLocalInterpreter();
    if (!interpreter) Fail("no bare interpreter");
    InterpreterEntry entry(interpreter);
    const std::string name = "bare" + std::to_string(number);
    PyRef code(Py_CompileString("", (name + ".py").c_str(), Py_file_input));
    PyRef module(code ? PyImport_ExecCodeModule(name.c_str(), code.get()) : nullptr);
    if (!module) {
        PyErr_Print();
        Fail("no empty module in a bare interpreter");
    }
    return interpreter;
}

constexpr int kInstances = 64;

const char kCountingScript[] =
    "import buzz\n"
    "count = 0\n"
    "def tick():\n"
    "    global count\n"
    "    count += 1\n"
    "buzz.SetEventTarget('OnTick', tick)\n";

std::string InstanceName(int i) { return "Vexor " + std::to_string(i + 1); }

// Growth per instance from the first to the last of kInstances, so that what
// the first one of each kind loads once does not count.
template <class Make>
double GrowthPerInstance(Make make) {
    make(0);
    const double before = ProcessFootprint().privateResident;
    for (int i = 1; i < kInstances; ++i) make(i);
    return (ProcessFootprint().privateResident - before) / (kInstances - 1);
}

}  // namespace

void MeasureMemory(hostsim::Song& song, std::vector<_ts*>& bare, std::vector<std::unique_ptr<Instance>>& instances) {
    Progress("memory of bare interpreters");
    const double barePer = GrowthPerInstance([&](int i) { bare.push_back(BareInterpreter(i)); });
    Progress("memory of instances");
    // The host's records of the machines are no part of an instance.
    for (int i = 0; i < kInstances; ++i) SongEntry(song, InstanceName(i));
    // Each instance is also timed from its creation until its script has loaded.
    std::vector<double> makeTimes;
    const double instancePer = GrowthPerInstance([&](int i) {
        const double start = Seconds();
        instances.push_back(std::make_unique<Instance>(song, InstanceName(i), kCountingScript));
        makeTimes.push_back(Seconds() - start);
    });
    std::fprintf(stderr, "bench: per bare interpreter %.0f KiB, per instance %.0f KiB\n", barePer / 1024,
                 instancePer / 1024);
    const auto [fastest, slowest] = std::minmax_element(makeTimes.begin(), makeTimes.end());
    std::fprintf(stderr, "bench: making an instance took %.2f to %.2f ms\n", *fastest * 1e3, *slowest * 1e3);
    Figure("instance_make_ms", "%.2f", Median(makeTimes) * 1e3);
    Figure("bare_interpreter_kib", "%.0f", barePer / 1024);
    Figure("instance_kib", "%.0f", instancePer / 1024);
    Figure("instance_memory_ratio", "%.3f", instancePer / barePer);
}

void MeasureScaling(hostsim::Song& song) {
    Progress("no-op ticks of 1, 16 and 128 machines");
    constexpr int kMachines = 128;
    std::vector<std::unique_ptr<Instance>> machines;
    for (int i = 0; i < kMachines; ++i) SongEntry(song, "Scaled " + std::to_string(i + 1));
    machines.push_back(std::make_unique<Instance>(song, "Scaled 1", kNoopTickScript));
    const double before = ProcessFootprint().privateResident;
    for (int i = 1; i < kMachines; ++i)
        machines.push_back(std::make_unique<Instance>(song, "Scaled " + std::to_string(i + 1), kNoopTickScript));
    Figure("instance_kib_at_128_machines", "%.0f",
           (ProcessFootprint().privateResident - before) / (kMachines - 1) / 1024);
    // One round ticks the first n machines in turn on this thread, as a host's
    // audio thread does; the figure is the best round's time per machine.
    std::vector<double> perMachine;
    for (const int n : {1, 16, kMachines}) {
        auto round = [&] {
            for (int i = 0; i < n; ++i) machines[i]->Tick();
        };
        const long iterations = Calibrate(round);
        double best = 1e30;
        for (int r = 0; r < 21; ++r) best = std::min(best, PerCall(iterations, round));
        perMachine.push_back(best / n * 1e9);
    }
    std::fprintf(stderr, "bench: tick_noop_ns_at_1_16_128_machines: %.0f %.0f %.0f\n", perMachine[0], perMachine[1],
                 perMachine[2]);
    Figure("tick_noop_ns_at_1_machine", "%.0f", perMachine[0]);
    Figure("tick_noop_ns_at_16_machines", "%.0f", perMachine[1]);
    Figure("tick_noop_ns_at_128_machines", "%.0f", perMachine[2]);
    Figure("tick_noop_128_machines_ratio", "%.3f", perMachine[2] / perMachine[0]);
}

void CountTicks(std::vector<std::unique_ptr<Instance>>& instances) {
    // The ticks after the one that loaded them: the only ones their handlers heard.
    constexpr int kMoreTicks = 3;
    for (int k = 0; k < kMoreTicks; ++k)
        for (auto& instance : instances) instance->Tick();
    int ticked = 0;
    for (auto& instance : instances)
        if (instance->IntGlobal("count") == kMoreTicks) ++ticked;
    Figure("instances_ticked", "%.0f", ticked);
}

void MeasureMachineEvents(hostsim::Song& song, std::vector<std::unique_ptr<Instance>>& instances) {
    Progress("machine events");
    CMachine* synth = song.Find("Synth")->handle();
    for (auto& instance : instances)
        for (int i = 0; i < Tamsic::MAX_PEERCTRLS; ++i)
            instance->vexor().Peer(i)->SetTarget(synth, P_GLOBAL, i % 3, -1);
    const size_t controllers = CPeerCtrl::Registry().size();
    auto boundCount = [&] {
        size_t n = 0;
        for (CPeerCtrl* ctrl : CPeerCtrl::Registry()) n += ctrl->GetTargetMachine() == synth;
        return n;
    };
    if (boundCount() != controllers) Fail("controllers not bound");
    std::vector<double> forget, restore;
    for (int r = 0; r < 21; ++r) {
        double start = Seconds();
        CPeerCtrl::ForgetMachine(nullptr, synth);
        forget.push_back(Seconds() - start);
        if (boundCount() != 0) Fail("ForgetMachine left controllers bound");
        start = Seconds();
        CPeerCtrl::RestoreMachine(nullptr, synth);
        restore.push_back(Seconds() - start);
        if (boundCount() != controllers) Fail("RestoreMachine did not bring every binding back");
    }
    std::fprintf(stderr, "bench: %zu controllers in the registry\n", controllers);
    Figure("machine_event_forget_us", "%.0f", Median(forget) * 1e6);
    Figure("machine_event_restore_us", "%.0f", Median(restore) * 1e6);
    for (auto& instance : instances) instance->ForgetHostRecords();
}

void MeasureReloadGrowth(hostsim::Song& song) {
    Progress("memory across watched reloads");
    const std::string path = WriteTempScript("bench_reloaded.py", kCountingScript);
    Instance instance(song, "Bench reloaded", "");
    if (!instance.vexor().ImportScript(path)) Fail("the reloaded script did not load");
    instance.vexor().Command(7);  // watch the file: what the watch thread calls on a change
    if (instance.vexor().WatchedPath().empty()) Fail("the reloaded script is not watched");
    constexpr int kReloads = 2000;
    const double growth = GrowthPer1000("watched reloads", kReloads, [&](int) {
        instance.vexor().ReloadWatchedImport();
        instance.Tick();
    });
    if (instance.IntGlobal("count") != 1) Fail("the reloaded script does not tick");
    instance.vexor().Command(7);
    Figure("reload_growth_kib_per_1000", "%.0f", growth);
}

void MeasureMachineCycles(hostsim::Song& song) {
    Progress("memory across machines made and ended");
    constexpr int kMachines = 1000;
    const double growth = GrowthPer1000("machines made and ended", kMachines, [&](int) {
        Instance instance(song, "Bench cycled", kCountingScript);
        instance.Tick();
    });
    Figure("machine_cycle_growth_kib_per_1000", "%.0f", growth);
}

void MeasureMachinesWithThreads(hostsim::Song& song) {
    Progress("memory of machines that each run a thread");
    static const char kThreadScript[] =
        "import buzz, threading\n"
        "stop = threading.Event()\n"
        "worker = threading.Thread(target=stop.wait, daemon=True)\n"
        "worker.start()\n";
    constexpr int kMachines = 200;
    for (int i = 0; i < kMachines; ++i) SongEntry(song, "Bench threaded " + std::to_string(i + 1));
    std::vector<std::unique_ptr<Instance>> machines;
    const Footprint before = ProcessFootprint();
    for (int i = 0; i < kMachines; ++i)
        machines.push_back(std::make_unique<Instance>(song, "Bench threaded " + std::to_string(i + 1), kThreadScript));
    PumpMessages();
    const Footprint after = ProcessFootprint();
    std::fprintf(stderr, "bench: %d machines with a thread each took %.0f KiB of address space\n", kMachines,
                 (after.space - before.space) / 1024);
    Figure("resident_kib_200_machines_with_threads", "%.0f", (after.resident - before.resident) / 1024);
    int running = 0;
    for (auto& machine : machines) {
        InterpreterEntry entry(machine->vexor().Interpreter());
        PyRef worker(machine->Global("worker"));
        PyRef alive(PyObject_CallMethod(worker.get(), "is_alive", nullptr));
        running += alive.get() == Py_True;
        PyRef stop(machine->Global("stop"));
        PyRef set(PyObject_CallMethod(stop.get(), "set", nullptr));
    }
    if (running != kMachines) Fail("not every machine's thread was running");
}

}  // namespace bench
