// What a buzz module registers the script's handlers into: the handler slots
// and the time budget of the generation it belongs to, which the script
// layer keeps.
#pragma once

#include <atomic>
#include <string>

typedef struct _object PyObject;

namespace Tamsic {

// The handlers, in their fixed slot order: each is the name a script binds
// with SetEventTarget and, with a k before it, its slot. A new handler is one
// entry here and its dispatch.
// clang-format off
#define VEXOR_HANDLERS(X)   \
    X(OnTick)               \
    X(OnWork)               \
    X(OnCommand)            \
    X(OnParameter)          \
    X(OnMasterInfoChange)   \
    X(OnStop)               \
    X(OnSave)               \
    X(OnLoad)               \
    X(OnDescribeValue)      \
    X(OnMidiControlChange)  \
    X(OnMidiNote)           \
    X(OnMessage)
// clang-format on

enum Handler {
#define VEXOR_HANDLER_SLOT(name) k##name,
    VEXOR_HANDLERS(VEXOR_HANDLER_SLOT)
#undef VEXOR_HANDLER_SLOT
        kHandlerCount
};

inline constexpr const char* kHandlerNames[kHandlerCount] = {
#define VEXOR_HANDLER_NAME(name) #name,
    VEXOR_HANDLERS(VEXOR_HANDLER_NAME)
#undef VEXOR_HANDLER_NAME
};

// One registered handler: an owned reference to a callable of the slot's
// generation, or none. Set and emptied inside the generation's interpreter.
struct HandlerSlot {
    // Takes the owned reference over; the one held before is released.
    void Bind(PyObject* owned);
    void Empty() { Bind(nullptr); }

    const char* name = nullptr;
    PyObject* callable = nullptr;
    // Whether callable is set, for threads outside the interpreter (a
    // message's sender asks whether the receiver has a handler).
    std::atomic<bool> bound{false};
    // Calls in a row that the time budget stopped.
    unsigned overruns = 0;
};

class EventTargets {
public:
    // The slot of that name; null for a name that is no handler's.
    virtual HandlerSlot* FindHandler(const std::string& name) = 0;
    // How long the handlers may run on the audio thread; 0: no limit. In force at once.
    virtual void SetTimeBudget(unsigned ms) = 0;

protected:
    ~EventTargets() = default;
};

}  // namespace Tamsic
