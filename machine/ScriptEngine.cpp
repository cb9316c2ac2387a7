// Building the buzz module, loading the script as a module named after the
// machine (beside the console's windows when on their thread), the one swap
// of generations, and the script state's way through marshal.
#include "api/BuzzModule.h"
#include "api/HostText.h"
#include "machine/Files.h"
#include "machine/SongData.h"
#include "machine/Vexor.h"
#include "script/ConsoleThread.h"
#include "script/ErrorPrinter.h"
#include "script/Generation.h"
#include "script/Guards.h"
#include "script/Restrictions.h"
#include "script/ScriptThreads.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace Tamsic {

namespace {

const char* const kBanner[] = {
    "Ostrel Vexor 1.5\n",
    "A control machine that runs a Python script and drives other machines.\n",
    "Machine, script engine and console by Ostrel.\n"
    "Peer controllers after the peer-control code of Corvane.\n",
    "Thanks to the testers of the early versions.\n"
    "Python 3.13 by its own authors, embedded here.\n",
    "\n",
};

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

}  // namespace

PyObject* Vexor::InstallBuzzModule(Generation& generation) {
    PyObject* buzz = NewBuzzModule(generation);
    if (!buzz) {
        PrintPendingError(this);
        return nullptr;
    }
    PyRef sys(PyImport_ImportModule("sys"));
    if (!sys || PyObject_SetAttrString(sys.get(), "stdout", buzz) < 0 ||
        PyObject_SetAttrString(sys.get(), "stderr", buzz) < 0)
        PyErr_Clear();
    if (!generation.threads->Install()) PrintPendingError(this);
    if (!InstallRestrictions()) PrintPendingError(this);
    return buzz;
}

_ts* Vexor::NewInterpreter() { return Garvish::CreateLocalInterpreter({HostCodePage().module}); }

std::shared_ptr<Generation> Vexor::NewGeneration() {
    _ts* interpreter = NewInterpreter();
    if (!interpreter) return nullptr;
    auto generation = std::make_shared<Generation>(interpreter);
    generation->threads = std::make_shared<ScriptThreads>(*this, interpreter);
    // No dispatch reaches the new interpreter yet: its own GIL is enough.
    ScriptThreadCall::ActingFor acting(*generation->threads);
    InterpreterWithoutLock entry(interpreter);
    generation->buzz = InstallBuzzModule(*generation);
    BindPromptNames(*generation);
    return generation;
}

void Vexor::CreateBuzzModule() {
    // The first generation is built by the constructor; Init shows its banner.
    WriteBannerWhileAsking();
}

void Vexor::WriteBannerWhileAsking() {
    if (g_askBeforeRunning)
        for (const char* text : kBanner) AddText(text);
}

std::string Vexor::ScriptFileName(const std::string& importPath) const {
    return importPath.empty() ? MachineName() + ".py" : importPath;
}

PyObject* Vexor::CompileScript(const std::string& text, const std::string& name) {
    PyRef fileName(StrFromHost(name));
    const std::string source = CompilableSource(text);
    if (fileName) RegisterSourceLines(fileName.get(), source);
    if (!fileName) return nullptr;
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

PyObject* Vexor::RunScript(PyObject* code) {
    PyRef moduleName(StrFromHost(MachineName()));
    return moduleName ? PyImport_ExecCodeModuleObject(moduleName.get(), code, nullptr, nullptr) : nullptr;
}

bool Vexor::RunInGeneration(const std::shared_ptr<Generation>& building, const std::string& text,
                            const std::string& fileName) {
    Generation& generation = *building;
    generation.pristine = false;
    auto run = [&] {
        ScriptThreadCall::ActingFor acting(*generation.threads);
        InterpreterWithoutLock entry(generation.interpreter);
        generation.code = text.empty() ? nullptr : CompileScript(text, fileName);
        generation.module = generation.code ? RunScript(generation.code) : nullptr;
        if (!generation.module) PrintPendingError(this);
        BindPromptNames(generation);
        return generation.module != nullptr;
    };
    // An interrupt reaches the module code too.
    BuildingGeneration marked(*this, building);
    return OnConsoleWindowThread() ? RunBesideConsole(generation, run) : run();
}

std::shared_ptr<Generation> Vexor::SwapIn(const ProcessLock&, std::shared_ptr<Generation> fresh) {
    std::lock_guard<std::mutex> replacing(scriptMutex_);
    return std::exchange(script_, std::move(fresh));
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): takes the caller's reference over
void Vexor::EndGeneration(std::shared_ptr<Generation> going) {
    if (!going) return;
    {
        std::lock_guard<std::mutex> staging(stagedMutex_);
        if (staged_.load(std::memory_order_relaxed) == going.get()) staged_.store(nullptr, std::memory_order_relaxed);
    }
    // Its threads stop without the lock, since one may be waiting for it;
    // so does a typed line that runs in it.
    const bool threadsStopped = going->threads->StopAll();
    const bool stopped = consoleThread_->Leave(*going) && threadsStopped;
    {
        ProcessLock lock;
        going->threads->Orphan();
    }
    // What runs from here on (finalizers, atexit functions) finds its machine gone.
    ScriptThreadCall::ActingFor acting(*going->threads);
    {
        InterpreterWithoutLock entry(going->interpreter);
        for (HandlerSlot& slot : going->slots) Py_CLEAR(slot.callable);
        Py_CLEAR(going->module);
        Py_CLEAR(going->code);
    }
    // A thread still blocked in C keeps its interpreter: ending it would abort.
    if (!stopped) return;
    std::lock_guard<std::mutex> ending(going->ending);
    going->ended = Garvish::DestroyLocalInterpreter(going->interpreter);
}

void Vexor::EnsureThisThreadState() {
    _ts* running;
    {
        ProcessLock lock;
        running = script_->interpreter;
    }
    InterpreterWithoutLock entry(running);
}

void Vexor::ReleaseScript() {
    ProcessLock lock;
    CurrentInstance current(lock, this);
    InterpreterEntry entry(lock, script_->interpreter);
    Py_CLEAR(script_->module);
    Py_CLEAR(script_->code);
}

// Waits, off the audio thread, until the audio thread has made its thread
// state for the generation's interpreter (at a tick, when no other
// interpreter is being made or ended): its first dispatch after the swap then
// waits on nothing of the runtime's. A machine that does not tick is not
// waited for.
void Vexor::AwaitTickState(Generation& generation) {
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

void Vexor::PrepareTickState() {
    // The usual tick: nothing staged, or its state made already; no lock.
    Generation* staged = staged_.load(std::memory_order_acquire);
    if (!staged || staged->tickReady.load(std::memory_order_relaxed)) return;
    // The mutex keeps the generation from ending meanwhile; never waited for.
    std::unique_lock<std::mutex> staging(stagedMutex_, std::try_to_lock);
    staged = staged_.load(std::memory_order_relaxed);
    if (!staging || !staged || staged->tickReady.load(std::memory_order_relaxed)) return;
    if (Garvish::PrepareThisThread(staged->interpreter)) staged->tickReady.store(true, std::memory_order_release);
}

bool Vexor::OnTickThread() const { return GetCurrentThreadId() == tickThread_.load(std::memory_order_relaxed); }

bool Vexor::LoadScript() {
    std::lock_guard<std::mutex> loading(loadMutex_);
    std::string text, fileName;
    std::shared_ptr<Generation> running;
    {
        ProcessLock lock;
        text = scriptText_;
        fileName = ScriptFileName(importPath_);
        running = script_;
    }
    // The first generation, untouched, takes the first script itself; its
    // handlers are called once the module code has run.
    if (running->pristine.exchange(false)) {
        {
            ProcessLock lock;
            running->live = false;
        }
        WriteBannerWhileAsking();
        const bool ran = RunInGeneration(running, text, fileName);
        {
            ProcessLock lock;
            running->live = true;
            if (ran) DeliverState();
        }
        return ran;
    }
    std::shared_ptr<Generation> fresh = NewGeneration();
    if (!fresh) {
        AddText("Vexor: no new interpreter could be created; the script was not loaded.\n");
        return false;
    }
    WriteBannerWhileAsking();
    const bool ran = RunInGeneration(fresh, text, fileName);
    if (!OnTickThread()) AwaitTickState(*fresh);
    std::shared_ptr<Generation> going;
    {
        ProcessLock lock;
        going = SwapIn(lock, fresh);
        if (ran) DeliverState();
    }
    EndGeneration(std::move(going));
    return ran;
}

bool Vexor::ImportScript(const std::string& path) {
    std::string bytes;
    const bool readable = ReadFileBytes(path, bytes, kMaxScriptFile);
    {
        ProcessLock lock;
        if (importPath_ != path) importPath_ = path;
        scriptText_ = readable ? FromTextMode(bytes) : std::string();
    }
    if (!readable) return false;
    if (LoadScript()) return true;
    ProcessLock lock;
    scriptText_.clear();
    return false;
}

std::string Vexor::WatchedPath() {
    ProcessLock lock;
    return watchedPath_;
}

void Vexor::ReloadWatchedImport() {
    std::lock_guard<std::mutex> loading(loadMutex_);
    const std::string path = WatchedPath();
    if (path.empty()) return;
    std::string bytes;
    if (!ReadFileBytes(path, bytes, kMaxScriptFile)) {
        AddText(("Vexor: " + path + " cannot be read; the running script goes on.\n").c_str());
        return;
    }
    const std::string text = FromTextMode(bytes);
    std::shared_ptr<Generation> fresh = NewGeneration();
    if (!fresh) {
        AddText("Vexor: no new interpreter could be created; the running script goes on.\n");
        return;
    }
    if (!RunInGeneration(fresh, text, path)) {
        AddText(("Vexor: " + path + " was not loaded; the running script goes on.\n").c_str());
        EndGeneration(std::move(fresh));
        return;
    }
    AwaitTickState(*fresh);
    EnsureThisThreadState();  // for the old script's OnSave, before the lock
    std::shared_ptr<Generation> going;
    {
        ProcessLock lock;
        CaptureState();  // the old script's OnSave, for the new one's OnLoad
        going = SwapIn(lock, fresh);
        scriptText_ = text;
        DeliverState();
    }
    AddText(("Vexor: reloaded " + path + "\n").c_str());
    EndGeneration(std::move(going));
}

void Vexor::CaptureState() {
    ProcessLock lock;
    // The song's state waits for a script still to load: it stays as it is.
    if (!script_->live || script_->pristine) return;
    CurrentInstance current(lock, this);
    InterpreterEntry entry(lock, script_->interpreter);
    PyRef result(CallSlot(kOnSave, nullptr));
    PyRef bytes(result ? PyMarshal_WriteObjectToString(result.get(), 1) : nullptr);
    if (bytes && PyBytes_GET_SIZE(bytes.get()) > kMaxSongBlock) {
        // The song reader refuses a block this large: saving it would lose it.
        AddText(("Vexor: the OnSave value takes " + std::to_string(PyBytes_GET_SIZE(bytes.get())) +
                 " bytes, more than the " + std::to_string(kMaxSongBlock) +
                 " a song can hold; the state saved before is kept.\n")
                    .c_str());
        return;
    }
    state_.clear();
    if (!result) return;
    if (!bytes) {
        PrintPendingError(this);
        return;
    }
    const char* data = PyBytes_AS_STRING(bytes.get());
    state_.assign(data, data + PyBytes_GET_SIZE(bytes.get()));
}

bool Vexor::DeliverState() {
    if (state_.empty()) return false;
    bool delivered = false;
    {
        ProcessLock lock;
        CurrentInstance current(lock, this);
        InterpreterEntry entry(lock, script_->interpreter);
        PyRef value(PyMarshal_ReadObjectFromString(state_.data(), static_cast<Py_ssize_t>(state_.size())));
        if (value) {
            PyRef args(PyTuple_Pack(1, value.get()));
            PyRef result(CallSlot(kOnLoad, args.get()));
            delivered = true;
        } else {
            PrintPendingError(this);
        }
    }
    state_.clear();
    return delivered;
}

Vexor::BuildingGeneration::BuildingGeneration(Vexor& machine, const std::shared_ptr<Generation>& building)
    : machine_(machine) {
    std::lock_guard<std::mutex> marking(machine_.scriptMutex_);
    machine_.building_ = building;
}

Vexor::BuildingGeneration::~BuildingGeneration() {
    std::lock_guard<std::mutex> marking(machine_.scriptMutex_);
    machine_.building_.reset();
}

bool Vexor::OnConsoleWindowThread() const {
    const HWND frame = windows_->ConsoleFrameWindow();
    return frame && GetWindowThreadProcessId(frame, nullptr) == GetCurrentThreadId() && !Garvish::LockHeldHere();
}

namespace {

struct BesideJob {
    _ts* interpreter;
    const std::function<bool()>* work;
    bool result = false;
};

// [a thread of its own] Its entries find the state it made.
DWORD WINAPI RunBeside(void* raw) {
    BesideJob& job = *static_cast<BesideJob*>(raw);
    OwnThreadState state(job.interpreter);
    if (!state) return 1;
    job.result = (*job.work)();
    return 0;
}

}  // namespace

bool Vexor::RunBesideConsole(Generation& generation, const std::function<bool()>& work) {
    BesideJob job{generation.interpreter, &work};
    HANDLE thread =
        CreateThread(nullptr, kScriptThreadStack, &RunBeside, &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) return work();
    // Only the console's messages: the host's windows, and so its commands
    // and a removal of this machine, wait until the module code has run.
    const HWND frame = windows_->ConsoleFrameWindow();
    while (MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0) {
        MSG msg;
        while (PeekMessageA(&msg, frame, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    DWORD exitCode = 0;
    GetExitCodeThread(thread, &exitCode);
    CloseHandle(thread);
    return exitCode == 0 ? job.result : work();
}

}  // namespace Tamsic
