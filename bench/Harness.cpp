#include "bench/Harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace bench {

namespace {

FILE* g_figures = stdout;
const char* g_consoleFile = nullptr;  // where the scripts' console text goes, or null: nowhere

// A host whose immediate change only stores the value: what is left of a send
// is the machine's own share.
class LeanHost : public hostsim::StandInHost {
public:
    using StandInHost::StandInHost;
    // Only a global parameter within range is stored; other groups and indexes are dropped
    // silently.
    void HOSTCALL SetParameterNow(CMachine* m, int group, int track, int param, int value) override {
        std::vector<int>& globals = hostsim::StandInMachine::From(m)->globalValues;
        if (group == P_GLOBAL && param >= 0 && param < static_cast<int>(globals.size())) globals[param] = value;
    }
    void HOSTCALL FlushControlChanges(CMachine*) override {}
};

}  // namespace

// ---- Output ----------------------------------------------------------------

void RedirectOutput() {
    const char* consoleFile = std::getenv("VEXOR_BENCH_CONSOLE");
    if (consoleFile && *consoleFile) g_consoleFile = consoleFile;
    // The duplicate must be taken before dup2 below points descriptor 1 at the console file, or
    // the figures would follow the scripts' text there.
    g_figures = fdopen(dup(STDOUT_FILENO), "w");
    const int console = open(g_consoleFile ? g_consoleFile : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!g_figures || console < 0 || dup2(console, STDOUT_FILENO) < 0) Fail("cannot redirect standard output");
    close(console);
    if (g_consoleFile) std::fprintf(stderr, "bench: the scripts' console text goes to %s\n", g_consoleFile);
}

void CloseFigures() { std::fclose(g_figures); }

void Figure(const char* name, const char* format, double value) {
    std::fprintf(g_figures, "%s: ", name);
    std::fprintf(g_figures, format, value);
    std::fprintf(g_figures, "\n");
    // Flushed per figure, so a reader on a pipe sees each one as soon as it is measured.
    std::fflush(g_figures);
}

void Progress(const char* text) { std::fprintf(stderr, "bench: %s\n", text); }

// Does not return: callers rely on this and go on without checking again.
void Fail(const std::string& what) {
    std::fprintf(stderr, "bench: FAILED: %s%s%s\n", what.c_str(), g_consoleFile ? "; the scripts' output is in " : "",
                 g_consoleFile ? g_consoleFile : "");
    std::exit(1);
}

// ---- Timing ----------------------------------------------------------------

double Seconds() {
    // The frequency is read once; initialising a local static is thread-safe, which matters
    // because the audio and probe threads call this too.
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Takes a copy, so the caller's order survives the sort. Nine values give index 4, the middle one;
// an even count gives the upper of the two middle values. The list must not be empty.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// `perCall` is the number of operations in one measured call: 50 microseconds with 1000 sends
// print as 50 ns. It leaves the ratio alone, since both sides would be divided by it.
void Report(const char* name, const Comparison& c, double perCall) {
    std::fprintf(stderr, "bench: %s: measured %.1f ns, baseline %.1f ns (best batches)\n", name,
                 c.measured * 1e9 / perCall, c.baseline * 1e9 / perCall);
    Figure(name, "%.3f", c.ratio);
}

// ---- Windows and files -------------------------------------------------------

void PumpMessages() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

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

// ---- Instances -------------------------------------------------------------

std::unique_ptr<hostsim::Song> StartHost() {
    Tamsic::OnProcessAttach("C:\\Gear\\Vexor.dll");
    std::unique_ptr<hostsim::Song> song = hostsim::DefaultSong(&Vexor::info);
    song->log = nullptr;
    song->recording = false;
    return song;
}

// A name already in the song gets its existing entry back, so instances of the same name share
// one.
hostsim::StandInMachine* SongEntry(hostsim::Song& song, const std::string& name) {
    hostsim::StandInMachine* entry = song.Find(name);
    return entry ? entry : song.Insert(name, Vexor::info);
}

Instance::Instance(hostsim::Song& song, const std::string& name, const std::string& script, bool leanHost) {
    hostsim::StandInMachine* entry = SongEntry(song, name);
    if (leanHost)
        host_ = std::make_unique<LeanHost>(song, entry);
    else
        host_ = std::make_unique<hostsim::StandInHost>(song, entry);
    vexor_ = std::make_unique<Vexor>(Tamsic::MakeMachineWindows);
    vexor_->pCB = host_.get();
    vexor_->pMasterInfo = &song.master;
    Tamsic::g_askBeforeRunning = false;
    Tamsic::g_scriptsAllowed = true;
    vexor_->Init(nullptr);
    vexor_->SetScriptText(script);
    SetAllTrackValues(false);
    // The load gate: nothing at the first tick; the second has the script
    // loaded on this thread, the windows' thread.
    Tick();
    Tick();
    PumpMessages();
    // An empty script may leave no module, so only a non-empty one is checked.
    if (!script.empty() && !vexor_->ScriptModule()) Fail("the script of " + name + " did not load");
    ForgetHostRecords();
}

// The machine goes before the host it calls.
Instance::~Instance() {
    vexor_.reset();
    host_.reset();
}

// Clearing alone would keep the vectors' capacity, hence the shrinking. MeasureSendNow passes this
// to Compare as its reset.
void Instance::ForgetHostRecords() {
    host_->calls.clear();
    host_->calls.shrink_to_fit();
    host_->song.logLines.clear();
    host_->song.logLines.shrink_to_fit();
}

void Instance::SetAllTrackValues(bool present) {
    auto* block = static_cast<uint8_t*>(vexor_->TrackVals);
    const int globals = Vexor::info.numGlobalParameters;
    for (int t = 0; t < Vexor::info.maxTracks; ++t) {
        for (int j = 0; j < Vexor::info.numTrackParameters; ++j) {
            // Track parameters follow the global ones in the table, so track parameter j is at
            // globals + j.
            const Buzz::ParameterInfo* p = Vexor::parameters[globals + j];
            const int value = present ? p->MinValue + 1 : p->NoValue;
            // Tracks lie one after another: with a track size of 5 and an offset of 3, track 2 is
            // written at byte 13.
            uint8_t* at = block + t * Vexor::trackSize + p->offset;
            at[0] = static_cast<uint8_t>(value);
            // Two-byte values are stored low byte first: 0x1234 becomes 0x34, 0x12.
            if (Vexor::ValueSize(p->Type) == 2) at[1] = static_cast<uint8_t>(value >> 8);
        }
    }
}

// Returns a new reference, which the caller must release or hand on.
PyObject* Instance::Global(const char* name) {
    InterpreterEntry entry(vexor_->Interpreter());
    PyObject* value = PyObject_GetAttrString(vexor_->ScriptModule(), name);
    if (!value) {
        PyErr_Print();
        Fail(std::string("no global ") + name);
    }
    return value;
}

long Instance::IntGlobal(const char* name) {
    PyObject* value = Global(name);
    InterpreterEntry entry(vexor_->Interpreter());
    const long result = PyLong_AsLong(value);
    Py_DECREF(value);
    return result;
}

}  // namespace bench
