// One interpreter of an instance and everything that lives in it: the buzz
// module, the script's threads, the compiled script, its module and the
// handlers it registered. A load builds a new generation beside the running
// one, off the audio thread; one short hold of the machine's lock makes it
// current; the one that goes is ended off the audio thread. So no handler
// slot ever points into an ended interpreter.
#pragma once

#include "api/EventTargets.h"
#include "runtime/Garvish.h"
#include "runtime/Guards.h"
#include "script/TimeBudget.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

typedef struct _object PyObject;

namespace Tamsic {

class ScriptThreads;

struct Generation final : EventTargets {
    explicit Generation(_ts* made);
    Generation(const Generation&) = delete;
    Generation& operator=(const Generation&) = delete;

    HandlerSlot* FindHandler(const std::string& name) override;
    void SetTimeBudget(unsigned ms) override { budget.Set(ms); }

    _ts* const interpreter;
    std::shared_ptr<ScriptThreads> threads;
    PyObject* buzz = nullptr;  // borrowed: sys.modules holds it
    // Released inside the interpreter's entry before it ends.
    PyRef code;
    PyRef module;
    std::array<HandlerSlot, kHandlerCount> slots;
    // How long its calls may run on the audio thread (buzz.SetTimeBudget).
    TimeBudget budget;
    // The audio thread has its thread state for the interpreter: which
    // thread, and that state, so that its entries look nothing up.
    std::atomic<bool> tickReady{false};
    DWORD tickThread = 0;      // written before tickReady
    _ts* tickState = nullptr;  // likewise
    // That state when this is the thread, else null.
    _ts* TickStateHere() const {
        return tickReady.load(std::memory_order_acquire) && tickThread == Garvish::ThisThreadId() ? tickState : nullptr;
    }
    // Nothing has run in it yet: no script, no typed line.
    std::atomic<bool> pristine{true};
    // Under the machine's lock: dispatches call its handlers. False while a
    // script's module code runs in the running generation, which then gets
    // its handlers only once that code has run, as a swapped-in one does.
    bool live = true;
    // Its module code was left running: its thread ends it, not the host.
    std::atomic<bool> handedOver{false};
    // Calls of its script left running on threads of their own (blocked in
    // C): while there are any, its end leaves it running.
    std::atomic<int> callsLeft{0};
    // Held while the interpreter is ended, and by an interrupt working in it.
    std::mutex ending;
    bool ended = false;  // under `ending`
};

// [any thread] `work` inside the generation's interpreter, on a thread of its
// own that holds the generation; true once it is done, within `ms` at most
// (sent messages answered meanwhile). A thread of the script that keeps the
// interpreter's GIL in a call into C keeps the work waiting as long: the
// caller then goes on without it, and it runs once the GIL is free, unless
// the interpreter has ended by then.
bool WithinGeneration(std::shared_ptr<Generation> generation, std::function<void()> work, DWORD ms);

}  // namespace Tamsic
