// The machine every buzz function acts on.
#include "api/BuzzMachine.h"

#include "host/HostEdge.h"
#include "runtime/Garvish.h"

namespace Tamsic {

BuzzMachine* g_current = nullptr;

BuzzMachine* CurrentBuzzMachine() {
    return Holds(Garvish::LockHeldHere(), "the current machine read under the process lock") ? g_current : nullptr;
}

}  // namespace Tamsic
