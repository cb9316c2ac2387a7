// The shared-interpreter library: separate interpreters in one process, and the
// one process-wide lock that serialises all script execution.
#pragma once

#include <windows.h>

#include <initializer_list>

struct _ts;  // the interpreter's thread state; a pointer to one names an interpreter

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

// A new interpreter with its own modules, those named in `preload` already
// imported (one that fails is left out). Call outside any entry; it takes
// the GIL, not the lock.
_ts* CreateLocalInterpreter(std::initializer_list<const char*> preload = {});
// Takes the process lock, then makes the interpreter current on this thread
// (this thread's own state for it, GIL held). Returns what Leave restores.
_ts* EnterLocalInterpreter(_ts* interpreter);
// Restores what the matching Enter returned, then releases the lock.
void LeaveLocalInterpreter(_ts* previous);
// Enter and leave for a thread that already holds the process lock: the
// interpreter switch alone, without taking the lock a second time.
_ts* EnterLocalInterpreterLocked(_ts* interpreter);
void LeaveLocalInterpreterLocked(_ts* previous);
// Ends the interpreter, after removing the states other threads made for it.
// Call outside any entry, and only once nothing else can enter it and no
// thread a script started runs in it; it takes the GIL, not the lock.
void DestroyLocalInterpreter(_ts* interpreter);

// For a thread that a script started: a new state of the interpreter for this
// thread, swapped in with the GIL taken (not the lock); null on failure.
_ts* AttachScriptThread(_ts* interpreter);
// Ends this thread's state from AttachScriptThread and releases the GIL.
void DetachScriptThread(_ts* state);

}  // namespace Garvish
