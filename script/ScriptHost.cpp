// The script host: generations built, module code compiled and run (on a
// thread of its own while the window thread dispatches), the one swap, generations
// ended, and interrupts of runaway code. The window thread never waits for
// an interrupt: a thread of the machine's own takes the interpreter's GIL (a
// long call in C may hold it for as long as it runs) and sets
// KeyboardInterrupt in the code that the interrupt is for.
#include "script/ScriptHost.h"

#include "api/BuzzModule.h"
#include "api/HostText.h"
#include "host/HostEdge.h"
#include "runtime/Guards.h"
#include "runtime/PythonEdge.h"
#include "runtime/Waits.h"
#include "script/ConsoleThread.h"
#include "script/ErrorPrinter.h"
#include "script/Restrictions.h"
#include "script/ScriptMachine.h"
#include "script/ScriptThreads.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

namespace Tamsic {

namespace {

bool IsUtf8(const std::string& text) {
    return text.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                               static_cast<int>(text.size()), nullptr, 0) > 0;
}

// A coding comment, as the compiler looks for it on the first two lines.
bool DeclaresEncoding(std::string_view line) {
    const size_t hash = line.find_first_not_of(" \t\f");
    if (hash == std::string_view::npos || line[hash] != '#') return false;
    for (size_t at = line.find("coding", hash); at != std::string_view::npos; at = line.find("coding", at + 1)) {
        size_t i = at + 6;
        if (i >= line.size() || (line[i] != ':' && line[i] != '=')) continue;
        i = line.find_first_not_of(" \t", i + 1);
        if (i == std::string_view::npos) return false;
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') return true;
    }
    return false;
}

bool DeclaresEncoding(const std::string& text) {
    const std::string_view all(text);
    const size_t firstEnd = std::min(all.find('\n'), all.size());
    if (DeclaresEncoding(all.substr(0, firstEnd))) return true;
    if (firstEnd == all.size()) return false;
    const std::string_view rest = all.substr(firstEnd + 1);
    return DeclaresEncoding(rest.substr(0, std::min(rest.find('\n'), rest.size())));
}

// Text that is neither UTF-8 nor declares its encoding was written in the
// host's code page: it is compiled from its UTF-8 form.
std::string CompilableSource(const std::string& text) {
    if (IsUtf8(text) || DeclaresEncoding(text)) return text;
    const int size = static_cast<int>(text.size());
    std::vector<WCHAR> wide(MultiByteToWideChar(HostCodePage().number, 0, text.data(), size, nullptr, 0));
    const int wideSize = static_cast<int>(wide.size());
    MultiByteToWideChar(HostCodePage().number, 0, text.data(), size, wide.data(), wideSize);
    std::string utf8(WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideSize, nullptr, 0, nullptr, nullptr), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideSize, utf8.data(), static_cast<int>(utf8.size()), nullptr,
                        nullptr);
    return utf8;
}

// The text registered with linecache under the script's file name, so that
// every traceback (the machine's own and the traceback module's) shows the
// lines the machine runs, whatever the file on disk holds by now. Inside an
// entry; a failure only costs the source lines.
void RegisterSourceLines(PyObject* fileName, const std::string& source) {
    PyRef bytes(PyBytes_FromStringAndSize(source.data(), static_cast<Py_ssize_t>(source.size())));
    PyRef util(DeclaresEncoding(source) ? PyImport_ImportModule("importlib.util") : nullptr);
    PyRef text(util ? PyObject_CallMethod(util.get(), "decode_source", "O", bytes.get())
                    : PyUnicode_Decode(source.data(), static_cast<Py_ssize_t>(source.size()), "utf-8-sig", "replace"));
    // Universal newlines, as the compiler counts lines.
    PyRef io(text ? PyImport_ImportModule("io") : nullptr);
    PyRef stream(io ? PyObject_CallMethod(io.get(), "StringIO", "OO", text.get(), Py_None) : nullptr);
    PyRef lines(stream ? PyObject_CallMethod(stream.get(), "readlines", nullptr) : nullptr);
    PyRef linecache(lines ? PyImport_ImportModule("linecache") : nullptr);
    PyRef cache(linecache ? PyObject_GetAttrString(linecache.get(), "cache") : nullptr);
    // No modification time: linecache then never checks the file on disk.
    PyRef entry(cache ? Py_BuildValue("(nOOO)", PyUnicode_GET_LENGTH(text.get()), Py_None, lines.get(), fileName)
                      : nullptr);
    if (!entry || PyObject_SetItem(cache.get(), fileName, entry.get()) < 0) PyErr_Clear();
}

// Inside an entry: the script text compiled under `name`, its lines
// registered with linecache under that name; null (an error set) on failure.
PyObject* CompileScript(const std::string& text, const std::string& name) {
    PyRef fileName(StrFromHost(name));
    const std::string source = CompilableSource(text);
    if (!fileName) return nullptr;
    RegisterSourceLines(fileName.get(), source);
    // The compiler would read the C string only up to a NUL byte, which
    // compile() refuses as Python does. compile() itself is not called: it
    // makes the interpreter's whole set of syntax tree classes.
    if (source.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_SyntaxError, "source code string cannot contain null bytes");
        return nullptr;
    }
    PyCompilerFlags flags = {PyCF_SOURCE_IS_UTF8, PY_MINOR_VERSION};
    return Py_CompileStringObject(source.c_str(), fileName.get(), Py_file_input, &flags, -1);
}

// Inside an entry: the compiled code run as the module of that name. Its
// import record (`__spec__`) keeps the file name as given as its origin
// (CPython would make a Windows path an absolute path below the current
// folder), so that its repr shows that path.
PyObject* RunScript(PyObject* code, const std::string& name) {
    PyRef moduleName(StrFromHost(name));
    PyObject* module = moduleName ? PyImport_ExecCodeModuleObject(moduleName.get(), code, nullptr, nullptr) : nullptr;
    PyRef record(module ? PyObject_GetAttrString(module, "__spec__") : nullptr);
    PyRef given(record ? PyObject_GetAttrString(code, "co_filename") : nullptr);
    if (module && (!given || PyObject_SetAttrString(record.get(), "origin", given.get()) < 0)) PyErr_Clear();
    return module;
}

// Script code that the end of a generation runs (atexit functions,
// finalizers, __del__) is stopped from this long on, line by line...
constexpr DWORD kEndStopMs = 1500;
// ...and the end is waited for this long: past it, its interpreter is left.
constexpr DWORD kEndWaitMs = 3000;

// The ending thread's own: when its script code is stopped.
thread_local DWORD t_stopAt = 0;

// A trace function: from t_stopAt on, every line and call of Python code
// raises SystemExit, so that a loop that catches it meets it again.
int StopWhenDue(PyObject*, PyFrameObject*, int what, PyObject*) {
    if ((what != PyTrace_LINE && what != PyTrace_CALL) || static_cast<LONG>(GetTickCount() - t_stopAt) < 0) return 0;
    PyErr_SetString(PyExc_SystemExit, "the machine's script did not end in time");
    return -1;
}

// What the end of a generation runs of the script before the interpreter's
// own end: its exit functions, then the collection of what is left.
const char kEndSource[] =
    "import atexit, gc\n"
    "atexit._run_exitfuncs()\n"
    "atexit._clear()\n"
    "gc.collect()\n";

// [a thread of its own] The generation's script code run out under the
// trace, then its interpreter ended. Holds the generation while it works.
DWORD EndHeldGeneration(Generation& going) {
    // Its last state is the one the end frees: nothing of it outlives the thread.
    Garvish::ThisThreadTicks();
    t_stopAt = GetTickCount() + kEndStopMs;
    // What runs from here on (finalizers, atexit functions) finds its machine gone.
    ScriptThreadCall::ActingFor acting(*going.threads);
    std::lock_guard<std::mutex> ending(going.ending);
    {
        InterpreterWithoutLock entry(going.interpreter);
        // Stays set through the interpreter's own end.
        PyEval_SetTrace(&StopWhenDue, nullptr);
        for (HandlerSlot& slot : going.slots) slot.Empty();
        if (going.module) PyDict_Clear(PyModule_GetDict(going.module.get()));
        going.module = PyRef();
        going.code = PyRef();
        PyRef ran(RunMachineSource(kEndSource));
        if (!ran) PyErr_Clear();
    }
    going.ended = Garvish::DestroyLocalInterpreter(going.interpreter);
    return 0;
}

DWORD WINAPI EndGeneration(void* raw) {
    const std::unique_ptr<std::shared_ptr<Generation>> held(static_cast<std::shared_ptr<Generation>*>(raw));
    return AtHostEdge("ending an interpreter", DWORD{1}, [&] { return EndHeldGeneration(**held); });
}

// The exception raised in every thread that runs the generation's Python
// code (in the one of that id alone if `onlyIdent` is not 0), from a thread
// of its own: returns at once.
void RaiseSoon(std::shared_ptr<Generation> generation, PyObject* exception, unsigned long onlyIdent = 0) {
    _ts* interpreter = generation->interpreter;
    WithinGeneration(
        std::move(generation),
        [interpreter, exception, onlyIdent] { Garvish::RaiseInRunningThreads(interpreter, exception, onlyIdent); }, 0);
}

// A thread of its own, with a script's stack, that runs `entry` on a
// reference to `job` which it takes over (TakeJob); null if none was made.
template <class Job>
HANDLE StartWithJob(LPTHREAD_START_ROUTINE entry, const std::shared_ptr<Job>& job) {
    auto* handed = new std::shared_ptr<Job>(job);
    HANDLE thread =
        CreateThread(nullptr, Garvish::kScriptThreadStack, entry, handed, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) delete handed;
    return thread;
}

template <class Job>
std::shared_ptr<Job> TakeJob(void* raw) {
    const std::unique_ptr<std::shared_ptr<Job>> handed(static_cast<std::shared_ptr<Job>*>(raw));
    return std::move(*handed);
}

// A generation's threads get this long to stop, the wait for its GIL included.
constexpr DWORD kStopThreadsMs = 2000;

// How a generation's threads took their stop.
enum class ThreadsStop { kStopped, kStillRunning, kGilHeld };

// Outside any entry: SystemExit in every thread the generation's script
// started, then a join, all within kStopThreadsMs. The GIL is taken on a
// thread of its own: one of the script's threads may keep it in C.
ThreadsStop StopThreads(const std::shared_ptr<Generation>& going) {
    const DWORD deadline = GetTickCount() + kStopThreadsMs;
    const std::shared_ptr<ScriptThreads> threads = going->threads;
    auto running = std::make_shared<std::vector<HANDLE>>();
    if (Garvish::GilHeldHere(going->interpreter)) {
        // A handler further up this thread's stack holds it: the stop needs no other thread.
        InterpreterWithoutLock entry(going->interpreter);
        *running = threads->RaiseStop();
    } else if (!WithinGeneration(
                   going, [threads, running] { *running = threads->RaiseStop(); }, kStopThreadsMs)) {
        return ThreadsStop::kGilHeld;
    }
    return ScriptThreads::Join(*running, deadline) ? ThreadsStop::kStopped : ThreadsStop::kStillRunning;
}

// An interpreter that cannot end: its references released, the rest left,
// once its GIL is free; returns at once.
void ReleaseUnended(const std::shared_ptr<Generation>& going) {
    WithinGeneration(
        going,
        [going] {
            ScriptThreadCall::ActingFor acting(*going->threads);
            for (HandlerSlot& slot : going->slots) slot.Empty();
            going->module = PyRef();
            going->code = PyRef();
        },
        0);
}

// Module code that a stop request finds running gets this long to stop.
constexpr DWORD kStopBuildingMs = 2000;
// Module code of a load that runs this long is said on the console; at the
// bound it is stopped, as a stop request would.
constexpr DWORD kLongLoadMs = 10000;
constexpr DWORD kLoadBoundMs = 60000;

// Waits that end for a reason of their own: the machine went (from a
// message that the wait dispatched).
constexpr DWORD kMachineGone = WAIT_IO_COMPLETION;

// Waits for one of `waits`, at most `ms`. `pumping`: this thread's messages
// are dispatched meanwhile, as a modal loop does; kMachineGone once `alive`
// expired in one of them. A WM_QUIT stops the dispatching and is posted again
// when the wait is over.
DWORD WaitDispatching(const HANDLE* waits, DWORD count, DWORD ms, bool pumping, const std::weak_ptr<void>& alive) {
    const DWORD start = GetTickCount();
    bool quit = false;
    WPARAM quitCode = 0;
    DWORD woke;
    for (;;) {
        const DWORD spent = GetTickCount() - start;
        const DWORD left = ms == INFINITE ? INFINITE : ms > spent ? ms - spent : 0;
        if (!pumping || quit) {
            woke = WaitForMultipleObjects(count, waits, FALSE, left);
            break;
        }
        woke = MsgWaitForMultipleObjects(count, waits, FALSE, left, QS_ALLINPUT);
        if (woke != WAIT_OBJECT_0 + count) break;
        MSG msg;
        while (!quit && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                quit = true;
                quitCode = msg.wParam;
                break;
            }
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
            if (alive.expired()) return kMachineGone;
        }
    }
    if (quit) PostQuitMessage(static_cast<int>(quitCode));
    return woke;
}

}  // namespace

// Module code run on a thread of its own; the thread and the caller that
// waits for it share it. Whichever of the two is done first settles it: a
// caller that gave up leaves the generation to the thread, which ends it.
struct ModuleJob {
    std::shared_ptr<Generation> generation;
    std::function<bool()> work;
    bool result = false;
    std::atomic<bool> settled{false};
    HANDLE thread = nullptr;  // the caller's, closed when its wait is over
    DWORD waiter = 0;         // the caller's thread
};

namespace {

// [a thread of its own] The job in a state of its own.
DWORD WINAPI RunModuleJob(void* raw) {
    const std::shared_ptr<ModuleJob> job = TakeJob<ModuleJob>(raw);
    {
        OwnThreadState state(job->generation->interpreter);
        if (state) job->result = job->work();
    }
    job->work = nullptr;
    if (!job->settled.exchange(true)) return 0;
    // Left behind: its generation never ran and ends here, unless a thread
    // of its script is still blocked in it.
    const bool stopped = StopThreads(job->generation) == ThreadsStop::kStopped;
    {
        ProcessLock lock;
        job->generation->threads->Orphan(ScriptThreads::Cut::kMachineGone);
    }
    if (stopped)
        EndGeneration(new std::shared_ptr<Generation>(std::move(job->generation)));
    else
        ReleaseUnended(job->generation);
    return 0;
}

// A call run in the running generation on a thread of its own; the thread
// and the caller that waits for it share it, and whichever is done first
// settles it: a caller that gave up counts the call as left running in the
// generation, and the thread takes it off that count when it returns.
struct RunningCall {
    std::shared_ptr<Generation> generation;
    std::function<void()> work;
    std::atomic<unsigned long> ident{0};
    std::atomic<bool> settled{false};
};

// [a thread of its own] The call in a state of its own, acting for the script.
DWORD WINAPI RunRunningCall(void* raw) {
    const std::shared_ptr<RunningCall> call = TakeJob<RunningCall>(raw);
    AtHostEdge("a script's call", [&] {
        Generation& generation = *call->generation;
        ScriptThreadCall::ActingFor acting(*generation.threads);
        _ts* own = Garvish::AttachScriptThread(generation.interpreter);
        if (!own) return;
        call->ident = PyThread_get_thread_ident();
        AtHostEdge("a script's call", [&] { call->work(); });
        call->work = nullptr;
        Garvish::DetachScriptThread(own);
    });
    if (call->settled.exchange(true)) --call->generation->callsLeft;
    return 0;
}

}  // namespace

ScriptHost::ScriptHost(ScriptMachine& machine, std::function<HWND()> consoleFrame)
    : machine_(machine),
      consoleFrame_(std::move(consoleFrame)),
      consoleThread_(std::make_unique<ConsoleThread>(machine)),
      stopBuilding_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

ScriptHost::~ScriptHost() {
    if (stopBuilding_) CloseHandle(stopBuilding_);
}

bool ScriptHost::Begin() {
    script_ = NewGeneration();
    if (!script_) return false;
    staged_.store(script_.get());  // the audio thread makes its state at its first tick
    return true;
}

void ScriptHost::Close(bool calledUpThisStack) {
    StopLoadUpThisStack();
    alive_.reset();
    consoleThread_->Close();  // the generation's end stops what it runs
    std::shared_ptr<Generation> going;
    {
        MachineLockHeld lock(*lock_);
        going = SwapIn(lock, nullptr);
    }
    if (calledUpThisStack && going)
        LeaveToHandlerUpThisStack(std::move(going));
    else
        End(std::move(going));
    consoleThread_.reset();
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): takes the caller's reference over
void ScriptHost::LeaveToHandlerUpThisStack(std::shared_ptr<Generation> going) {
    StopThreads(going);
    {
        ProcessLock lock;
        going->threads->Orphan(ScriptThreads::Cut::kMachineGone);
    }
    machine_.AddText("Vexor: the machine was removed while its handler ran; its interpreter is left running.\n");
    // Kept for good: the handler's frames use both once the destruction returns to them.
    new std::shared_ptr<Generation>(std::move(going));
    new std::shared_ptr<MachineLock>(lock_);
}

std::shared_ptr<Generation> ScriptHost::RunningHeld() {
    std::lock_guard<std::mutex> reading(scriptMutex_);
    return script_;
}

bool ScriptHost::Bound(Handler h) const {
    std::lock_guard<std::mutex> reading(scriptMutex_);
    return script_ && script_->slots[h].bound.load(std::memory_order_acquire);
}

PyObject* ScriptHost::InstallBuzzModule(Generation& generation) {
    PyObject* buzz = NewBuzzModule(generation);
    if (!buzz) {
        PrintPendingError(&machine_);
        return nullptr;
    }
    PyRef sys(PyImport_ImportModule("sys"));
    if (!sys || PyObject_SetAttrString(sys.get(), "stdout", buzz) < 0 ||
        PyObject_SetAttrString(sys.get(), "stderr", buzz) < 0)
        PyErr_Clear();
    if (!generation.threads->Install()) PrintPendingError(&machine_);
    if (!InstallRestrictions()) PrintPendingError(&machine_);
    return buzz;
}

std::shared_ptr<Generation> ScriptHost::NewGeneration() {
    _ts* interpreter = Garvish::CreateLocalInterpreter({HostCodePage().module});
    if (!interpreter) return nullptr;
    std::shared_ptr<Generation> generation;
    try {
        generation = std::make_shared<Generation>(interpreter);
        generation->threads = std::make_shared<ScriptThreads>(machine_, interpreter);
    } catch (const std::bad_alloc&) {
        Garvish::DestroyLocalInterpreter(interpreter);  // nothing of it has run yet
        return nullptr;
    }
    // No dispatch reaches the new interpreter yet: its own GIL is enough.
    ScriptThreadCall::ActingFor acting(*generation->threads);
    InterpreterWithoutLock entry(interpreter);
    generation->buzz = InstallBuzzModule(*generation);
    BindPromptNames(*generation);
    return generation;
}

bool ScriptHost::RunModuleCode(const std::shared_ptr<Generation>& building, const ScriptSource& script,
                               bool stoppable) {
    building->pristine = false;
    // Touches nothing of the machine's but through the generation, whose
    // threads' link the machine cuts before it goes: a run left behind may
    // outlive the machine.
    std::function<bool()> run = [building, script] {
        Generation& generation = *building;
        ScriptThreads& threads = *generation.threads;
        ScriptThreadCall::ActingFor acting(threads);
        bool threading;
        {
            InterpreterWithoutLock entry(generation.interpreter);
            // A text too large to copy fails as the compiler would: MemoryError.
            generation.code =
                PyRef(script.text.empty() ? nullptr
                                          : AtPythonEdge([&] { return CompileScript(script.text, script.fileName); }));
            generation.module = PyRef(generation.code ? RunScript(generation.code.get(), script.moduleName) : nullptr);
            if (!generation.module)
                PrintPendingError([&threads](const char* text) {
                    if (!threads.AddText(text)) OutputDebugStringA(text);
                });
            BindPromptNames(generation);
            threading = PyDict_GetItemString(PyImport_GetModuleDict(), "threading") != nullptr;  // borrowed
        }
        // A script that may start threads from its handlers has one made
        // ahead here, off the audio thread, for its first start.
        if (threading && generation.module) threads.KeepOneInReserve();
        return static_cast<bool>(generation.module);
    };
    // An interrupt reaches the module code too.
    BuildingGeneration marked(*this, building);
    const bool pumping = OnConsoleWindowThread();
    return pumping || stoppable ? RunStoppable(building, std::move(run), pumping) : run();
}

void ScriptHost::Replace(std::shared_ptr<Generation> fresh, const std::function<bool()>& before,
                         const std::function<void()>& after) {
    if (!OnTickThread()) AwaitTickState(*fresh);
    std::shared_ptr<Generation> going;
    {
        MachineLockHeld lock(*lock_);
        if (before && !before()) {
            going = std::move(fresh);
        } else {
            going = SwapIn(lock, std::move(fresh));
            if (after) after();
        }
    }
    End(std::move(going));
}

std::shared_ptr<Generation> ScriptHost::SwapIn(const MachineLockHeld&, std::shared_ptr<Generation> fresh) {
    std::lock_guard<std::mutex> replacing(scriptMutex_);
    // From the swap on, the old script's threads (their `finally` clauses as
    // they stop included) cannot undo what the new script set up.
    if (script_ && fresh) script_->threads->Orphan(ScriptThreads::Cut::kReplaced);
    return std::exchange(script_, std::move(fresh));
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): takes the caller's reference over
void ScriptHost::End(std::shared_ptr<Generation> going) {
    // An end cut short leaves the interpreter running, as a thread that would not stop does.
    AtHostEdge("ending a script", [&] { EndUnguarded(std::move(going)); });
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): takes the caller's reference over
void ScriptHost::EndUnguarded(std::shared_ptr<Generation> going) {
    if (!going || going->handedOver) return;
    {
        std::lock_guard<std::mutex> staging(stagedMutex_);
        if (staged_.load(std::memory_order_relaxed) == going.get()) staged_.store(nullptr, std::memory_order_relaxed);
    }
    // Its threads stop without the lock, since one may be waiting for it;
    // so does a typed line that runs in it. Neither waits for its GIL here.
    const ThreadsStop threads = StopThreads(going);
    const bool lineLeft = threads != ThreadsStop::kGilHeld && consoleThread_->Leave(going);
    {
        // A buzz call of a thread left running holds the process lock while
        // it acts on the machine (HostCall), so it ends before this.
        ProcessLock lock;
        going->threads->Orphan(ScriptThreads::Cut::kMachineGone);
    }
    if (threads == ThreadsStop::kGilHeld) {
        machine_.AddText(
            "Vexor: a thread of the script, or a typed line, keeps its interpreter in a call into C (no other "
            "thread had it within 2 s); that call and the interpreter are left running.\n");
        ReleaseUnended(going);
        return;
    }
    if (threads == ThreadsStop::kStillRunning || !lineLeft || going->callsLeft > 0) {
        // A thread still blocked in C keeps its interpreter: ending it would abort.
        machine_.AddText(
            "Vexor: a thread, a typed line or a call of the script did not stop within 2 s (it caught the stop, or "
            "is blocked in a call); its interpreter is left running.\n");
        ReleaseUnended(going);
        return;
    }
    if (!EndBounded(std::move(going)))
        machine_.AddText(
            "Vexor: the script's interpreter did not end within 3 s (an atexit function, __del__ or "
            "finalizer blocked in a call); it is left running.\n");
}

bool ScriptHost::EndBounded(std::shared_ptr<Generation> going) {
    auto* job = new std::shared_ptr<Generation>(std::move(going));
    HANDLE thread = CreateThread(nullptr, Garvish::kScriptThreadStack, &EndGeneration, job,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) {
        EndGeneration(job);
        return true;
    }
    // Past the wait the thread keeps the generation; it holds no lock of ours.
    const bool ended = WaitAnswering(thread, kEndWaitMs);
    CloseHandle(thread);
    return ended;
}

void ScriptHost::EnsureThisThreadState() {
    _ts* running;
    {
        MachineLockHeld lock(*lock_);
        running = script_->interpreter;
    }
    InterpreterWithoutLock entry(running);
}

// Waits, off the audio thread, until the audio thread has made its thread
// state for the generation's interpreter (at a tick, when no other
// interpreter is being made or ended): its first dispatch after the swap then
// waits on nothing of the runtime's. A machine that does not tick is not
// waited for.
void ScriptHost::AwaitTickState(Generation& generation) {
    constexpr DWORD kMaxWaitMs = 200;
    {
        std::lock_guard<std::mutex> staging(stagedMutex_);
        staged_.store(&generation, std::memory_order_release);
    }
    const DWORD start = GetTickCount();
    while (!generation.tickReady.load(std::memory_order_acquire) && GetTickCount() - start < kMaxWaitMs &&
           GetTickCount() - lastTickMs_.load(std::memory_order_relaxed) < kMaxWaitMs)
        Sleep(1);
}

void ScriptHost::PrepareTickState() {
    // The mutex keeps the generation from ending meanwhile; never waited for.
    std::unique_lock<std::mutex> staging(stagedMutex_, std::try_to_lock);
    Generation* staged = staged_.load(std::memory_order_relaxed);
    if (!staging || !staged || staged->tickReady.load(std::memory_order_relaxed)) return;
    if (_ts* state = Garvish::PrepareThisThread(staged->interpreter)) {
        staged->tickThread = GetCurrentThreadId();
        staged->tickState = state;
        staged->tickReady.store(true, std::memory_order_release);
    }
}

bool ScriptHost::OnTickThread() const { return GetCurrentThreadId() == tickThread_.load(std::memory_order_relaxed); }

ScriptHost::BuildingGeneration::BuildingGeneration(ScriptHost& host, const std::shared_ptr<Generation>& building)
    : host_(host), alive_(host.alive_) {
    std::lock_guard<std::mutex> marking(host_.scriptMutex_);
    host_.building_ = building;
}

ScriptHost::BuildingGeneration::~BuildingGeneration() {
    if (alive_.expired()) return;
    std::lock_guard<std::mutex> marking(host_.scriptMutex_);
    host_.building_.reset();
}

bool ScriptHost::OnConsoleWindowThread() const {
    const HWND frame = consoleFrame_();
    return frame && GetWindowThreadProcessId(frame, nullptr) == GetCurrentThreadId() && !lock_->HeldHere();
}

void ScriptHost::Interrupt() {
    std::shared_ptr<Generation> running, building;
    {
        std::lock_guard<std::mutex> reading(scriptMutex_);
        running = script_;
        building = building_;
    }
    // Ctrl+C is for a typed line that runs; else for module code that a load
    // runs; else for a handler that has been running a while, never for one
    // that merely runs at this moment.
    if (running && consoleThread_->InterruptTypedLine(running)) return;
    if (building)
        RaiseSoon(std::move(building), PyExc_KeyboardInterrupt);
    else
        InterruptLongCalls(machine_);
}

bool ScriptHost::RunInRunning(std::function<void()> work, DWORD ms) {
    auto call = std::make_shared<RunningCall>();
    call->generation = script_;
    call->work = std::move(work);
    HANDLE thread = StartWithJob(&RunRunningCall, call);
    if (!thread) return false;
    const HANDLE waits[2] = {thread, stopBuilding_};
    bool done = WaitForMultipleObjects(stopBuilding_ ? 2 : 1, waits, FALSE, ms) == WAIT_OBJECT_0;
    for (DWORD start = GetTickCount(); !done && GetTickCount() - start < kStopBuildingMs;) {
        if (const unsigned long ident = call->ident) RaiseSoon(call->generation, PyExc_SystemExit, ident);
        done = WaitAnswering(thread, 100);
    }
    CloseHandle(thread);
    if (done) return true;
    ++call->generation->callsLeft;
    if (!call->settled.exchange(true)) return false;
    --call->generation->callsLeft;  // it returned meanwhile
    return true;
}

void ScriptHost::StopBuilding() {
    if (stopBuilding_) SetEvent(stopBuilding_);
}

void ScriptHost::BuildAgain() {
    if (stopBuilding_) ResetEvent(stopBuilding_);
}

std::unique_lock<std::mutex> ScriptHost::LoadTurnUnlessStopped() {
    std::unique_lock<std::mutex> turn(loadMutex_, std::try_to_lock);
    while (!turn.owns_lock()) {
        if (!stopBuilding_ || WaitForSingleObject(stopBuilding_, 10) != WAIT_TIMEOUT) return turn;
        turn.try_lock();
    }
    return turn;
}

bool ScriptHost::RunStoppable(const std::shared_ptr<Generation>& building, std::function<bool()> work, bool pumping) {
    auto job = std::make_shared<ModuleJob>();
    job->generation = building;
    job->work = std::move(work);
    job->waiter = GetCurrentThreadId();
    HANDLE thread = StartWithJob(&RunModuleJob, job);
    if (!thread) return job->work();
    job->thread = thread;
    {
        std::lock_guard<std::mutex> marking(scriptMutex_);
        job_ = job;
    }
    const std::weak_ptr<void> alive = alive_;
    const HANDLE waits[2] = {thread, stopBuilding_};
    const DWORD count = stopBuilding_ ? 2 : 1;
    // Ends with the module code, or at a stop request: the machine's removal
    // and the end of its watch ask for it, Ctrl+C at the prompt interrupts the
    // code. Module code that runs on is said once, with the way to stop it,
    // and stopped at the bound.
    DWORD woke = WaitDispatching(waits, count, kLongLoadMs, pumping, alive);
    if (woke == WAIT_TIMEOUT) {
        machine_.AddText("Vexor: the module code of the load still runs after 10 s; Ctrl+C at the prompt stops it.\n");
        woke = WaitDispatching(waits, count, kLoadBoundMs - kLongLoadMs, pumping, alive);
        if (woke == WAIT_TIMEOUT) machine_.AddText("Vexor: the module code of the load ran 60 s; it is stopped.\n");
    }
    // The machine's destruction stopped the job (StopLoadUpThisStack).
    if (woke == kMachineGone) {
        CloseHandle(thread);
        return false;
    }
    {
        std::lock_guard<std::mutex> marking(scriptMutex_);
        job_.reset();
    }
    const bool ended = woke == WAIT_OBJECT_0 || StopJob(*job);
    CloseHandle(thread);
    return ended && job->result;
}

bool ScriptHost::StopJob(ModuleJob& job) {
    bool done = WaitForSingleObject(job.thread, 0) == WAIT_OBJECT_0;
    for (DWORD start = GetTickCount(); !done && GetTickCount() - start < kStopBuildingMs;) {
        RaiseSoon(job.generation, PyExc_SystemExit);
        done = WaitForSingleObject(job.thread, 50) == WAIT_OBJECT_0;
    }
    if (done || job.settled.exchange(true)) return true;
    job.generation->handedOver = true;
    machine_.AddText(
        "Vexor: the module code of the load did not stop within 2 s (blocked in a call); it is left running "
        "and its interpreter ends when it returns.\n");
    return false;
}

void ScriptHost::StopLoadUpThisStack() {
    std::shared_ptr<ModuleJob> job;
    {
        std::lock_guard<std::mutex> marking(scriptMutex_);
        if (job_ && job_->waiter == GetCurrentThreadId()) job = std::exchange(job_, nullptr);
    }
    // The running generation is ended by Close; a new one, which never ran, here.
    if (job && StopJob(*job) && job->generation != script_) End(job->generation);
}

}  // namespace Tamsic
