// Speed and memory figures of the machine's hot paths, each measured in this
// process against the bare interpreter work that the path cannot avoid.
// Prints one "name: value" line per figure on standard output and short
// progress lines on standard error. What the measured scripts print (the
// machine copies all console text to standard output) goes to the file that
// VEXOR_BENCH_CONSOLE names, or nowhere.
#include "host/Garvish.h"
#include "hostsim/ParameterWindow.h"
#include "hostsim/StandInHost.h"
#include "hostsim/Streams.h"
#include "hostwin/SliderHitTest.h"
#include "machine/Vexor.h"
#include "script/Guards.h"
#include "script/TimeBudget.h"
#include "tests/StormScripts.h"
#include "ui/Messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using Tamsic::InterpreterEntry;
using Tamsic::PyRef;
using Tamsic::Vexor;

namespace {

FILE* g_figures = stdout;

void Figure(const char* name, const char* format, double value) {
    std::fprintf(g_figures, "%s: ", name);
    std::fprintf(g_figures, format, value);
    std::fprintf(g_figures, "\n");
    std::fflush(g_figures);
}

void Progress(const char* text) { std::fprintf(stderr, "bench: %s\n", text); }

const char* g_consoleFile = nullptr;  // where the scripts' console text goes, or null: nowhere

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "bench: FAILED: %s%s%s\n", what.c_str(), g_consoleFile ? "; the scripts' output is in " : "",
                 g_consoleFile ? g_consoleFile : "");
    std::exit(1);
}

// ---- Timing ----------------------------------------------------------------

double Seconds() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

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

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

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

void Report(const char* name, const Comparison& c, double perCall = 1) {
    std::fprintf(stderr, "bench: %s: measured %.1f ns, baseline %.1f ns (best batches)\n", name,
                 c.measured * 1e9 / perCall, c.baseline * 1e9 / perCall);
    Figure(name, "%.3f", c.ratio);
}

// ---- Memory ----------------------------------------------------------------

// Resident pages that are not backed by a file: the heap, the interpreter's
// arenas and every other private allocation of the process.
double PrivateResidentBytes() {
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) Fail("cannot read /proc/self/statm");
    long size = 0, resident = 0, shared = 0;
    const int read = std::fscanf(statm, "%ld %ld %ld", &size, &resident, &shared);
    std::fclose(statm);
    if (read != 3) Fail("unexpected /proc/self/statm");
    return static_cast<double>(resident - shared) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// ---- Instances -------------------------------------------------------------

// A host whose immediate change only stores the value: what is left of a send
// is the machine's own share.
class LeanHost : public hostsim::StandInHost {
public:
    using StandInHost::StandInHost;
    void HOSTCALL SetParameterNow(CMachine* m, int group, int track, int param, int value) override {
        std::vector<int>& globals = hostsim::StandInMachine::From(m)->globalValues;
        if (group == P_GLOBAL && param >= 0 && param < static_cast<int>(globals.size())) globals[param] = value;
    }
    void HOSTCALL FlushControlChanges(CMachine*) override {}
};

// The song entry of a machine named `name`, made when the song has none.
hostsim::StandInMachine* SongEntry(hostsim::Song& song, const std::string& name) {
    hostsim::StandInMachine* entry = song.Find(name);
    return entry ? entry : song.Insert(name, Vexor::info);
}

// A machine instance in the song, driven the way the host drives it.
class Instance {
public:
    Instance(hostsim::Song& song, const std::string& name, const std::string& script, bool leanHost = false) {
        hostsim::StandInMachine* entry = SongEntry(song, name);
        if (leanHost)
            host_ = std::make_unique<LeanHost>(song, entry);
        else
            host_ = std::make_unique<hostsim::StandInHost>(song, entry);
        vexor_ = std::make_unique<Vexor>();
        vexor_->pCB = host_.get();
        vexor_->pMasterInfo = &song.master;
        Tamsic::g_askBeforeRunning = false;
        Tamsic::g_scriptsAllowed = true;
        vexor_->Init(nullptr);
        vexor_->SetScriptText(script);
        SetAllTrackValues(false);
        // The load gate: nothing at the first tick, the script at the second.
        Tick();
        Tick();
        if (!script.empty() && !vexor_->ScriptModule()) Fail("the script of " + name + " did not load");
        ForgetHostRecords();
    }
    ~Instance() {
        vexor_.reset();
        host_.reset();
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    Vexor& vexor() { return *vexor_; }
    // Through the machine interface's table, as the host calls it.
    void Tick() { static_cast<CMachineInterface*>(vexor_.get())->Tick(); }

    // The host's own bookkeeping of callbacks is no part of the machine.
    void ForgetHostRecords() {
        host_->calls.clear();
        host_->calls.shrink_to_fit();
        host_->song.logLines.clear();
        host_->song.logLines.shrink_to_fit();
    }

    // Every track value of every track: no-value markers, or values the scan reports.
    void SetAllTrackValues(bool present) {
        auto* block = static_cast<uint8_t*>(vexor_->TrackVals);
        const int globals = Vexor::info.numGlobalParameters;
        for (int t = 0; t < Vexor::info.maxTracks; ++t) {
            for (int j = 0; j < Vexor::info.numTrackParameters; ++j) {
                const Buzz::ParameterInfo* p = Vexor::parameters[globals + j];
                const int value = present ? p->MinValue + 1 : p->NoValue;
                uint8_t* at = block + t * Vexor::trackSize + p->offset;
                at[0] = static_cast<uint8_t>(value);
                if (Vexor::ValueSize(p->Type) == 2) at[1] = static_cast<uint8_t>(value >> 8);
            }
        }
    }

    // A global of the script module, as a new reference.
    PyObject* Global(const char* name) {
        InterpreterEntry entry(vexor_->Interpreter());
        PyObject* value = PyObject_GetAttrString(vexor_->ScriptModule(), name);
        if (!value) {
            PyErr_Print();
            Fail(std::string("no global ") + name);
        }
        return value;
    }

    long IntGlobal(const char* name) {
        PyObject* value = Global(name);
        InterpreterEntry entry(vexor_->Interpreter());
        const long result = PyLong_AsLong(value);
        Py_DECREF(value);
        return result;
    }

private:
    std::unique_ptr<hostsim::StandInHost> host_;
    std::unique_ptr<Vexor> vexor_;
};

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

// ---- Figures ---------------------------------------------------------------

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
    const double before = PrivateResidentBytes();
    for (int i = 1; i < kInstances; ++i) make(i);
    return (PrivateResidentBytes() - before) / (kInstances - 1);
}

void MeasureMemory(hostsim::Song& song, std::vector<_ts*>& bare, std::vector<std::unique_ptr<Instance>>& instances) {
    Progress("memory of bare interpreters");
    const double barePer = GrowthPerInstance([&](int i) { bare.push_back(BareInterpreter(i)); });
    Progress("memory of instances");
    // The host's records of the machines are no part of an instance.
    for (int i = 0; i < kInstances; ++i) SongEntry(song, InstanceName(i));
    const double instancePer = GrowthPerInstance(
        [&](int i) { instances.push_back(std::make_unique<Instance>(song, InstanceName(i), kCountingScript)); });
    std::fprintf(stderr, "bench: per bare interpreter %.0f KiB, per instance %.0f KiB\n", barePer / 1024,
                 instancePer / 1024);
    Figure("bare_interpreter_kib", "%.0f", barePer / 1024);
    Figure("instance_kib", "%.0f", instancePer / 1024);
    Figure("instance_memory_ratio", "%.3f", instancePer / barePer);
}

void CountTicks(std::vector<std::unique_ptr<Instance>>& instances) {
    constexpr int kMoreTicks = 3;
    for (int k = 0; k < kMoreTicks; ++k)
        for (auto& instance : instances) instance->Tick();
    int ticked = 0;
    for (auto& instance : instances)
        if (instance->IntGlobal("count") == 1 + kMoreTicks) ++ticked;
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

// This thread's own state for an interpreter, looked up once: what CPython
// itself needs to enter it.
PyThreadState* ThreadStateFor(_ts* interpreter) {
    InterpreterEntry entry(interpreter);
    return PyThreadState_Get();
}

// A full tick with every handler slot empty, against CPython's floor of an
// entry: the lock, the GIL taken and given up through a state found before.
void MeasureEmptyTick(hostsim::Song& song) {
    Progress("empty tick");
    Instance instance(song, "Bench empty", "");
    PyThreadState* state = ThreadStateFor(instance.vexor().Interpreter());
    Report("tick_empty_ratio", Compare([&] { instance.Tick(); },
                                       [&] {
                                           Tamsic::ProcessLock lock;
                                           PyEval_RestoreThread(state);
                                           PyEval_SaveThread();
                                       }));
}

// A full tick calling `def f(): pass`, against the floor and the call.
void MeasureNoopTick(hostsim::Song& song) {
    Progress("no-op OnTick");
    Instance instance(song, "Bench noop",
                      "import buzz\n"
                      "def f(): pass\n"
                      "buzz.SetEventTarget('OnTick', f)\n");
    PyThreadState* state = ThreadStateFor(instance.vexor().Interpreter());
    PyObject* f = instance.vexor().Slot(Tamsic::kOnTick).callable;
    if (!f) Fail("OnTick not registered");
    Report("tick_noop_ratio", Compare([&] { instance.Tick(); },
                                      [&] {
                                          Tamsic::ProcessLock lock;
                                          PyEval_RestoreThread(state);
                                          Py_XDECREF(PyObject_CallNoArgs(f));
                                          PyEval_SaveThread();
                                      }));
}

// OnParameter per value: a tick that reports every track value of every
// track, less the same tick without values, against one entry, a tuple of
// three integers, the call and leave per value.
void MeasureParameters(hostsim::Song& song) {
    Progress("OnParameter");
    Instance instance(song, "Bench parameters",
                      "import buzz\n"
                      "calls = 0\n"
                      "def count(t, p, v):\n"
                      "    global calls\n"
                      "    calls += 1\n"
                      "def f(t, p, v): pass\n"
                      "buzz.SetEventTarget('OnParameter', count)\n");
    Vexor& vexor = instance.vexor();
    const int values = vexor.NumTracks() * Vexor::info.numTrackParameters;
    instance.SetAllTrackValues(true);
    instance.Tick();
    if (instance.IntGlobal("calls") != values) Fail("the scan did not report every value");
    PyObject* f = instance.Global("f");
    {
        InterpreterEntry entry(vexor.Interpreter());
        Py_SETREF(vexor.Slot(Tamsic::kOnParameter).callable, f);
    }

    auto tick = [&] { instance.Tick(); };
    auto baseline = [&] {
        for (int t = 0; t < vexor.NumTracks(); ++t)
            for (int j = 0; j < Vexor::info.numTrackParameters; ++j) {
                InterpreterEntry entry(vexor.Interpreter());
                PyRef args(Py_BuildValue("(iii)", t, j, 1));
                PyRef result(PyObject_Call(f, args.get(), nullptr));
            }
    };
    const long tickIterations = Calibrate(tick);
    const long baselineIterations = Calibrate(baseline);
    double full = 1e30, bare = 1e30, base = 1e30;
    for (int r = 0; r < kRepeats; ++r) {
        instance.SetAllTrackValues(true);
        full = std::min(full, PerCall(tickIterations, tick));
        instance.SetAllTrackValues(false);
        bare = std::min(bare, PerCall(tickIterations, tick));
        base = std::min(base, PerCall(baselineIterations, baseline));
    }
    const double perValue = (full - bare) / values, basePerValue = base / values;
    Report("parameter_ratio", Comparison{perValue, basePerValue, perValue / basePerValue});
}

const char kSenderScript[] =
    "import buzz\n"
    "synth = buzz.GetMachine('Synth')\n"
    "bound = buzz.SetPeerCtrlTarget(0, synth, buzz.P_GLOBAL, 1)\n"
    "def send(n):\n"
    "    for v in range(n):\n"
    "        buzz.SendPeerCtrlChange(0, -1, v & 127)\n"
    "def noop(n):\n"
    "    for v in range(n):\n"
    "        buzz.flush(0, -1, v & 127)\n"
    "def unbound(n):\n"
    "    for v in range(n):\n"
    "        buzz.SendPeerCtrlChange(1, -1, v & 127)\n";

// buzz.SendPeerCtrlChange through a controller bound to a Synth global,
// against the same loop calling buzz.flush, which takes any arguments and
// does nothing; also against a send through an unbound controller, which
// parses "iii" and finds nothing to send.
void MeasureSendNow(hostsim::Song& song, const char* name, bool leanHost) {
    Progress(name);
    song.log = nullptr;
    Instance instance(song, name, kSenderScript, leanHost);
    if (instance.IntGlobal("bound") != 1) Fail("controller 0 not bound");
    Vexor& vexor = instance.vexor();
    constexpr long kLoop = 1000;
    auto loop = [&vexor](PyObject* function) {
        return [&vexor, function] {
            InterpreterEntry entry(vexor.Interpreter());
            Tamsic::g_current = &vexor;
            PyRef n(PyLong_FromLong(kLoop));
            PyRef result(PyObject_CallOneArg(function, n.get()));
            if (!result) {
                PyErr_Print();
                Fail("send loop raised");
            }
        };
    };
    auto reset = [&instance] { instance.ForgetHostRecords(); };
    PyRef send(instance.Global("send")), noop(instance.Global("noop")), unbound(instance.Global("unbound"));
    hostsim::StandInMachine* synth = song.Find("Synth");
    loop(send.get())();
    if (song.ReadValue(synth, P_GLOBAL, 0, 1) != (kLoop - 1) % 128) Fail("the values did not reach Synth");

    Report(name, Compare(loop(send.get()), loop(noop.get()), reset), kLoop);
    const Comparison parse = Compare(loop(send.get()), loop(unbound.get()), reset);
    std::fprintf(stderr, "bench: %s against an unbound send: %.3f\n", name, parse.ratio);
}

// ---- Console flood -----------------------------------------------------------

// Prints `lines` lines of `width` characters at its first tick after loading,
// which takes longer than the audio thread's time budget: that is off.
std::string FloodScript(int lines, int width) {
    return "import buzz\n"
           "buzz.SetTimeBudget(None)\n"
           "ticks = 0\n"
           "def tick():\n"
           "    global ticks\n"
           "    ticks += 1\n"
           "    if ticks == 2:\n"
           "        for i in range(" +
           std::to_string(lines) +
           "):\n"
           "            print(str(i).rjust(" +
           std::to_string(width) +
           ", '.'))\n"
           "buzz.SetEventTarget('OnTick', tick)\n";
}

void PumpMessages() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

struct FloodRun {
    Instance* instance;
    double tickEnd = 0;
    HANDLE done = nullptr;
    // The stall probe: the longest round trip of a message sent to the console frame.
    HWND frame = nullptr;
    volatile bool probing = true;
    double longestWait = 0;

    static DWORD WINAPI Audio(void* p) {
        auto* r = static_cast<FloodRun*>(p);
        r->instance->Tick();
        r->tickEnd = Seconds();
        SetEvent(r->done);
        return 0;
    }
    static DWORD WINAPI Probe(void* p) {
        auto* r = static_cast<FloodRun*>(p);
        while (r->probing) {
            const double start = Seconds();
            DWORD_PTR answer = 0;
            SendMessageTimeoutA(r->frame, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &answer);
            r->longestWait = std::max(r->longestWait, Seconds() - start);
            Sleep(1);
        }
        return 0;
    }
};

// The flood on an audio thread of its own while this thread, the window
// thread, keeps pumping: the time from the tick's end until the pane holds
// its final text, against one SetWindowTextA of that text.
void MeasureConsoleFlood(hostsim::Song& song) {
    Progress("console flood");
    Instance instance(song, "Bench flood", FloodScript(100000, 6));
    PumpMessages();
    FloodRun run{&instance};
    run.frame = instance.vexor().ConsoleFrame().hwnd();
    run.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const double start = Seconds();
    HANDLE probeThread = CreateThread(nullptr, 0, &FloodRun::Probe, &run, 0, nullptr);
    HANDLE audioThread = CreateThread(nullptr, 0, &FloodRun::Audio, &run, 0, nullptr);
    while (MsgWaitForMultipleObjects(1, &run.done, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0) PumpMessages();
    while (instance.vexor().OutputBacklogBytes() > 0) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        PumpMessages();
    }
    PumpMessages();
    const double drained = Seconds();
    run.probing = false;
    // The probe may be sending to this thread's window as it ends.
    while (MsgWaitForMultipleObjects(1, &probeThread, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0) PumpMessages();
    WaitForSingleObject(audioThread, INFINITE);
    CloseHandle(probeThread);
    CloseHandle(audioThread);
    CloseHandle(run.done);

    HWND pane = instance.vexor().Console().OutputWindow();
    std::string shown(GetWindowTextLengthA(pane) + 1, '\0');
    shown.resize(GetWindowTextA(pane, shown.data(), static_cast<int>(shown.size())));
    if (shown.rfind("99999\r\n") != shown.size() - 7) Fail("the flood's last line is not in the pane");
    std::vector<double> once;
    for (int i = 0; i < 9; ++i) {
        SetWindowTextA(pane, "");
        const double before = Seconds();
        SetWindowTextA(pane, shown.c_str());
        once.push_back(Seconds() - before);
    }
    const double baseline = Median(once);
    std::fprintf(stderr,
                 "bench: flood printed in %.1f ms, drained %.3f ms after the tick, one SetWindowTextA %.3f ms\n",
                 (run.tickEnd - start) * 1e3, (drained - run.tickEnd) * 1e3, baseline * 1e3);
    Figure("console_flood_ratio", "%.2f", (drained - run.tickEnd) / baseline);
    Figure("console_flood_stall_ms", "%.1f", run.longestWait * 1e3);
}

// The queue while the window thread is busy elsewhere: 100,000 lines of 100
// characters in one tick, nothing pumped.
void MeasureConsoleQueuePeak(hostsim::Song& song) {
    Progress("console queue under a flood");
    Instance instance(song, "Bench queue", FloodScript(100000, 99));
    PumpMessages();
    instance.Tick();
    Figure("console_queue_peak_kib", "%.1f", instance.vexor().OutputBacklogBytes() / 1024.0);
    PumpMessages();
}

// A tick on an audio thread of its own; `end` is when it returned.
struct AudioTick {
    Instance* instance;
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = nullptr;
    double end = 0;

    explicit AudioTick(Instance* i) : instance(i) {
        thread = CreateThread(nullptr, 0, &AudioTick::Run, this, 0, nullptr);
    }
    ~AudioTick() {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        CloseHandle(done);
    }
    static DWORD WINAPI Run(void* p) {
        auto* t = static_cast<AudioTick*>(p);
        t->instance->Tick();
        t->end = Seconds();
        SetEvent(t->done);
        return 0;
    }
};

std::string PaneText(HWND pane) {
    std::string shown(GetWindowTextLengthA(pane) + 1, '\0');
    shown.resize(GetWindowTextA(pane, shown.data(), static_cast<int>(shown.size())));
    return shown;
}

// One write of 1,000,000 characters in one line by OnTick on an audio thread,
// until the shown console's pane has drawn its end. Median of 9.
void MeasureConsoleLongLine(hostsim::Song& song) {
    Progress("console long line");
    Instance instance(song, "Bench long line",
                      "import buzz\n"
                      "text = 'abcdefghij' * 99999 + 'abcdefgEND'\n"
                      "buzz.SetEventTarget('OnTick', lambda: buzz.write(text))\n");
    Vexor& vexor = instance.vexor();
    vexor.ShowConsole(false);
    PumpMessages();
    const HWND pane = vexor.Console().OutputWindow();
    std::vector<double> times;
    for (int i = 0; i < 9; ++i) {
        SetWindowTextA(pane, "");
        const double start = Seconds();
        AudioTick tick(&instance);
        std::string shown;
        while (shown.size() < 3 || shown.compare(shown.size() - 3, 3, "END") != 0) {
            if (Seconds() - start > 60) Fail("the long line never reached the pane");
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
            PumpMessages();
            shown = PaneText(pane);
        }
        UpdateWindow(vexor.ConsoleFrame().hwnd());
        times.push_back(Seconds() - start);
        WaitForSingleObject(tick.done, INFINITE);
        PumpMessages();
    }
    Figure("console_long_line_ms", "%.1f", Median(times) * 1e3);
}

// A script renames all 256 controllers at every tick, at the song's tempo,
// for 5 s while the peer window is shown: the share of the time this, the
// window thread, spends handling messages, and the most refreshes that
// waited for it at once.
void MeasurePeerRenameStorm(hostsim::Song& song) {
    Progress("peer rename storm");
    Instance instance(song, "Bench renames", kRenameStormScript);
    instance.vexor().ShowPeerCtrls();
    PumpMessages();
    struct Storm {
        Instance* instance;
        DWORD msPerTick;
        std::atomic<bool> running{true};
        static DWORD WINAPI Run(void* p) {
            auto* s = static_cast<Storm*>(p);
            while (s->running) {
                s->instance->Tick();
                Sleep(s->msPerTick);
            }
            return 0;
        }
    } storm{&instance, static_cast<DWORD>(1000 / song.master.TicksPerSec)};
    const long ticksBefore = instance.IntGlobal("ticks");
    HANDLE thread = CreateThread(nullptr, 0, &Storm::Run, &storm, 0, nullptr);
    const double start = Seconds();
    double busy = 0;
    size_t peak = 0;
    while (Seconds() - start < 5) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
        const double before = Seconds();
        // The posted messages waiting now, then what they leave to paint.
        std::vector<MSG> waiting;
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE | PM_QS_POSTMESSAGE)) waiting.push_back(msg);
        peak = std::max<size_t>(peak, std::count_if(waiting.begin(), waiting.end(),
                                                    [](const MSG& m) { return m.message == Tamsic::UWM_UPDATEPEERS; }));
        for (const MSG& m : waiting) DispatchMessageA(&m);
        PumpMessages();
        busy += Seconds() - before;
    }
    const double elapsed = Seconds() - start;
    storm.running = false;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    PumpMessages();
    std::fprintf(stderr, "bench: %ld ticks of 256 renames in %.1f s\n", instance.IntGlobal("ticks") - ticksBefore,
                 elapsed);
    Figure("peer_rename_busy_pct", "%.1f", busy / elapsed * 100);
    Figure("peer_rename_queue_peak", "%.0f", static_cast<double>(peak));
}

// ---- Live scripting ----------------------------------------------------------

// A `while True: pass` typed at the prompt runs on the machine's console
// thread; Ctrl+C at the prompt (on this, the window thread) until that
// thread has printed the traceback and is free again. Median of 20.
void MeasureInterrupt(hostsim::Song& song) {
    Progress("interrupt");
    Instance instance(song, "Bench interrupt", "");
    Vexor& vexor = instance.vexor();
    HWND prompt = vexor.Console().PromptWindow();
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
        for (const char* line : {"while True: pass", ""}) {
            SetWindowTextA(prompt, line);
            SendMessageA(prompt, WM_CHAR, '\r', 0);
        }
        if (vexor.AwaitConsole(30) != Vexor::ConsoleWork::kThread) Fail("the typed line did not run");
        const double pressed = Seconds();
        SendMessageA(prompt, WM_CHAR, 3, 0);
        if (vexor.AwaitConsole(5000) != Vexor::ConsoleWork::kNone) Fail("Ctrl+C did not stop the typed line");
        times.push_back(Seconds() - pressed);
        PumpMessages();
        if (vexor.Console().OutputWindow() && GetWindowTextLengthA(vexor.Console().OutputWindow()) == 0)
            Fail("no traceback after Ctrl+C");
    }
    Figure("interrupt_ms", "%.2f", Median(times) * 1e3);
}

// A `while True: pass` OnTick on the audio thread, stopped by the default
// time budget: from the end of the budget to the return of the tick, its
// traceback printed. Median of 20.
void MeasureBudgetOverrun(hostsim::Song& song) {
    Progress("time budget overrun");
    Instance instance(song, "Bench budget",
                      "import buzz\n"
                      "def spin():\n"
                      "    while True: pass\n"
                      "def arm(): buzz.SetEventTarget('OnTick', spin)\n");
    Vexor& vexor = instance.vexor();
    std::vector<double> overruns;
    for (int i = 0; i < 20; ++i) {
        {
            InterpreterEntry entry(vexor.Interpreter());
            Tamsic::g_current = &vexor;
            PyRef armed(PyObject_CallMethod(vexor.ScriptModule(), "arm", nullptr));
            if (!armed) Fail("the spinning handler could not be set");
        }
        const double start = Seconds();
        instance.Tick();
        overruns.push_back(Seconds() - start - Tamsic::kDefaultTimeBudgetMs / 1000.0);
        if (vexor.Slot(Tamsic::kOnTick).callable) Fail("the time budget did not stop the handler");
    }
    Figure("budget_overrun_ms", "%.2f", Median(overruns) * 1e3);
}

// A file in the temporary folder with these contents; its path.
std::string WriteTempScript(const char* name, const std::string& script) {
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    const std::string path = std::string(folder) + name;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, script.data(), static_cast<DWORD>(script.size()), &written, nullptr);
    CloseHandle(file);
    return path;
}

// The no-op tick of an imported script with and without "&Watch Import" on:
// watching must cost the audio thread nothing.
void MeasureWatchingCost(hostsim::Song& song) {
    Progress("no-op OnTick while watching the imported file");
    const std::string path =
        WriteTempScript("bench_watched.py", "import buzz\ndef f(): pass\nbuzz.SetEventTarget('OnTick', f)\n");
    Instance instance(song, "Bench watched", "");
    if (!instance.vexor().ImportScript(path)) Fail("the watched script did not load");
    auto ratio = [&instance] {
        _ts* interpreter = instance.vexor().Interpreter();
        PyObject* f = instance.vexor().Slot(Tamsic::kOnTick).callable;
        return Compare([&] { instance.Tick(); },
                       [&] {
                           InterpreterEntry entry(interpreter);
                           Py_XDECREF(PyObject_CallNoArgs(f));
                       })
            .ratio;
    };
    const double off = ratio();
    instance.vexor().Command(7);
    const double on = ratio();
    instance.vexor().Command(7);
    PumpMessages();
    std::fprintf(stderr, "bench: no-op tick %.3f not watching, %.3f watching\n", off, on);
    Figure("tick_noop_watching_delta", "%.3f", on - off);
}

BOOL CALLBACK VisitNothing(HWND, LPARAM) { return TRUE; }

// One hit test over a slider of the Synth's parameter window, with 500 other
// visible top-level windows of 20 children each elsewhere on the desktop,
// against one walk of every window that does nothing per window. Each call
// takes a good part of a second, so batches are two calls, not the usual 5 ms.
void MeasureHitTest(hostsim::Song& song) {
    Progress("slider hit test");
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "BenchWindow";
    RegisterClassA(&wc);
    // The parameter window first: the others lie above it in the z-order, so
    // that the probe walks all of them before it reaches the slider.
    hostsim::ParameterWindows windows(song, nullptr);
    hostsim::StandInMachine* synth = song.Find("Synth");
    windows.Open(synth);
    std::vector<HWND> others;
    for (int i = 0; i < 500; ++i) {
        HWND w = CreateWindowExA(0, wc.lpszClassName, "other", WS_POPUP | WS_VISIBLE, (i % 20) * 24,
                                 420 + (i / 20) * 20, 160, 120, nullptr, nullptr, wc.hInstance, nullptr);
        for (int c = 0; c < 20; ++c)
            CreateWindowExA(0, "STATIC", "child", WS_CHILD | WS_VISIBLE, (c % 5) * 30, (c / 5) * 28, 28, 26, w, nullptr,
                            wc.hInstance, nullptr);
        others.push_back(w);
    }
    for (int i = 0; i < 20; ++i) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        Sleep(10);
    }
    RECT r{};
    GetWindowRect(windows.SliderOf(synth, P_GLOBAL, 0, 1), &r);
    const POINT point{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    hostsim::StandInHost host(song, nullptr);
    auto hit = [&] {
        Tamsic::SliderTarget target;
        target.callbacks = &host;
        if (!Tamsic::HitTestSlider(target, point) || target.label != "Cutoff") Fail("the hit test missed the slider");
    };
    auto walk = [] { EnumChildWindows(GetDesktopWindow(), &VisitNothing, 0); };
    hit();
    constexpr int kCalls = 2, kRounds = 11;
    std::vector<double> ratios;
    double best = 1e30, bestWalk = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const double start = Seconds();
        for (int i = 0; i < kCalls; ++i) hit();
        const double middle = Seconds();
        for (int i = 0; i < kCalls; ++i) walk();
        const double end = Seconds();
        ratios.push_back((middle - start) / (end - middle));
        best = std::min(best, (middle - start) / kCalls);
        bestWalk = std::min(bestWalk, (end - middle) / kCalls);
    }
    std::fprintf(stderr, "bench: hit_test_ratio: hit test %.0f us, walk %.0f us over %d windows (best batches)\n",
                 best * 1e6, bestWalk * 1e6, 500 * 21);
    Figure("hit_test_ratio", "%.3f", Median(ratios));
    Figure("hit_test_us", "%.0f", best * 1e6);
    for (HWND w : others) DestroyWindow(w);
}

// ---- Audio thread latency ----------------------------------------------------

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
        kThreadStorm,
        kUnmeasured,
        kPhases
    };

    explicit Ticker(hostsim::Song& song)
        : instance_(song, "Bench ticker",
                    "import buzz\n"
                    "def f(): pass\n"
                    "buzz.SetEventTarget('OnTick', f)\n") {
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
    Vexor& vexor() { return instance_.vexor(); }

private:
    static DWORD WINAPI Run(void* self) {
        auto& t = *static_cast<Ticker*>(self);
        while (t.running_) {
            const int phase = t.phase_.load();
            const double start = Seconds();
            t.instance_.Tick();
            const double took = Seconds() - start;
            t.worst_[phase] = std::max(t.worst_[phase], took);
            if (took > 1e-3) ++t.overOneMs_[phase];
        }
        return 0;
    }

    Instance instance_;
    std::array<double, kPhases> worst_;      // written by the audio thread only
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

// What the instance's console pane shows.
std::string ConsoleText(Instance& instance) {
    HWND pane = instance.vexor().Console().OutputWindow();
    std::string text(pane ? GetWindowTextLengthA(pane) : 0, '\0');
    if (!text.empty()) text.resize(GetWindowTextA(pane, text.data(), static_cast<int>(text.size()) + 1));
    return text;
}

void Hold(double seconds) {
    const double end = Seconds() + seconds;
    while (Seconds() < end) {
        PumpMessages();
        Sleep(5);
    }
}

void MeasureTickLatency(hostsim::Song& song) {
    Progress("audio thread latency");
    constexpr int kCreated = 16;
    Ticker ticker(song);
    Hold(0.1);
    ticker.Enter(Ticker::kIdle);
    Hold(0.5);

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
        ticker.Enter(Ticker::kThreadStorm);
        storm.Tick();
        // Read from its console: an entry into its interpreter would hold the
        // lock while it waits for a GIL that 500 threads want.
        const double giveUp = Seconds() + 60;
        while (ConsoleText(storm).find("storm over") == std::string::npos) {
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
        const std::string noop = "import buzz\ndef f(): pass\nbuzz.SetEventTarget('OnTick', f)\n";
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
                Tamsic::ProcessLock lock;
                reloaded = vexor.ScriptText() == text;
            }
        }
        ticker.Enter(Ticker::kUnmeasured);
        vexor.Command(7);
    }

    const double idle = ticker.WorstMs(Ticker::kIdle);
    Figure("tick_worst_idle_ms", "%.3f", idle);
    const std::pair<const char*, Ticker::Phase> loaded[] = {
        {"tick_worst_while_creating", Ticker::kCreating},
        {"tick_worst_while_destroying", Ticker::kDestroying},
        {"tick_worst_with_busy_thread", Ticker::kBusyThread},
        {"tick_worst_during_watched_reload", Ticker::kWatchedReload},
        {"tick_worst_while_loading_slow_module", Ticker::kSlowModule},
        {"tick_worst_beside_500_threads", Ticker::kThreadStorm},
    };
    for (const auto& [name, phase] : loaded) {
        std::fprintf(stderr, "bench: %s: %ld ticks over 1 ms\n", name, ticker.OverOneMs(phase));
        Figure((std::string(name) + "_ms").c_str(), "%.3f", ticker.WorstMs(phase));
        Figure((std::string(name) + "_ratio").c_str(), "%.1f", ticker.WorstMs(phase) / idle);
    }
    const std::pair<const char*, Ticker::Phase> bareOnes[] = {
        {"tick_worst_while_bare_interpreters_are_made", Ticker::kBareMaking},
        {"tick_worst_while_bare_interpreters_end", Ticker::kBareEnding},
    };
    for (const auto& [name, phase] : bareOnes) {
        std::fprintf(stderr, "bench: %s: %ld ticks over 1 ms\n", name, ticker.OverOneMs(phase));
        Figure((std::string(name) + "_ms").c_str(), "%.3f", ticker.WorstMs(phase));
    }
    Figure("tick_worst_during_slow_save_ms", "%.1f", ticker.WorstMs(Ticker::kSlowSave));
}

// A script's own two busy threads counting together, against one thread
// counting as far alone: what handing the GIL between them costs.
void MeasureTwoBusyThreads(hostsim::Song& song) {
    Progress("two busy script threads");
    Instance instance(song, "Bench two threads",
                      "import threading, time\n"
                      "def count(n):\n"
                      "    while n:\n"
                      "        n -= 1\n"
                      "def together(n):\n"
                      "    start = time.perf_counter()\n"
                      "    threads = [threading.Thread(target=count, args=(n,)) for _ in range(2)]\n"
                      "    for t in threads: t.start()\n"
                      "    for t in threads: t.join()\n"
                      "    return time.perf_counter() - start\n"
                      "def alone(n):\n"
                      "    start = time.perf_counter()\n"
                      "    count(2 * n)\n"
                      "    return time.perf_counter() - start\n");
    // The module keeps both functions alive.
    PyObject* together = instance.Global("together");
    PyObject* alone = instance.Global("alone");
    {
        InterpreterEntry entry(instance.vexor().Interpreter());
        Py_DECREF(together);
        Py_DECREF(alone);
    }
    auto run = [&](PyObject* function) {
        InterpreterEntry entry(instance.vexor().Interpreter());
        PyRef n(PyLong_FromLong(2000000));
        PyRef seconds(PyObject_CallOneArg(function, n.get()));
        if (!seconds) {
            PyErr_Print();
            Fail("the counting threads raised");
        }
        return PyFloat_AsDouble(seconds.get());
    };
    std::vector<double> ratios;
    for (int r = 0; r < 5; ++r) ratios.push_back(run(together) / run(alone));
    Figure("two_busy_threads_ratio", "%.3f", Median(ratios));
}

}  // namespace

// [main thread] Runs every measurement in one process, or those whose
// names contain one of the arguments (`bin/bench latency noop`).
int main(int argc, char** argv) {
    // The figures keep the real standard output; the console copies go to the file.
    const char* consoleFile = std::getenv("VEXOR_BENCH_CONSOLE");
    if (consoleFile && *consoleFile) g_consoleFile = consoleFile;
    g_figures = fdopen(dup(STDOUT_FILENO), "w");
    const int console = open(g_consoleFile ? g_consoleFile : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!g_figures || console < 0 || dup2(console, STDOUT_FILENO) < 0) Fail("cannot redirect standard output");
    close(console);
    if (g_consoleFile) std::fprintf(stderr, "bench: the scripts' console text goes to %s\n", g_consoleFile);

    Tamsic::OnProcessAttach("C:\\Gear\\Vexor.dll");
    std::unique_ptr<hostsim::Song> song = hostsim::DefaultSong(&Vexor::info);
    song->log = nullptr;
    song->recording = false;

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
        {"tick_empty", [&] { MeasureEmptyTick(s); }},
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
        {"watching", [&] { MeasureWatchingCost(s); }},
        {"latency", [&] { MeasureTickLatency(s); }},
        {"two_busy_threads", [&] { MeasureTwoBusyThreads(s); }},
    };
    for (const auto& [name, run] : sections) {
        bool chosen = argc < 2;
        for (int a = 1; a < argc && !chosen; ++a) chosen = std::strstr(name, argv[a]) != nullptr;
        if (chosen) run();
    }

    Progress("tearing down");
    instances.clear();
    for (_ts* interpreter : bare) Garvish::DestroyLocalInterpreter(interpreter);
    std::fclose(g_figures);
    return 0;
}
