// The runtime's registry of thread states: one state per OS thread per
// interpreter, made by that thread on first use and cached by it, and what the
// making and ending of interpreters (Garvish.cpp) need of it. Inside runtime/ only.
#pragma once

#include "runtime/PythonApi.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <vector>

namespace Garvish::Registry {

// The main interpreter, once the runtime runs.
extern PyInterpreterState* g_mainInterpreter;

// How many interpreters are being made or ended: the runtime then holds the
// lock of its lists, which making a thread state needs, for milliseconds.
// Never waited for: only asked by a thread that must not wait.
extern std::atomic<int> g_runtimeBusy;
struct RuntimeBusy {
    RuntimeBusy() { g_runtimeBusy.fetch_add(1); }
    ~RuntimeBusy() { g_runtimeBusy.fetch_sub(1); }
    RuntimeBusy(const RuntimeBusy&) = delete;
    RuntimeBusy& operator=(const RuntimeBusy&) = delete;
};

// [the runtime's start, no other thread in it] The raw allocator wrapped (see
// ThreadRecord) and the initial state of the main interpreter listed.
void AdoptRuntime(PyThreadState* initial);

// This thread's state of the interpreter, made on first use; null on failure.
PyThreadState* OwnState(PyInterpreterState* interpreter);
// Makes `state`, one of this thread's, current (its GIL taken); returns the
// state to go back to with SwitchBack.
PyThreadState* SwitchTo(PyThreadState* state);
void SwitchBack(PyThreadState* previous);

// [its GIL held] A new interpreter's first state, current on this thread, listed and cached.
void AdoptCreated(PyThreadState* created);

struct ThreadRecord;
// One thread's state of an interpreter, with the thread's ids and record.
struct KnownState {
    DWORD thread;         // Win32 id
    unsigned long ident;  // the interpreter's id of the thread
    PyThreadState* state;
    std::shared_ptr<ThreadRecord> record;
};
using ThreadStates = std::vector<KnownState>;

// [the ender, `mine` current] Ending an interpreter: the other threads' states
// of it deleted at once (Py_EndInterpreter aborts while one exists), and the
// memory that living threads' runtime records point at held back. After the
// end, Ended() drops the holds not taken and puts `previous` back.
class Ending {
public:
    Ending(PyInterpreterState* target, PyThreadState* mine);
    void Ended(PyThreadState* previous);

private:
    ThreadStates states_;
};

}  // namespace Garvish::Registry
