// Handing the GIL over promptly between interpreters. CPython 3.11 asks only
// the waiting thread's own interpreter to give up the GIL, so a thread busy
// in Python in another interpreter (a script's thread, or one creating or
// ending an interpreter) would keep it for its whole run.
// - The owner of the process lock, which the audio thread's dispatches wait
//   for, asks whoever holds the GIL to drop it at once, keeps asking, and
//   takes the GIL itself the moment it is free; after 20 ms it waits in
//   CPython's own wait, and the watchdog asks for it once a millisecond.
// - A watchdog asks a script thread holding the GIL to drop it when a thread
//   of another interpreter has waited a switch interval for it, as the waiter
//   would ask a thread of its own interpreter.
#pragma once

struct _ts;
struct _is;  // an interpreter

namespace Garvish {

// [any thread without the GIL] Takes the GIL for `state` and makes it
// current, as PyEval_RestoreThread does; first in line if `first`.
void TakeGil(_ts* state, bool first);
// [GIL held, right after Py_EndInterpreter] No request may be withdrawn from it.
void ForgetInterpreter(_is* ended);

// Around work that may hold the GIL without the process lock: a script
// thread's run, making or ending an interpreter. While one exists, the lock's
// owner takes the GIL only through TakeGil's spin, asking its holder.
class UserWithoutLock {
public:
    UserWithoutLock();
    ~UserWithoutLock();
    UserWithoutLock(const UserWithoutLock&) = delete;
    UserWithoutLock& operator=(const UserWithoutLock&) = delete;
};

// [a thread a script started, GIL held] Its state while its script runs.
void WatchScriptThread(_ts* state);
void UnwatchScriptThread(_ts* state);

}  // namespace Garvish
