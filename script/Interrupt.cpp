// Stopping runaway script code from the window thread. The code that runs
// holds the process lock, so the window thread takes only the GIL (the
// running code gives it up at its switch interval) through a thread state of
// its own, and sets KeyboardInterrupt in every thread state of the instance
// that is running Python code at this moment.
#include "host/GilHandoff.h"
#include "machine/Vexor.h"
#include "script/Guards.h"

namespace Tamsic {

void Vexor::Interrupt() {
    std::lock_guard<std::mutex> entering(interpreterMutex_);
    if (!interpreter_) return;
    PyInterpreterState* interpreter = PyThreadState_GetInterpreter(interpreter_);
    PyThreadState* own = PyThreadState_New(interpreter);
    if (!own) return;
    Garvish::UserWithoutLock user;
    PyEval_RestoreThread(own);
    for (PyThreadState* state = PyInterpreterState_ThreadHead(interpreter); state;
         state = PyThreadState_Next(state)) {
        if (state == own) continue;
        PyFrameObject* frame = PyThreadState_GetFrame(state);
        if (!frame) continue;  // in this interpreter, but running no Python code
        Py_DECREF(frame);
        PyThreadState_SetAsyncExc(state->thread_id, PyExc_KeyboardInterrupt);
    }
    PyThreadState_Clear(own);
    PyThreadState_DeleteCurrent();
}

}  // namespace Tamsic
