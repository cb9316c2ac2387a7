// The machine every buzz function acts on.
#include "api/BuzzMachine.h"

namespace Tamsic {

thread_local BuzzMachine* t_current __attribute__((tls_model("initial-exec"))) = nullptr;

BuzzMachine* CurrentBuzzMachine() { return t_current; }

}  // namespace Tamsic
