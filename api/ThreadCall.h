// The buzz functions' side of the threads that a script starts: what they
// call around themselves on such a thread, and how such a thread's text
// reaches its machine. The script layer, which starts the threads, gives
// each group of them this interface (script/ScriptThreads.h).
#pragma once

#include <utility>

typedef struct _object PyObject;

namespace Tamsic {

class BuzzMachine;

// The threads that one script started, as their buzz calls reach them.
class ScriptThreadGroup {
public:
    // The machine the group's calls act on; null once it is gone.
    virtual BuzzMachine* CallTarget() const = 0;
    // Orphaned because a newer load replaced the script.
    virtual bool Replaced() const = 0;
    // [any thread] The text to the machine's console without the process
    // lock (the console queue has a lock of its own); false once it is gone.
    virtual bool AddText(const char* text) = 0;

protected:
    ~ScriptThreadGroup() = default;
};

// Around a buzz function on a thread that a script started: the thread's
// instance current, without a lock (the current instance is this thread's
// own). Does nothing on other threads. When !ok(), a Python error is set.
class ScriptThreadCall {
public:
    ScriptThreadCall() {
        if (t_scriptThreads) Enter(*t_scriptThreads);
    }
    ~ScriptThreadCall() {
        if (entered_) Leave();
    }
    ScriptThreadCall(const ScriptThreadCall&) = delete;
    ScriptThreadCall& operator=(const ScriptThreadCall&) = delete;
    bool ok() const { return ok_; }
    // Sets the error of a thread whose machine is gone; returns null.
    static PyObject* MachineGone();
    // [under the process lock] False on a thread a script started whose
    // machine is gone by now; true elsewhere. The machine lets its threads go
    // under that lock, so it stays while the lock is held.
    static bool MachineStays() { return !t_scriptThreads || t_scriptThreads->CallTarget(); }

    // The group of the thread a script started that runs here; null elsewhere.
    // Read at every buzz call: the initial-exec model spares the lookup of a
    // module's dynamic thread storage.
    static thread_local ScriptThreadGroup* t_scriptThreads __attribute__((tls_model("initial-exec")));

    // Makes this thread act for the group's machine while it lives, as a
    // thread the script started: for module code run in a generation that no
    // dispatch reaches yet, and for the end of a generation.
    class ActingFor {
    public:
        explicit ActingFor(ScriptThreadGroup& group) : previous_(std::exchange(t_scriptThreads, &group)) {}
        ~ActingFor() { t_scriptThreads = previous_; }
        ActingFor(const ActingFor&) = delete;
        ActingFor& operator=(const ActingFor&) = delete;

    private:
        ScriptThreadGroup* previous_;
    };

private:
    void Enter(ScriptThreadGroup& group);
    void Leave();

    bool entered_ = false;
    bool ok_ = true;
    BuzzMachine* previous_ = nullptr;
};

}  // namespace Tamsic
