// The hot paths of a tick and of a script's calls into the host, each
// against the bare interpreter work that the path cannot avoid.
#include "bench/Sections.h"

namespace bench {

namespace {

// This thread's own state for an interpreter, looked up once: what CPython
// itself needs to enter it.
PyThreadState* ThreadStateFor(_ts* interpreter) {
    InterpreterEntry entry(interpreter);
    return PyThreadState_Get();
}

// The floor of a call into the host from Python: a function of CPython's
// cheapest calling convention, the one the sends use, that does nothing.
PyObject* DoNothing(PyObject*, PyObject* const*, Py_ssize_t) { Py_RETURN_NONE; }
// The same with what every call into the host takes besides: the process lock.
PyObject* DoNothingLocked(PyObject*, PyObject* const*, Py_ssize_t) {
    Tamsic::HostCall call(Tamsic::HostCall::kMakesNone);
    Py_RETURN_NONE;
}
PyMethodDef kFloorMethods[] = {
    {"noop", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&DoNothing)), METH_FASTCALL, nullptr},
    {"locked", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&DoNothingLocked)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A module `floor` holding that function, as the script's global.
void AddFloorModule(Instance& instance) {
    InterpreterEntry entry(instance.vexor().Interpreter());
    PyRef floor(PyModule_New("floor"));
    if (!floor || PyModule_AddFunctions(floor.get(), kFloorMethods) < 0 ||
        PyModule_AddObjectRef(instance.vexor().ScriptModule(), "floor", floor.get()) < 0) {
        PyErr_Print();
        Fail("no floor module");
    }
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
    "        floor.noop(0, -1, v & 127)\n"
    "def locked(n):\n"
    "    for v in range(n):\n"
    "        floor.locked(0, -1, v & 127)\n"
    "def flush(n):\n"
    "    for v in range(n):\n"
    "        buzz.flush(0, -1, v & 127)\n"
    "def unbound(n):\n"
    "    for v in range(n):\n"
    "        buzz.SendPeerCtrlChange(1, -1, v & 127)\n";

}  // namespace

// A ratio below 1 means the floor pays for work the path does not do.
void ReportAgainstFloor(const char* name, const Comparison& c) {
    Report(name, c);
    if (c.ratio < 1) std::fprintf(stderr, "bench: %s below 1: the floor does not fit the path\n", name);
}

// A full tick with every handler slot empty, against what it cannot avoid:
// its machine's lock taken and released. It takes no GIL.
void MeasureEmptyTick(hostsim::Song& song) {
    Progress("empty tick");
    Instance instance(song, "Bench empty", "");
    Tamsic::MachineLock& machineLock = instance.vexor().Lock();
    ReportAgainstFloor("tick_empty_ratio",
                       Compare([&] { instance.Tick(); }, [&] { Tamsic::MachineLockHeld lock(machineLock); }));
}

// A full tick calling `def f(): pass`, against CPython's own-GIL floor: the
// machine's lock, the GIL taken through a state found before, the call, the
// GIL given up.
void MeasureNoopTick(hostsim::Song& song) {
    Progress("no-op OnTick");
    Instance instance(song, "Bench noop", kNoopTickScript);
    PyThreadState* state = ThreadStateFor(instance.vexor().Interpreter());
    PyObject* f = instance.vexor().Slot(Tamsic::kOnTick).callable;
    if (!f) Fail("OnTick not registered");
    Tamsic::MachineLock& machineLock = instance.vexor().Lock();
    ReportAgainstFloor("tick_noop_ratio", Compare([&] { instance.Tick(); },
                                                  [&] {
                                                      Tamsic::MachineLockHeld lock(machineLock);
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

// buzz.SendPeerCtrlChange through a controller bound to a Synth global,
// against the same loop calling buzz.flush, the module's function that does
// nothing, with the same arguments (as a tuple, the module's calling
// convention). Also against a send through an unbound controller, which
// reads its arguments and finds nothing to send, and against a function that
// does nothing in the sends' own convention, which builds no tuple, and
// against that function taking the process lock, as every call into the host does.
void MeasureSendNow(hostsim::Song& song, const char* name, bool leanHost) {
    Progress(name);
    song.log = nullptr;
    Instance instance(song, name, kSenderScript, leanHost);
    if (instance.IntGlobal("bound") != 1) Fail("controller 0 not bound");
    AddFloorModule(instance);
    Vexor& vexor = instance.vexor();
    constexpr long kLoop = 1000;
    auto loop = [&vexor](PyObject* function) {
        return [&vexor, function] {
            InterpreterEntry entry(vexor.Interpreter());
            Tamsic::t_current = &vexor;
            PyRef n(PyLong_FromLong(kLoop));
            PyRef result(PyObject_CallOneArg(function, n.get()));
            if (!result) {
                PyErr_Print();
                Fail("send loop raised");
            }
        };
    };
    auto reset = [&instance] { instance.ForgetHostRecords(); };
    PyRef send(instance.Global("send")), noop(instance.Global("noop")), unbound(instance.Global("unbound")),
        flush(instance.Global("flush")), locked(instance.Global("locked"));
    hostsim::StandInMachine* synth = song.Find("Synth");
    loop(send.get())();
    if (song.ReadValue(synth, P_GLOBAL, 0, 1) != (kLoop - 1) % 128) Fail("the values did not reach Synth");

    // The figure's floor is a no-op of the sends' own calling convention;
    // buzz.flush builds an argument tuple that the send does not.
    const Comparison bare = Compare(loop(send.get()), loop(noop.get()), reset);
    Report(name, bare, kLoop);
    if (bare.ratio < 1) std::fprintf(stderr, "bench: %s below 1: the floor does not fit the path\n", name);
    // The process lock alone, which the send must take and the no-op does not.
    const Comparison withLock = Compare(loop(send.get()), loop(locked.get()), reset);
    Figure((std::string(name) + "_against_locked_noop").c_str(), "%.3f", withLock.ratio);
    const Comparison tupled = Compare(loop(send.get()), loop(flush.get()), reset);
    std::fprintf(stderr, "bench: %s against buzz.flush (a tuple built): %.3f\n", name, tupled.ratio);
    const Comparison parse = Compare(loop(send.get()), loop(unbound.get()), reset);
    std::fprintf(stderr, "bench: %s against an unbound send: %.3f\n", name, parse.ratio);
}

// The no-op tick of an imported script with and without "&Watch Import" on:
// watching must cost the audio thread nothing.
void MeasureWatchingCost(hostsim::Song& song) {
    Progress("no-op OnTick while watching the imported file");
    const std::string path = WriteTempScript("bench_watched.py", kNoopTickScript);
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

}  // namespace bench
