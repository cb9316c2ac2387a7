// The benchmark's sections, each printing its own figures. They run one after
// another on the main thread, which is the host's window thread, in one song.
#pragma once

#include "bench/Harness.h"

#include <memory>
#include <vector>

namespace bench {

// Memory.cpp: 64 instances beside 64 bare interpreters, kept until the end.
void MeasureMemory(hostsim::Song& song, std::vector<_ts*>& bare, std::vector<std::unique_ptr<Instance>>& instances);
void CountTicks(std::vector<std::unique_ptr<Instance>>& instances);
void MeasureMachineEvents(hostsim::Song& song, std::vector<std::unique_ptr<Instance>>& instances);
// What the process keeps across watched reloads and machines made and ended,
// and what 200 machines alive at once with a thread each take.
void MeasureReloadGrowth(hostsim::Song& song);
void MeasureMachineCycles(hostsim::Song& song);
void MeasureMachinesWithThreads(hostsim::Song& song);
// 128 machines with a no-op OnTick: memory each, and a tick's cost per machine at 1, 16 and 128.
void MeasureScaling(hostsim::Song& song);

// Dispatch.cpp: the hot paths' ratios against the interpreter's own floor.
void MeasureEmptyTick(hostsim::Song& song);
void MeasureNoopTick(hostsim::Song& song);
void MeasureParameters(hostsim::Song& song);
void MeasureSendNow(hostsim::Song& song, const char* name, bool leanHost);
void MeasureWatchingCost(hostsim::Song& song);

// Console.cpp: console text from the audio thread to the window.
void MeasureConsoleFlood(hostsim::Song& song);
void MeasureConsoleQueuePeak(hostsim::Song& song);
void MeasureConsoleLongLine(hostsim::Song& song);

// Peers.cpp: the peer controllers' window work.
void MeasurePeerRenameStorm(hostsim::Song& song);
void MeasureHitTest(hostsim::Song& song);

// Stopping.cpp: how soon a running script is stopped.
void MeasureInterrupt(hostsim::Song& song);
void MeasureBudgetOverrun(hostsim::Song& song);
void MeasureMachineEnd(hostsim::Song& song);

// Latency.cpp: the audio thread's worst tick while others load, reload and end.
void MeasureTickLatency(hostsim::Song& song);

// Schedule.cpp: changes placed inside ticks, sent by Work.
void MeasureScheduledChanges(hostsim::Song& song);

// Threads.cpp: a script's own threads.
void MeasureTwoBusyThreads(hostsim::Song& song);

// Messages.cpp: a value from one machine's script to another's.
void MeasureMessages(hostsim::Song& song);

}  // namespace bench
