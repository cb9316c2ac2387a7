// Host operations turned into calls of the script's handlers. Each dispatch
// takes the lock, reads the slot and, when it holds a callable, enters the
// interpreter under that lock; a handler that raises is printed once and its
// slot emptied.
#include "api/HostText.h"
#include "machine/Vexor.h"
#include "script/ErrorPrinter.h"
#include "script/Guards.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace Tamsic {

namespace {

// The slot's callable called, on failure the traceback printed on
// `console` and the slot emptied. Inline: every dispatch makes this call.
inline PyObject* CallHandler(Vexor* console, HandlerSlot& slot, PyObject* args) {
    if (!slot.callable) return nullptr;
    // Held while it runs: the handler may replace itself. A failing handler
    // empties its slot, whatever it put there before it raised.
    PyRef callable(Py_NewRef(slot.callable));
    PyObject* result = args ? PyObject_CallObject(callable.get(), args) : PyObject_CallNoArgs(callable.get());
    if (!result) {
        PrintPendingError(console);
        Py_CLEAR(slot.callable);
    }
    return result;
}

}  // namespace

PyObject* Vexor::CallSlot(Handler h, PyObject* args) { return CallHandler(this, script_->slots[h], args); }

namespace {
// The builder of handlers called without arguments.
struct NoArgs {};
}  // namespace

template <class BuildArgs>
void Vexor::Dispatch(Handler h, BuildArgs buildArgs) {
    // An empty slot costs the lock only: the interpreter is not entered.
    ProcessLock lock;
    CurrentInstance current(lock, this);
    Generation& running = *script_;
    if (!running.slots[h].callable) return;
    InterpreterEntry entry(lock, running.interpreter);
    PyRef args;
    if constexpr (!std::is_same_v<BuildArgs, NoArgs>) {
        args = PyRef(buildArgs());
        if (!args) {
            PrintPendingError(this);
            return;
        }
    }
    PyRef result(CallHandler(this, running.slots[h], args.get()));
}

void HOSTCALL Vexor::Tick() {
    try {
        tickThread_.store(GetCurrentThreadId(), std::memory_order_relaxed);
        lastTickMs_.store(GetTickCount(), std::memory_order_relaxed);
        PrepareTickState();
        if (loadCounter_ == 2) {
            loadCounter_ = 1;
            return;
        }
        if (loadCounter_ == 1) {
            loadCounter_ = 0;
            RunLoadGate();
        }
        // Each dispatch makes this instance current under the lock; setting
        // it here, unlocked, could steal the output of a script running on
        // another thread.
        if (pMasterInfo && !SameBytes(masterSnapshot_.data(), pMasterInfo, sizeof masterSnapshot_))
            MasterInfoChanged();
        Machine::Tick();
        if (inputWaiting_.load(std::memory_order_acquire)) RunPendingInput();
        Dispatch(kOnTick, NoArgs{});
    } catch (const std::exception& e) {
        OutputDebugStringA(e.what());
    }
}

void Vexor::MasterInfoChanged() {
    std::memcpy(masterSnapshot_.data(), pMasterInfo, sizeof masterSnapshot_);
    Dispatch(kOnMasterInfoChange, NoArgs{});
}

void Vexor::DispatchParameter(int track, int param, int value) {
    Dispatch(kOnParameter, [=] { return Py_BuildValue("(iii)", track, param, value); });
}

bool Vexor::DispatchDescribeValue(int param, int value, char* buffer, size_t size) {
    ProcessLock lock;
    CurrentInstance current(lock, this);
    if (!script_->slots[kOnDescribeValue].callable) return false;
    InterpreterEntry entry(lock, script_->interpreter);
    PyRef args(Py_BuildValue("(ii)", param, value));
    PyRef result(args ? CallSlot(kOnDescribeValue, args.get()) : nullptr);
    if (!result || !PyUnicode_CheckExact(result.get())) {
        PyErr_Clear();
        return false;
    }
    const std::string text = StrToConsole(result.get());
    const size_t length = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = 0;
    return true;
}

bool HOSTCALL Vexor::Work(float*, int, int) {
    try {
        Dispatch(kOnWork, NoArgs{});
    } catch (const std::exception& e) {
        OutputDebugStringA(e.what());
    }
    return false;
}

bool HOSTCALL Vexor::WorkMonoToStereo(float* in, float*, int count, int mode) {
    return Work(in, count, mode);
}

void HOSTCALL Vexor::Stop() {
    try {
        Dispatch(kOnStop, NoArgs{});
    } catch (const std::exception& e) {
        OutputDebugStringA(e.what());
    }
}

void HOSTCALL Vexor::MidiNote(int channel, int value, int velocity) {
    try {
        Dispatch(kOnMidiNote, [=] { return Py_BuildValue("(iii)", channel, value, velocity); });
    } catch (const std::exception& e) {
        OutputDebugStringA(e.what());
    }
}

void HOSTCALL Vexor::MidiControlChange(int controller, int channel, int value) {
    try {
        Dispatch(kOnMidiControlChange,
                 [=] { return Py_BuildValue("(iii)", controller, channel, value); });
    } catch (const std::exception& e) {
        OutputDebugStringA(e.what());
    }
}

void Vexor::RunPendingInput() {
    const std::string word = TakeCompletionRequest();
    if (!word.empty()) {
        ProcessLock lock;
        CompleteConsoleWord(lock, word);
    }
    std::string line;
    while (TakeInput(line)) {
        if (consoleBlock_.empty() && !line.empty() && (line[0] == '.' || line[0] == '/')) {
            // A command for the script; dropped silently when no OnCommand is set.
            Dispatch(kOnCommand, [&line] {
                PyObject* text = StrFromHost(line);
                return text ? Py_BuildValue("(N)", text) : nullptr;
            });
            continue;
        }
        // An empty line ends this tick's batch, and the block it finishes.
        if (!line.empty() || !consoleBlock_.empty()) {
            ProcessLock lock;
            RunConsoleLine(lock, line);
        }
        if (line.empty()) break;
    }
}

namespace {

// Typed text is read as UTF-8 when it is, else as the host's code page.
PyObject* TypedText(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    if (text) return text;
    PyErr_Clear();
    return StrFromHost(bytes);
}

}  // namespace

// As the interactive interpreter: the block so far and this line compiled
// in "single" mode; an incomplete block waits for more lines, a complete one
// runs in __main__, where an expression's value is shown by sys.displayhook.
void Vexor::RunConsoleLine(const ProcessLock& lock, const std::string& line) {
    script_->pristine = false;
    CurrentInstance current(lock, this);
    InterpreterEntry entry(lock, script_->interpreter);
    consoleBlock_.push_back(line);
    std::string source;
    for (size_t i = 0; i < consoleBlock_.size(); ++i) source += (i ? "\n" : "") + consoleBlock_[i];
    PyRef codeop(PyImport_ImportModule("codeop"));
    PyRef text(TypedText(source));
    PyRef code(codeop && text ? PyObject_CallMethod(codeop.get(), "compile_command", "Oss", text.get(),
                                                    "<console>", "single")
                              : nullptr);
    if (!code || code.get() != Py_None) consoleBlock_.clear();
    consoleContinues_.store(!consoleBlock_.empty(), std::memory_order_release);
    if (!code) {
        // A syntax error shows as the interactive interpreter shows it: without
        // the compiler's own frames.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        Py_XDECREF(traceback);
        PyErr_Restore(type, value, nullptr);
        PrintPendingError(this);
        return;
    }
    if (code.get() == Py_None) return;
    PyObject* main = PyImport_AddModule("__main__");
    PyObject* globals = main ? PyModule_GetDict(main) : nullptr;
    PyRef result(globals ? PyEval_EvalCode(code.get(), globals, globals) : nullptr);
    if (!result) PrintPendingError(this);
}

// As rlcompleter completes against __main__'s names, the builtins and
// attributes after a dot: one match is filled in, several are listed.
void Vexor::CompleteConsoleWord(const ProcessLock& lock, const std::string& word) {
    script_->pristine = false;
    CurrentInstance current(lock, this);
    InterpreterEntry entry(lock, script_->interpreter);
    PyObject* main = PyImport_AddModule("__main__");
    PyRef rlcompleter(PyImport_ImportModule("rlcompleter"));
    PyRef completer(rlcompleter && main ? PyObject_CallMethod(rlcompleter.get(), "Completer", "O",
                                                              PyModule_GetDict(main))
                                        : nullptr);
    PyRef text(TypedText(word));
    std::vector<std::string> matches;
    for (int state = 0; completer && text && state < 1000; ++state) {
        PyRef match(PyObject_CallMethod(completer.get(), "complete", "Oi", text.get(), state));
        if (!match || match.get() == Py_None) break;
        std::string bytes;
        if (!StrToHost(match.get(), bytes)) break;
        matches.push_back(bytes);
    }
    if (PyErr_Occurred()) PrintPendingError(this);
    if (matches.size() == 1) {
        DeliverCompletion(word, matches[0]);
    } else if (matches.size() > 1) {
        std::string list;
        for (const std::string& m : matches) list += (list.empty() ? "" : "  ") + m;
        AddText((list + "\n").c_str());
    }
}

}  // namespace Tamsic
