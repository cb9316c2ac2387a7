// Tracebacks printed by the machine itself, never by the interpreter's own
// printer, which exits the process on SystemExit and falls back to a writer
// that may wait for a lock the calling thread holds.
#pragma once

#include <functional>

namespace Tamsic {

class BuzzMachine;

// Prints and clears the pending Python error, SystemExit like any other, as a
// traceback: to a working sys.stderr that the script set, else straight to
// the console of `console` (null: the debug output). Use inside an entry.
void PrintPendingError(BuzzMachine* console);
// The same, the console's text handed to `toConsole`.
void PrintPendingError(const std::function<void(const char*)>& toConsole);

}  // namespace Tamsic
