// CPython 3.11 asks only the waiting thread's own interpreter to give up the
// GIL, so a script thread busy in Python in another interpreter would keep it
// for good and a host thread entering its instance would wait forever. While
// a host thread waits, a watchdog asks the script thread holding the GIL to
// drop it, as the waiter would ask a thread of its own interpreter.
#pragma once

struct _ts;

namespace Tamsic {

// [a thread a script started, GIL held] Its state while its script runs.
void WatchScriptThread(_ts* state);
void UnwatchScriptThread(_ts* state);

}  // namespace Tamsic
