// The buzz functions' side of the threads that a script starts: what they
// call around themselves on such a thread, and how such a thread's text
// reaches its machine. The script layer, which starts the threads, defines
// these (script/ScriptThreads.cpp).
#pragma once

#include <utility>

typedef struct _object PyObject;

namespace Tamsic {

class ScriptMachine;
class ScriptThreads;

// Around a buzz function on a thread that a script started: the process lock
// (the GIL given up while waiting in the lock's queue) and the thread's
// instance current. Does nothing on other threads. When !ok(), a Python
// error is set.
class ScriptThreadCall {
public:
    ScriptThreadCall() {
        if (t_scriptThreads) Enter(*t_scriptThreads);
    }
    ~ScriptThreadCall() {
        if (locked_) Leave();
    }
    ScriptThreadCall(const ScriptThreadCall&) = delete;
    ScriptThreadCall& operator=(const ScriptThreadCall&) = delete;
    bool ok() const { return ok_; }
    // Sets the error of a thread whose machine is gone; returns null.
    static PyObject* MachineGone();

    // The group of the thread a script started that runs here; null elsewhere.
    // Read at every buzz call: the initial-exec model spares the lookup of a
    // module's dynamic thread storage.
    static thread_local ScriptThreads* t_scriptThreads __attribute__((tls_model("initial-exec")));

    // Makes this thread act for the group's machine while it lives, as a
    // thread the script started: for module code run in a generation that no
    // dispatch reaches yet, and for the end of a generation.
    class ActingFor {
    public:
        explicit ActingFor(ScriptThreads& group) : previous_(std::exchange(t_scriptThreads, &group)) {}
        ~ActingFor() { t_scriptThreads = previous_; }
        ActingFor(const ActingFor&) = delete;
        ActingFor& operator=(const ActingFor&) = delete;

    private:
        ScriptThreads* previous_;
    };

private:
    void Enter(ScriptThreads& group);
    void Leave();

    bool locked_ = false;
    bool ok_ = true;
    ScriptMachine* previous_ = nullptr;
};

// [a thread of `group`] The text to the group's machine's console without the
// process lock (the console queue has a lock of its own); false once the
// machine is gone.
bool AddTextFromThread(ScriptThreads& group, const char* text);

}  // namespace Tamsic
