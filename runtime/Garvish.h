// The shared-interpreter library: separate interpreters in one process, each
// with a GIL of its own, and the one process-wide lock for what the machines
// truly share (the host's callbacks).
//
// Lock order: a machine's load mutex (ScriptHost::LoadMutex, one load at a
// time), then its own lock (MachineLock), then its interpreter's GIL, then the
// process lock. The load mutex is taken only by a load's own thread holding
// none of the others: the window thread's loads (import, update, the load
// gate) are deferred while that machine's script code is up the thread's
// stack, and the watch thread starts its reload holding nothing. A load
// holds it, and no other lock, while its module code runs on a thread of
// its own. The process lock is held only around a call into the host or an
// update of a shared structure, and no script code runs under it; under it
// nothing waits for a machine's lock or another interpreter's GIL (a host
// that calls a machine back meanwhile gets no handler). Its holder may wait
// for its own GIL again (see HostCall), so a thread that holds a GIL only
// tries the process lock, and gives the GIL up to wait. Only the window
// thread holds two machines' locks at once, from a modal loop of one
// machine's handler that reaches another: the outer machine's before the
// inner's, which no other thread takes in the other order.
#pragma once

#include <windows.h>

#include <initializer_list>

struct _ts;  // the interpreter's thread state; a pointer to one names an interpreter
typedef struct _object PyObject;

namespace Garvish {

// Re-entrant process lock. Its address is handed straight to
// EnterCriticalSection/LeaveCriticalSection, so the section comes first.
class CriticalSection {
public:
    CriticalSection() { InitializeCriticalSection(&section_); }
    ~CriticalSection() { DeleteCriticalSection(&section_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    operator LPCRITICAL_SECTION() { return &section_; }

private:
    CRITICAL_SECTION section_;
};

extern CriticalSection g_criticalSection;

// Stack of every thread of the machine's own that runs script code (a
// script's threads, the console's, the watched file's, module code beside
// the console): the 1 MiB of a Windows host's threads, to which the runtime's
// C recursion limit is fitted (python/patches).
constexpr SIZE_T kScriptThreadStack = 1u << 20;

// How many times this thread holds the process lock: kept by the lock's
// entries and releases, so that asking costs no call into the system.
extern thread_local int t_lockDepth __attribute__((tls_model("initial-exec")));

// This thread's id, asked of the system once: the tick compares it with an
// owner's several times, and each GetCurrentThreadId is a call into Wine.
extern thread_local DWORD t_threadId __attribute__((tls_model("initial-exec")));
inline DWORD ThisThreadId() {
    if (!t_threadId) t_threadId = GetCurrentThreadId();
    return t_threadId;
}

// True on the thread that owns the process lock.
inline bool LockHeldHere() { return t_lockDepth > 0; }
// The process lock, re-entrant; see the lock order above.
void EnterProcessLock();
void LeaveProcessLock();
// Takes the lock if it is free or held here already; never waits.
bool TryEnterProcessLock();
// True on a thread that holds the GIL of `interpreter`'s interpreter: the
// state current here is one of that interpreter's.
bool GilHeldHere(_ts* interpreter);
// True on a thread that holds some interpreter's GIL.
bool AnyGilHeldHere();

// A new interpreter with a GIL and modules of its own, those named in
// `preload` already imported (one that fails is left out); null on failure.
// Takes neither the lock nor any GIL that a dispatch waits for.
_ts* CreateLocalInterpreter(std::initializer_list<const char*> preload = {});
// Makes the interpreter current on this thread (this thread's own state for
// it, its GIL held); takes no lock. Returns what Leave restores.
_ts* EnterLocalInterpreter(_ts* interpreter);
// Restores what the matching Enter returned.
void LeaveLocalInterpreter(_ts* previous);
// Ends the interpreter, after removing the states other threads made for it.
// Call only once nothing else can enter it and no thread a script started
// runs in it; it takes neither the lock nor another interpreter's GIL, and
// waits for no other thread. False when this thread has no state for it.
bool DestroyLocalInterpreter(_ts* interpreter);

// [a thread that calls Tick, outside any entry, each tick] Marks the thread as
// one whose leaves must cost nothing: it rests on the last state it left; its
// timed waits (for a GIL) end on time.
void ThisThreadTicks();

// Makes this thread's state for the interpreter now, unless another thread is
// making or ending an interpreter at this moment (the runtime would keep this
// one waiting); the state once it exists, else null. Never blocks.
_ts* PrepareThisThread(_ts* interpreter);
// As EnterLocalInterpreter, with this thread's state for the interpreter
// found before (PrepareThisThread): no lookup.
_ts* EnterThisThreadsState(_ts* state);

// For a thread that a script started: a new state of the interpreter for this
// thread, swapped in with the GIL taken (not the lock); null on failure.
_ts* AttachScriptThread(_ts* interpreter);
// Ends this thread's state from AttachScriptThread and releases the GIL.
void DetachScriptThread(_ts* state);

// Inside an entry of the interpreter: raises `exception` in every other thread
// that runs Python code in it at this moment (only in the one of that id if
// `onlyIdent` is not 0); returns how many.
int RaiseInRunningThreads(_ts* interpreter, PyObject* exception, unsigned long onlyIdent = 0);

}  // namespace Garvish
