// What a buzz module registers the script's handlers into: the handler slots
// and the time budget of the generation it belongs to, which the script
// layer keeps.
#pragma once

#include <string>

typedef struct _object PyObject;

namespace Tamsic {

// The handler slots, in their fixed order.
enum Handler {
    kOnTick,
    kOnWork,
    kOnCommand,
    kOnParameter,
    kOnMasterInfoChange,
    kOnStop,
    kOnSave,
    kOnLoad,
    kOnDescribeValue,
    kOnMidiControlChange,
    kOnMidiNote,
    kHandlerCount
};

extern const char* const kHandlerNames[kHandlerCount];

// One registered handler: an owned reference to a callable of the slot's
// generation, or none.
struct HandlerSlot {
    const char* name = nullptr;
    PyObject* callable = nullptr;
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
