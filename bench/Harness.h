// What every section of the benchmark shares: the figures' output, timing and
// side-by-side comparison, and a machine instance in the stand-in host's song.
#pragma once

#include "hostsim/StandInHost.h"
#include "machine/Vexor.h"
#include "runtime/Guards.h"
#include "ui/MachineWindows.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace bench {

using Tamsic::InterpreterEntry;
using Tamsic::PyRef;
using Tamsic::Vexor;

// ---- Output ----------------------------------------------------------------

// [main thread] Keeps the real standard output for the figures and sends the
// machine's console copies to the file VEXOR_BENCH_CONSOLE names, or nowhere.
void RedirectOutput();
// [main thread] Writes out the last figures.
void CloseFigures();

void Figure(const char* name, const char* format, double value);
void Progress(const char* text);
[[noreturn]] void Fail(const std::string& what);

// ---- Timing ----------------------------------------------------------------

double Seconds();

constexpr double kBatchSeconds = 0.005;
constexpr int kRepeats = 101;

// Seconds per call of `body` over `iterations` calls.
template <class Body>
double PerCall(long iterations, Body& body) {
    const double start = Seconds();
    for (long i = 0; i < iterations; ++i) body();
    return (Seconds() - start) / static_cast<double>(iterations);
}

// Enough iterations for one batch of about kBatchSeconds.
template <class Body>
long Calibrate(Body& body) {
    long iterations = 100;
    for (;;) {
        const double elapsed = PerCall(iterations, body) * static_cast<double>(iterations);
        if (elapsed > kBatchSeconds / 4 || iterations > (1L << 28)) {
            const double perCall = elapsed / static_cast<double>(iterations);
            return std::max(100L, static_cast<long>(kBatchSeconds / perCall));
        }
        iterations *= 4;
    }
}

double Median(std::vector<double> values);

struct Comparison {
    double measured;  // seconds per call, best batch
    double baseline;
    double ratio;  // median over batches taken side by side
};

// Batches of the two bodies taken in turn, so that drift of the machine's
// speed touches both alike; `reset` runs untimed before each batch.
template <class Measured, class Baseline, class Reset>
Comparison Compare(Measured measured, Baseline baseline, Reset reset) {
    const long measuredIterations = Calibrate(measured);
    const long baselineIterations = Calibrate(baseline);
    Comparison c{1e30, 1e30, 0};
    std::vector<double> ratios;
    for (int r = 0; r < kRepeats; ++r) {
        reset();
        const double m = PerCall(measuredIterations, measured);
        reset();
        const double b = PerCall(baselineIterations, baseline);
        ratios.push_back(m / b);
        c.measured = std::min(c.measured, m);
        c.baseline = std::min(c.baseline, b);
    }
    c.ratio = Median(ratios);
    return c;
}

template <class Measured, class Baseline>
Comparison Compare(Measured measured, Baseline baseline) {
    return Compare(measured, baseline, [] {});
}

// The ratio as the figure `name`, the best batches per call as progress.
void Report(const char* name, const Comparison& c, double perCall = 1);

// ---- Windows and files -------------------------------------------------------

// Handles every message waiting for this thread.
void PumpMessages();

// A file in the temporary folder with these contents; its path.
std::string WriteTempScript(const char* name, const std::string& script);

// ---- Instances -------------------------------------------------------------

// [main thread] Attaches the machine's library as a host loads it; the song
// that every section plays in, without the host's log.
std::unique_ptr<hostsim::Song> StartHost();

// A script whose OnTick is `def f(): pass`.
inline constexpr char kNoopTickScript[] =
    "import buzz\n"
    "def f(): pass\n"
    "buzz.SetEventTarget('OnTick', f)\n";

// The song entry of a machine named `name`, made when the song has none.
hostsim::StandInMachine* SongEntry(hostsim::Song& song, const std::string& name);

// A machine instance in the song, driven the way the host drives it.
class Instance {
public:
    // With `leanHost`, the host's immediate change only stores the value.
    Instance(hostsim::Song& song, const std::string& name, const std::string& script, bool leanHost = false);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    Vexor& vexor() { return *vexor_; }
    hostsim::StandInHost& host() { return *host_; }
    // Through the machine interface's table, as the host calls it.
    void Tick() { static_cast<CMachineInterface*>(vexor_.get())->Tick(); }
    void Work(int count) { static_cast<CMachineInterface*>(vexor_.get())->Work(nullptr, count, WM_NOIO); }

    // The host's own bookkeeping of callbacks is no part of the machine.
    void ForgetHostRecords();

    // Every track value of every track: no-value markers, or values the scan reports.
    void SetAllTrackValues(bool present);

    // A global of the script module, as a new reference.
    PyObject* Global(const char* name);
    long IntGlobal(const char* name);

private:
    std::unique_ptr<hostsim::StandInHost> host_;
    std::unique_ptr<Vexor> vexor_;
};

}  // namespace bench
