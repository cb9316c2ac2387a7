// Speed and memory figures of the machine's hot paths, each measured in this
// process against the bare interpreter work that the path cannot avoid.
// Prints one "name: value" line per figure on standard output and short
// progress lines on standard error. What the measured scripts print (the
// machine copies all console text to standard output) goes to the file that
// VEXOR_BENCH_CONSOLE names, or nowhere.
#include "bench/Sections.h"

#include "runtime/Garvish.h"

#include <cstring>
#include <functional>
#include <utility>

using namespace bench;

// [main thread] Runs every measurement in one process, or those whose
// names contain one of the arguments (`bin/bench latency noop`).
int main(int argc, char** argv) {
    RedirectOutput();
    std::unique_ptr<hostsim::Song> song = StartHost();

    std::vector<_ts*> bare;
    std::vector<std::unique_ptr<Instance>> instances;
    hostsim::Song& s = *song;
    const std::pair<const char*, std::function<void()>> sections[] = {
        {"memory",
         [&] {
             MeasureMemory(s, bare, instances);
             CountTicks(instances);
             MeasureMachineEvents(s, instances);
         }},
        {"reload_growth", [&] { MeasureReloadGrowth(s); }},
        {"machine_cycle", [&] { MeasureMachineCycles(s); }},
        {"machines_with_threads", [&] { MeasureMachinesWithThreads(s); }},
        {"tick_empty", [&] { MeasureEmptyTick(s); }},
        {"tick_scaling", [&] { MeasureScaling(s); }},
        {"tick_noop", [&] { MeasureNoopTick(s); }},
        {"parameter", [&] { MeasureParameters(s); }},
        {"send_now", [&] { MeasureSendNow(s, "send_now_ratio", false); }},
        {"send_now_lean_host", [&] { MeasureSendNow(s, "send_now_lean_host_ratio", true); }},
        {"console_flood", [&] { MeasureConsoleFlood(s); }},
        {"console_queue", [&] { MeasureConsoleQueuePeak(s); }},
        {"console_long_line", [&] { MeasureConsoleLongLine(s); }},
        {"peer_rename", [&] { MeasurePeerRenameStorm(s); }},
        {"hit_test", [&] { MeasureHitTest(s); }},
        {"interrupt", [&] { MeasureInterrupt(s); }},
        {"budget_overrun", [&] { MeasureBudgetOverrun(s); }},
        {"machine_end", [&] { MeasureMachineEnd(s); }},
        {"watching", [&] { MeasureWatchingCost(s); }},
        {"latency", [&] { MeasureTickLatency(s); }},
        {"two_busy_threads", [&] { MeasureTwoBusyThreads(s); }},
        {"message", [&] { MeasureMessages(s); }},
        {"scheduled", [&] { MeasureScheduledChanges(s); }},
    };
    for (const auto& [name, run] : sections) {
        bool chosen = argc < 2;
        for (int a = 1; a < argc && !chosen; ++a) chosen = std::strstr(name, argv[a]) != nullptr;
        if (chosen) run();
    }

    Progress("tearing down");
    instances.clear();
    for (_ts* interpreter : bare) Garvish::DestroyLocalInterpreter(interpreter);
    CloseFigures();
    return 0;
}
