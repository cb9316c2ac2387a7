// The guard of a buzz call on a thread that a script started.
#include "api/ThreadCall.h"

#include "api/BuzzMachine.h"
#include "runtime/PythonApi.h"

namespace Tamsic {

thread_local ScriptThreadGroup* ScriptThreadCall::t_scriptThreads __attribute__((tls_model("initial-exec"))) = nullptr;

// When the machine is gone, entered_ stays false, so the destructor skips Leave and t_current is
// not touched.
void ScriptThreadCall::Enter(ScriptThreadGroup& group) {
    BuzzMachine* target = group.CallTarget();
    if (!target) {
        ok_ = false;
        MachineGone();
        return;
    }
    entered_ = true;
    // The machine current before is kept for Leave to put back, so nested calls unwind in order.
    previous_ = std::exchange(t_current, target);
}

PyObject* ScriptThreadCall::MachineGone() {
    // Without a group on this thread, the error is the one for a machine that is gone.
    if (t_scriptThreads && t_scriptThreads->Replaced())
        PyErr_SetString(PyExc_RuntimeError,
                        "the script that started this thread was replaced by a newer load of its machine");
    else
        PyErr_SetString(PyExc_RuntimeError, "the machine that started this thread is gone");
    return nullptr;
}

void ScriptThreadCall::Leave() { t_current = previous_; }

}  // namespace Tamsic
