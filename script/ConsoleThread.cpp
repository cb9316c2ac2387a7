#include "script/ConsoleThread.h"

#include "api/HostText.h"
#include "host/HostEdge.h"
#include "runtime/Guards.h"
#include "runtime/ThreadStack.h"
#include "runtime/Waits.h"
#include "script/ErrorPrinter.h"
#include "script/Generation.h"
#include "script/Restrictions.h"
#include "script/ScriptMachine.h"
#include "script/ScriptThreads.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Tamsic {

struct ConsoleThread::Link {
    std::mutex mutex;
    // Notified when the thread leaves a generation.
    std::condition_variable left;
    ScriptMachine* machine;           // null once closed
    Generation* visiting = nullptr;   // where the thread runs a job now
    Generation* abandoned = nullptr;  // a generation that ends: its job stops
    unsigned long ident = 0;          // the thread's id in the interpreters
    unsigned blocksRun = 0;           // typed blocks run so far; the console thread's own
    HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);

    explicit Link(ScriptMachine& owner) : machine(&owner) {}
    ~Link() {
        if (wake) CloseHandle(wake);
    }
    bool Abandoned(const Generation& generation) {
        std::lock_guard<std::mutex> lock(mutex);
        return abandoned == &generation;
    }
};

namespace {

constexpr std::chrono::milliseconds kLeaveWait(2000);

// Typed text is read as UTF-8 when it is, else as the host's code page.
PyObject* TypedText(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    if (text) return text;
    PyErr_Clear();
    return StrFromHost(bytes);
}

// The pending error on the console of the machine this thread acts for; a
// machine that is gone by now shows nothing, and the SystemExit that stops a
// job because its generation ends is no error of the job.
void PrintOnMachineConsole(ConsoleThread::Link& link, const Generation& generation) {
    if (link.Abandoned(generation) && PyErr_ExceptionMatches(PyExc_SystemExit)) {
        PyErr_Clear();
        return;
    }
    PyObject* raised = PyErr_GetRaisedException();
    ScriptThreadCall call;
    BuzzMachine* console = call.ok() ? t_current : nullptr;
    PyErr_Clear();
    PyErr_SetRaisedException(raised);
    PrintPendingError(console);
}

// Typed blocks whose lines tracebacks can still show.
constexpr unsigned kBlocksRemembered = 1000;

// The name of the next block that runs, as the interactive interpreter names
// each input: its lines are remembered under it, so that a traceback through
// a function typed earlier shows that function's own lines.
std::string NextBlockName(const ConsoleThread::Link& link) {
    return "<console-" + std::to_string(link.blocksRun + 1) + ">";
}

// The typed text compiled as the interactive interpreter compiles it: code,
// None while it is incomplete, or null with the error pending.
PyObject* CompileTyped(PyObject* codeop, const std::string& block, const std::string& name) {
    PyRef text(TypedText(block));
    return text ? PyObject_CallMethod(codeop, "compile_command", "Oss", text.get(), name.c_str(), "single") : nullptr;
}

// The block's lines in linecache under its name, for tracebacks; the oldest
// block's go once more than kBlocksRemembered are kept.
void RememberBlock(ConsoleThread::Link& link, const std::string& block) {
    const std::string name = NextBlockName(link);
    ++link.blocksRun;
    PyRef linecache(PyImport_ImportModule("linecache"));
    PyRef cache(linecache ? PyObject_GetAttrString(linecache.get(), "cache") : nullptr);
    PyRef text(TypedText(block + "\n"));
    PyRef lines(text ? PyUnicode_Splitlines(text.get(), 1) : nullptr);
    PyRef entry(lines ? Py_BuildValue("(nOOs)", PyUnicode_GetLength(text.get()), Py_None, lines.get(), name.c_str())
                      : nullptr);
    if (!cache || !PyDict_Check(cache.get()) || !entry ||
        PyDict_SetItemString(cache.get(), name.c_str(), entry.get()) < 0) {
        PyErr_Clear();
        return;
    }
    if (link.blocksRun > kBlocksRemembered) {
        const std::string oldest = "<console-" + std::to_string(link.blocksRun - kBlocksRemembered) + ">";
        if (PyDict_DelItemString(cache.get(), oldest.c_str()) < 0) PyErr_Clear();
    }
}

// Where the block's last line begins when that line, unindented and no
// clause of the statement before it (else, elif, except, finally), follows a
// statement that is complete without it: a one-line compound statement
// (`for m in names: print(m)`) ends there, as a file would end it; 0 when the
// line belongs to the block.
size_t StatementEndsBefore(PyObject* codeop, const std::string& block, const std::string& name) {
    const size_t cut = block.rfind('\n');
    if (cut == std::string::npos || cut + 1 >= block.size()) return 0;
    const char first = block[cut + 1];
    if (first == ' ' || first == '\t' || first == '#') return 0;
    for (const char* clause : {"else", "elif", "except", "finally"}) {
        const size_t n = std::strlen(clause);
        if (block.compare(cut + 1, n, clause) == 0 &&
            (cut + 1 + n == block.size() ||
             !(std::isalnum(static_cast<unsigned char>(block[cut + 1 + n])) || block[cut + 1 + n] == '_')))
            return 0;
    }
    PyRef before(CompileTyped(codeop, block.substr(0, cut) + "\n", name));
    if (!before) PyErr_Clear();
    return before && before.get() != Py_None ? cut + 1 : 0;
}

// Runs compiled typed code in __main__, where an expression's value is shown
// by sys.displayhook; its lines are remembered first.
void RunTypedCode(ConsoleThread::Link& link, Generation& generation, PyObject* code, const std::string& block) {
    RememberBlock(link, block);
    PyObject* main = PyImport_AddModule("__main__");  // borrowed
    PyObject* globals = main ? PyModule_GetDict(main) : nullptr;
    PyRef result(globals ? PyEval_EvalCode(code, globals, globals) : nullptr);
    if (!result) PrintOnMachineConsole(link, generation);
}

// As the interactive interpreter: the block compiled in "single" mode; an
// incomplete one waits for more lines, a complete one runs. A statement that
// an unindented line ends runs first, and that line starts a block of its
// own. The outcome says whether the block goes on and from which line.
ConsoleOutcome RunTypedBlock(ConsoleThread::Link& link, Generation& generation, std::string block) {
    ConsoleOutcome outcome;
    PyRef codeop(PyImport_ImportModule("codeop"));
    if (!codeop) {
        PrintOnMachineConsole(link, generation);
        return outcome;
    }
    PyRef code(CompileTyped(codeop.get(), block, NextBlockName(link)));
    if (!code || code.get() == Py_None) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        const size_t next = StatementEndsBefore(codeop.get(), block, NextBlockName(link));
        if (next) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(traceback);
            const std::string ending = block.substr(0, next);
            PyRef ended(CompileTyped(codeop.get(), ending, NextBlockName(link)));
            if (ended && ended.get() != Py_None) RunTypedCode(link, generation, ended.get(), ending);
            PyErr_Clear();
            outcome.linesDone =
                static_cast<size_t>(std::count(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(next), '\n'));
            block.erase(0, next);
            code = PyRef(CompileTyped(codeop.get(), block, NextBlockName(link)));
        } else {
            PyErr_Restore(type, value, traceback);
        }
    }
    if (!code) {
        // A syntax error shows as the interactive interpreter shows it: without
        // the compiler's own frames.
        PyObject* raised = PyErr_GetRaisedException();
        if (raised) PyException_SetTraceback(raised, Py_None);
        PyErr_SetRaisedException(raised);
        PrintOnMachineConsole(link, generation);
        return outcome;
    }
    if (code.get() == Py_None) {
        outcome.blockContinues = true;
        return outcome;
    }
    RunTypedCode(link, generation, code.get(), block);
    return outcome;
}

// As rlcompleter completes against __main__'s names, the builtins and
// attributes after a dot.
std::vector<std::string> Completions(ConsoleThread::Link& link, const Generation& generation, const std::string& word) {
    std::vector<std::string> matches;
    PyObject* main = PyImport_AddModule("__main__");  // borrowed
    PyRef rlcompleter(PyImport_ImportModule("rlcompleter"));
    PyRef completer(rlcompleter && main
                        ? PyObject_CallMethod(rlcompleter.get(), "Completer", "O", PyModule_GetDict(main))
                        : nullptr);
    PyRef text(TypedText(word));
    for (int state = 0; completer && text && state < 1000; ++state) {
        PyRef match(PyObject_CallMethod(completer.get(), "complete", "Oi", text.get(), state));
        if (!match || match.get() == Py_None) break;
        std::string bytes;
        if (!StrToHost(match.get(), bytes)) break;
        matches.push_back(bytes);
    }
    if (PyErr_Occurred()) PrintOnMachineConsole(link, generation);
    return matches;
}

// The job inside its generation, as a thread of that generation's script.
ConsoleOutcome RunJob(ConsoleThread::Link& link, const ConsoleJob& job) {
    ConsoleOutcome outcome;
    Generation& generation = *job.generation;
    // This thread's one state of the interpreter, kept from one job to the
    // next: what a line leaves in it (a decimal context, a threading.local
    // value) is there for the next line, as in one interactive session.
    InterpreterWithoutLock entry(generation.interpreter);
    if (link.Abandoned(generation)) return outcome;
    ScriptThreadCall::ActingFor acting(*generation.threads);
    if (job.completion)
        outcome.matches = Completions(link, generation, job.text);
    else
        outcome = RunTypedBlock(link, generation, job.text);
    return outcome;
}

struct TypedLineStop {
    std::shared_ptr<ConsoleThread::Link> link;
    std::shared_ptr<Generation> generation;
};

// [a thread of its own] The KeyboardInterrupt, if the thread still runs
// Python code in the generation once this one holds its GIL.
DWORD WINAPI StopTypedLine(void* raw) {
    std::unique_ptr<TypedLineStop> job(static_cast<TypedLineStop*>(raw));
    Generation& generation = *job->generation;
    std::lock_guard<std::mutex> ending(generation.ending);
    if (generation.ended) return 0;
    OwnThreadState state(generation.interpreter);
    if (!state) return 1;
    std::lock_guard<std::mutex> lock(job->link->mutex);
    if (job->link->visiting == &generation)
        Garvish::RaiseInRunningThreads(generation.interpreter, PyExc_KeyboardInterrupt, job->link->ident);
    return 0;
}

}  // namespace

namespace {

// help(object) as in a plain interpreter (the machine's interpreters import no
// site module); help() alone says how, since the prompt has no pager to run.
const char kHelpSource[] = R"(
class _Help:
    def __repr__(self):
        return "Type help(object) for help about object, e.g. help(buzz.SendPeerCtrlChange)."
    def __call__(self, *args, **kwds):
        if not args and not kwds:
            print(repr(self))
            return
        import pydoc
        return pydoc.help(*args, **kwds)
help = _Help()
)";

}  // namespace

void BindPromptNames(Generation& generation) {
    PyObject* main = PyImport_AddModule("__main__");  // borrowed
    PyObject* script = generation.module ? generation.module.get() : Py_None;
    PyRef help(RunMachineSource(kHelpSource));
    PyObject* helper = help ? PyDict_GetItemString(help.get(), "help") : nullptr;  // borrowed
    if (!main || (generation.buzz && PyModule_AddObjectRef(main, "buzz", generation.buzz) < 0) ||
        PyModule_AddObjectRef(main, "script", script) < 0 || !helper || PyModule_AddObjectRef(main, "help", helper) < 0)
        PyErr_Clear();
}

ConsoleThread::ConsoleThread(ScriptMachine& machine) : link_(std::make_shared<Link>(machine)) {}

ConsoleThread::~ConsoleThread() {
    Close();
    std::lock_guard<std::mutex> starting(startMutex_);
    if (!thread_) return;
    // Out of every generation it ends at once; one blocked in C is let go.
    bool visiting;
    {
        std::lock_guard<std::mutex> lock(link_->mutex);
        visiting = link_->visiting != nullptr;
    }
    if (!visiting) WaitAnswering(thread_, static_cast<DWORD>(kLeaveWait.count()));
    CloseHandle(thread_);
}

void ConsoleThread::Start() {
    std::lock_guard<std::mutex> starting(startMutex_);
    if (thread_ || !link_->wake) return;
    auto* link = new std::shared_ptr<Link>(link_);
    thread_ =
        CreateThread(nullptr, Garvish::kScriptThreadStack, &Run, link, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread_) delete link;
}

void ConsoleThread::Wake() {
    if (link_->wake) SetEvent(link_->wake);
}

void ConsoleThread::Close() {
    {
        std::lock_guard<std::mutex> lock(link_->mutex);
        link_->machine = nullptr;
    }
    Wake();
}

bool ConsoleThread::InterruptTypedLine(const std::shared_ptr<Generation>& running) {
    {
        std::lock_guard<std::mutex> lock(link_->mutex);
        if (!link_->visiting) return false;
        // A line of a generation that ends is stopped by that end.
        if (link_->visiting != running.get()) return true;
    }
    auto* job = new TypedLineStop{link_, running};
    HANDLE thread = CreateThread(nullptr, 0, &StopTypedLine, job, 0, nullptr);
    if (thread)
        CloseHandle(thread);
    else
        delete job;
    return true;
}

bool ConsoleThread::Leave(const std::shared_ptr<Generation>& going) {
    const DWORD deadline = GetTickCount() + static_cast<DWORD>(kLeaveWait.count());
    unsigned long ident;
    {
        std::lock_guard<std::mutex> lock(link_->mutex);
        if (link_->visiting != going.get()) return true;
        link_->abandoned = going.get();
        ident = link_->ident;
    }
    // A job that has not entered yet sees `abandoned` once it has.
    if (!WithinGeneration(
            going, [ident] { PyThreadState_SetAsyncExc(ident, PyExc_SystemExit); },
            static_cast<DWORD>(kLeaveWait.count())))
        return false;
    std::unique_lock<std::mutex> lock(link_->mutex);
    while (link_->visiting == going.get()) {
        if (static_cast<LONG>(deadline - GetTickCount()) <= 0) return false;
        lock.unlock();
        AnswerSentMessages();
        lock.lock();
        link_->left.wait_for(lock, std::chrono::milliseconds(10), [&] { return link_->visiting != going.get(); });
    }
    return true;
}

// [console thread] Takes jobs from the machine while it is there; runs each
// without holding the link, which the machine cuts meanwhile if it goes.
DWORD WINAPI ConsoleThread::Run(void* raw) {
    ReleaseUnusedStack();
    const std::shared_ptr<Link> link = std::move(*static_cast<std::shared_ptr<Link>*>(raw));
    delete static_cast<std::shared_ptr<Link>*>(raw);
    return AtHostEdge("console thread", DWORD{1}, [&] { return Serve(*link); });
}

DWORD ConsoleThread::Serve(Link& link) {
    {
        std::lock_guard<std::mutex> lock(link.mutex);
        link.ident = PyThread_get_thread_ident();
    }
    for (;;) {
        ConsoleJob job;
        {
            std::unique_lock<std::mutex> lock(link.mutex);
            if (!link.machine) return 0;
            if (!link.machine->TakeConsoleJob(job)) {
                lock.unlock();
                // Waits for the machine's own code only: a job queued, or the close.
                WaitForSingleObject(link.wake, INFINITE);
                continue;
            }
            link.visiting = job.generation.get();
        }
        // A job that throws is logged and finished as one that ran; the thread goes on.
        const ConsoleOutcome outcome =
            AtHostEdge("console thread", ConsoleOutcome{}, [&] { return RunJob(link, job); });
        std::lock_guard<std::mutex> lock(link.mutex);
        link.visiting = nullptr;
        if (link.abandoned == job.generation.get()) link.abandoned = nullptr;
        link.left.notify_all();
        if (link.machine) link.machine->FinishConsoleJob(job, outcome);
    }
}

}  // namespace Tamsic
