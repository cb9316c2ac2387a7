// Loading the machine's script, from the song, a file or a watched file, as a
// module named after the machine, and the script state's way through marshal.
#include "machine/Files.h"
#include "machine/SongData.h"
#include "machine/Vexor.h"
#include "runtime/Guards.h"
#include "script/ErrorPrinter.h"
#include "script/Generation.h"
#include "script/ScriptHost.h"
#include "script/ScriptThreads.h"
#include "script/TimeBudget.h"

#include <mutex>
#include <new>
#include <string>
#include <utility>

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

}  // namespace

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

bool Vexor::LoadScript() {
    // The load gates that came while it ran go on once it is over, whether
    // or not the machine still exists.
    struct GatesAfter {
        ~GatesAfter() {
            if (!ScriptOnStack::AnyLoadHere()) PostWaitingLoadGates();
        }
    } gatesAfter;
    // Its module code runs beside this thread, which may be the window
    // thread: a command or load gate that its wait lets in waits.
    ScriptOnStack loadingHere(*this, ScriptOnStack::kLoad);
    std::unique_lock<std::mutex> loading(script_.LoadMutex());
    const std::weak_ptr<void> life = Lifetime();
    // The machine destroyed from a message that the wait for the module code
    // dispatched: nothing of it is touched, its mutex included.
    const auto gone = [&] {
        if (!life.expired()) return false;
        loading.release();
        return true;
    };
    ScriptSource script;
    std::shared_ptr<Generation> running;
    {
        MachineLockHeld lock(Lock());
        script = {ScriptText(), ScriptFileName(ImportPath()), MachineName()};
        running = script_.RunningHeld();
    }
    // The first generation, untouched, takes the first script itself; its
    // handlers are called once the module code has run.
    if (running->pristine.exchange(false)) {
        {
            MachineLockHeld lock(Lock());
            running->live = false;
        }
        WriteBannerWhileAsking();
        const bool ran = script_.RunModuleCode(running, script);
        if (gone()) return false;
        {
            MachineLockHeld lock(Lock());
            running->live = true;
            if (ran) DeliverState();
        }
        return ran;
    }
    std::shared_ptr<Generation> fresh = script_.NewGeneration();
    if (!fresh) {
        AddText("Vexor: no new interpreter could be created; the script was not loaded.\n");
        return false;
    }
    WriteBannerWhileAsking();
    const bool ran = script_.RunModuleCode(fresh, script);
    if (gone()) return false;
    script_.Replace(std::move(fresh), nullptr, [&] {
        DropScheduledChanges();
        if (ran) DeliverState();
    });
    return ran;
}

bool Vexor::ImportScript(const std::string& path) {
    std::string bytes;
    const bool readable = ReadFileBytes(path, bytes, kMaxScriptFile);
    SetImportPath(path);
    SetScriptText(readable ? FromTextMode(bytes) : std::string());
    if (!readable) return false;
    const std::weak_ptr<void> life = Lifetime();
    if (LoadScript()) return true;
    if (!life.expired()) SetScriptText("");
    return false;
}

std::string Vexor::WatchedPath() {
    MachineLockHeld lock(Lock());
    return watchedPath_;
}

void Vexor::ReloadWatchedImport() {
    MarkThread("the watch thread");
    // A load of the window thread may hold it while the machine is removed
    // from its wait: the watch's end then asks this wait to stop.
    const std::unique_lock<std::mutex> loading = script_.LoadTurnUnlessStopped();
    if (!loading.owns_lock()) return;
    const std::string path = WatchedPath();
    if (path.empty()) return;
    std::string bytes;
    if (!ReadFileBytes(path, bytes, kMaxScriptFile)) {
        AddText(("Vexor: " + path + " cannot be read; the running script goes on.\n").c_str());
        return;
    }
    const std::string text = FromTextMode(bytes);
    std::shared_ptr<Generation> fresh = script_.NewGeneration();
    if (!fresh) {
        AddText("Vexor: no new interpreter could be created; the running script goes on.\n");
        return;
    }
    if (!script_.RunModuleCode(fresh, {text, path, MachineName()}, true)) {
        AddText(("Vexor: " + path + " was not loaded; the running script goes on.\n").c_str());
        script_.End(std::move(fresh));
        return;
    }
    script_.EnsureThisThreadState();  // for the old script's OnSave, before the lock
    script_.Replace(
        std::move(fresh), [&] { return CaptureStateBeside(); },  // the old script's OnSave, for the new one's OnLoad
        [&] {
            SetScriptText(text);
            DropScheduledChanges();
            DeliverState();
            AddText(("Vexor: reloaded " + path + "\n").c_str());
        });
}

namespace {

// The state holds data: it is read with code objects refused, for a code
// object's bytecode is not checked, and a crafted one takes the host down
// already when it is read. New reference, or null with the error set.
PyObject* ReadStateValue(const std::vector<char>& state) {
    PyRef marshal(PyImport_ImportModule("marshal"));
    PyRef loads(marshal ? PyObject_GetAttrString(marshal.get(), "loads") : nullptr);
    // A view, not a copy: the state may be large.
    PyRef view(loads ? PyMemoryView_FromMemory(const_cast<char*>(state.data()), static_cast<Py_ssize_t>(state.size()),
                                               PyBUF_READ)
                     : nullptr);
    PyRef args(view ? PyTuple_Pack(1, view.get()) : nullptr);
    PyRef keywords(args ? Py_BuildValue("{sO}", "allow_code", Py_False) : nullptr);
    return keywords ? PyObject_Call(loads.get(), args.get(), keywords.get()) : nullptr;
}

}  // namespace

void Vexor::CaptureState() {
    MachineLockHeld lock(Lock());
    // The song's state waits for a script still to load: it stays as it is.
    const Generation& running = script_.Running();
    if (!running.live || running.pristine) return;
    CurrentInstance current(this);
    InterpreterEntry entry(lock, running.interpreter);
    const std::weak_ptr<void> life = Lifetime();
    BudgetOutcome outcome = BudgetOutcome::kNone;
    PyRef result(CallSlot(kOnSave, nullptr, &outcome));
    if (life.expired()) return;  // removed from a modal loop of the handler
    if (!result && outcome != BudgetOutcome::kNone) {
        // Stopped by its budget: the script had no say, so nothing is lost.
        KeepStateSavedBefore();
        AddText("Vexor: no new state was saved; the song keeps the one it had.\n");
        return;
    }
    PyRef bytes(result ? PyMarshal_WriteObjectToString(result.get(), 1) : nullptr);
    if (result && !bytes) PrintPendingError(this);
    KeepState(bytes ? PyBytes_AS_STRING(bytes.get()) : nullptr, bytes ? PyBytes_GET_SIZE(bytes.get()) : 0);
}

namespace {

// [the thread of a reload's OnSave] The value it returned, marshalled.
struct SavedState {
    std::string bytes;
    bool returned = false;  // OnSave returned a value that marshal wrote
    bool failed = false;    // OnSave raised: its slot is emptied
    bool stopped = false;   // by its stop (SystemExit), as a budget stops it
};

}  // namespace

bool Vexor::CaptureStateBeside() {
    const Generation& running = script_.Running();
    if (!running.live || running.pristine) return true;
    // Held ticks: a watched reload's OnSave gets this long, then it is stopped.
    constexpr DWORD kReloadSaveMs = 2000;
    auto saved = std::make_shared<SavedState>();
    std::shared_ptr<Generation> generation = script_.RunningHeld();
    const bool returned = script_.RunInRunning(
        [generation, saved] {
            PyRef callable(Py_XNewRef(generation->slots[kOnSave].callable));
            if (!callable) return;
            PyRef result(PyObject_CallNoArgs(callable.get()));
            PyRef bytes(result ? PyMarshal_WriteObjectToString(result.get(), 1) : nullptr);
            saved->failed = !result;
            saved->stopped = !result && PyErr_ExceptionMatches(PyExc_SystemExit);
            saved->returned = static_cast<bool>(bytes);
            if (bytes) try {
                    saved->bytes.assign(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()));
                } catch (const std::bad_alloc&) {
                    saved->returned = false;
                    PyErr_NoMemory();
                }
            if (!saved->returned)
                PrintPendingError([&generation](const char* text) {
                    if (!generation->threads->AddText(text)) OutputDebugStringA(text);
                });
        },
        kReloadSaveMs);
    if (!returned) {
        AddText(
            "Vexor: the running script's OnSave did not return within 2 s of its stop (it caught the stop, or is "
            "blocked in a call); it is left running and the reload is dropped.\n");
        return false;
    }
    if (saved->stopped) {
        // The script had no say, so nothing is lost.
        KeepStateSavedBefore();
        AddText("Vexor: no new state was saved; the song keeps the one it had.\n");
        return true;
    }
    if (saved->failed) {
        InterpreterWithoutLock entry(running.interpreter);  // under the lock, as a dispatch
        Slot(kOnSave).Empty();
    }
    KeepState(saved->returned ? saved->bytes.data() : nullptr, saved->bytes.size());
    return true;
}

void Vexor::KeepState(const char* data, size_t size) {
    if (data && size > static_cast<size_t>(kMaxSongBlock)) {
        // The song reader refuses a block this large: saving it would lose it.
        AddText(("Vexor: the OnSave value takes " + std::to_string(size) + " bytes, more than the " +
                 std::to_string(kMaxSongBlock) + " a song can hold; the state saved before is kept.\n")
                    .c_str());
        KeepStateSavedBefore();
        return;
    }
    state_.clear();
    deliveredState_.clear();
    if (!data) return;
    try {
        state_.assign(data, data + size);
    } catch (const std::bad_alloc&) {
        // The song then still gets its whole data, with no state in it.
        AddText(("Vexor: the OnSave value of " + std::to_string(size) +
                 " bytes does not fit in memory; no state is saved.\n")
                    .c_str());
    }
}

bool Vexor::DeliverState() {
    if (state_.empty()) return false;
    const std::weak_ptr<void> life = Lifetime();
    bool delivered = false;
    {
        MachineLockHeld lock(Lock());
        CurrentInstance current(this);
        InterpreterEntry entry(lock, script_.Running().interpreter);
        PyRef value(ReadStateValue(state_));
        if (value) {
            PyRef args(PyTuple_Pack(1, value.get()));
            PyRef result(CallSlot(kOnLoad, args.get()));
            delivered = true;
        } else {
            PrintPendingError(this);
        }
    }
    if (life.expired()) return delivered;  // removed from a modal loop of the handler
    deliveredState_ = std::move(state_);
    state_.clear();
    return delivered;
}

void Vexor::KeepStateSavedBefore() {
    if (state_.empty()) state_ = std::move(deliveredState_);
    deliveredState_.clear();
}

}  // namespace Tamsic
