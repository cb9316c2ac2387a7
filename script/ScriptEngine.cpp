// Building the buzz module, the run-scripts question, loading the script as a
// module named after the machine, and the script state's way through marshal.
#include "api/BuzzModule.h"
#include "api/HostText.h"
#include "hostwin/HostMainWindow.h"
#include "machine/SongData.h"
#include "machine/Vexor.h"
#include "machine/Files.h"
#include "script/ErrorPrinter.h"
#include "script/Guards.h"
#include "script/ScriptThreads.h"

#include <algorithm>
#include <array>
#include <cctype>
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
    "Python by its own authors, embedded here.\n",
    "\n",
};

const char kQuestion[] =
    "WARNING!\n\nYou are about to load a Machine that\nmight possibly contain malicious code.\n\n"
    "Do want to proceed script execution?";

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
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideSize, utf8.data(), static_cast<int>(utf8.size()),
                        nullptr, nullptr);
    return utf8;
}

}  // namespace

PyObject* Vexor::InstallBuzzModule(ScriptThreads& threads) {
    PyObject* buzz = NewBuzzModule();
    if (!buzz) {
        PrintPendingError(this);
        return nullptr;
    }
    PyRef sys(PyImport_ImportModule("sys"));
    if (!sys || PyObject_SetAttrString(sys.get(), "stdout", buzz) < 0 ||
        PyObject_SetAttrString(sys.get(), "stderr", buzz) < 0)
        PyErr_Clear();
    if (!threads.Install()) PrintPendingError(this);
    return buzz;
}

_ts* Vexor::NewInterpreter() { return Garvish::CreateLocalInterpreter({HostCodePage().module}); }

void Vexor::CreateBuzzModule() { buzzModule_ = BuildBuzzModule(interpreter_, *threads_); }

PyObject* Vexor::BuildBuzzModule(_ts* interpreter, ScriptThreads& threads) {
    ProcessLock lock;
    CurrentInstance current(lock, this);
    InterpreterEntry entry(lock, interpreter);
    PyObject* buzz = InstallBuzzModule(threads);
    if (buzz) WriteBannerWhileAsking();
    return buzz;
}

void Vexor::WriteBannerWhileAsking() {
    if (g_askBeforeRunning)
        for (const char* text : kBanner) AddText(text);
}

PyObject* Vexor::CompileScript(const std::string& text) {
    PyRef fileName(StrFromHost(MachineName() + ".py"));
    const std::string source = CompilableSource(text);
    // compile() of the bytes: the C string that Py_CompileStringObject takes
    // would end at a NUL byte, which compile() refuses as Python does.
    PyRef bytes(PyBytes_FromStringAndSize(source.data(), static_cast<Py_ssize_t>(source.size())));
    PyRef builtins(PyImport_ImportModule("builtins"));
    PyRef compile(builtins ? PyObject_GetAttrString(builtins.get(), "compile") : nullptr);
    return fileName && bytes && compile
               ? PyObject_CallFunction(compile.get(), "OOs", bytes.get(), fileName.get(), "exec")
               : nullptr;
}

PyObject* Vexor::RunScript(PyObject* code) {
    PyRef moduleName(StrFromHost(MachineName()));
    return moduleName ? PyImport_ExecCodeModuleObject(moduleName.get(), code, nullptr, nullptr) : nullptr;
}

void Vexor::ReleaseScript() {
    ProcessLock lock;
    CurrentInstance current(lock, this);
    InterpreterEntry entry(lock, interpreter_);
    Py_CLEAR(module_);
    Py_CLEAR(code_);
}

bool Vexor::LoadScript() {
    // The machine's first interpreter, in which nothing has run yet, takes
    // the script itself: a new one would be the same, for milliseconds of
    // the GIL.
    bool inPlace = false;
    {
        ProcessLock lock;
        inPlace = std::exchange(pristine_, false);
    }
    // The old script's threads stop before the lock is taken here, so that
    // one waiting for it can end.
    const bool threadsStopped = inPlace || threads_->StopAll();
    // The replacement is made before the old one ends, so that a failure
    // leaves the instance with a working interpreter. Making one and ending
    // one take milliseconds and need only the GIL: both happen outside the
    // lock. Until the swap no dispatch can reach the new interpreter, so its
    // module is built and the script compiled there in short holds of the
    // lock; one hold then swaps the interpreters and runs the module code.
    _ts* fresh = inPlace ? interpreter_ : NewInterpreter();
    if (!fresh) {
        AddText("Vexor: no new interpreter could be created; the script was not loaded.\n");
        return false;
    }
    std::shared_ptr<ScriptThreads> freshThreads =
        inPlace ? threads_ : std::make_shared<ScriptThreads>(*this, fresh);
    PyObject* freshBuzz = buzzModule_;
    if (inPlace)
        WriteBannerWhileAsking();  // as a new module's building does
    else
        freshBuzz = BuildBuzzModule(fresh, *freshThreads);
    PyObject* code = nullptr;  // owned, of the new interpreter
    if (!scriptText_.empty()) {
        ProcessLock lock;
        CurrentInstance current(lock, this);
        InterpreterEntry entry(lock, fresh);
        code = CompileScript(scriptText_);
        if (!code) PrintPendingError(this);
    }
    _ts* old = nullptr;
    const bool loaded = [&] {
        ProcessLock lock;
        ReleaseScript();
        if (!inPlace) {
            threads_->Orphan();
            {
                std::lock_guard<std::mutex> replacing(interpreterMutex_);
                old = std::exchange(interpreter_, fresh);
            }
            threads_ = std::move(freshThreads);
            buzzModule_ = freshBuzz;
        }
        if (!code) return false;
        CurrentInstance current(lock, this);
        InterpreterEntry entry(lock, interpreter_);
        code_ = code;
        module_ = RunScript(code_);
        if (!module_) {
            PrintPendingError(this);
            return false;
        }
        DeliverState();
        return true;
    }();
    // A thread still blocked in C keeps its interpreter: ending it would abort.
    if (threadsStopped) Garvish::DestroyLocalInterpreter(old);
    return loaded;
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
    const std::string path = WatchedPath();
    if (path.empty()) return;
    std::string bytes;
    if (!ReadFileBytes(path, bytes, kMaxScriptFile)) {
        AddText(("Vexor: " + path + " cannot be read; the running script goes on.\n").c_str());
        return;
    }
    const std::string text = FromTextMode(bytes);
    _ts* fresh = NewInterpreter();
    if (!fresh) {
        AddText("Vexor: no new interpreter could be created; the running script goes on.\n");
        return;
    }
    auto freshThreads = std::make_shared<ScriptThreads>(*this, fresh);
    std::array<PyObject*, kHandlerCount> handlers{};
    PyObject* freshBuzz = nullptr;
    PyObject* freshCode = nullptr;
    PyObject* freshModule = nullptr;
    _ts* going = fresh;
    std::shared_ptr<ScriptThreads> goingThreads = freshThreads;
    PyObject* goingModule = nullptr;
    PyObject* goingCode = nullptr;
    {
        ProcessLock lock;
        CurrentInstance current(lock, this);
        {
            InterpreterEntry entry(lock, interpreter_);
            for (int h = 0; h < kHandlerCount; ++h) handlers[h] = Py_XNewRef(slots_[h]->callable);
        }
        const std::vector<char> stateBefore = state_;
        CaptureState();  // the old script's OnSave, for the new one's OnLoad
        {
            InterpreterEntry entry(lock, fresh);
            freshBuzz = InstallBuzzModule(*freshThreads);
            freshCode = freshBuzz ? CompileScript(text) : nullptr;
            freshModule = freshCode ? RunScript(freshCode) : nullptr;
            if (!freshModule) {
                PrintPendingError(this);
                // The running script stays as it was: its own handlers back in their slots.
                for (int h = 0; h < kHandlerCount; ++h) {
                    PyObject* registered = std::exchange(slots_[h]->callable, std::exchange(handlers[h], nullptr));
                    Py_XDECREF(registered);
                }
                goingCode = freshCode;
            }
        }
        if (freshModule) {
            goingModule = module_;
            goingCode = code_;
            going = interpreter_;
            goingThreads = threads_;
            {
                std::lock_guard<std::mutex> replacing(interpreterMutex_);
                interpreter_ = fresh;
            }
            threads_ = freshThreads;
            buzzModule_ = freshBuzz;
            module_ = freshModule;
            code_ = freshCode;
            scriptText_ = text;
            DeliverState();
            AddText(("Vexor: reloaded " + path + "\n").c_str());
        } else {
            state_ = stateBefore;
            AddText(("Vexor: " + path + " was not loaded; the running script goes on.\n").c_str());
        }
    }
    // The interpreter that goes: its threads stop without the lock (one may
    // wait for it), and it ends without it.
    const bool stopped = goingThreads->StopAll();
    {
        ProcessLock lock;
        InterpreterEntry entry(lock, going);
        Py_XDECREF(goingModule);
        Py_XDECREF(goingCode);
        for (PyObject*& handler : handlers) Py_CLEAR(handler);
        goingThreads->Orphan();
    }
    if (stopped) Garvish::DestroyLocalInterpreter(going);
}

void Vexor::RunLoadGate() {
    if (scriptText_.empty()) return;
    if (g_askBeforeRunning) {
        const int answer =
            MessageBoxA(FindHostMainWindow(), kQuestion, "Vexor", MB_ICONWARNING | MB_YESNO);
        g_scriptsAllowed = answer == IDYES;
        g_askBeforeRunning = false;
    }
    if (g_scriptsAllowed) LoadScript();
}

void Vexor::CaptureState() {
    ProcessLock lock;
    CurrentInstance current(lock, this);
    InterpreterEntry entry(lock, interpreter_);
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
        InterpreterEntry entry(lock, interpreter_);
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

}  // namespace Tamsic
