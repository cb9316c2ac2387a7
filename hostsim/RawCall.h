// Calls a virtual slot by number through an object's raw table, as an
// MSVC-built host does: thiscall, `this` in ECX.
#pragma once

#include "host/MachineInterface.h"

namespace hostsim {

template <class R, class... Args>
R CallSlot(void* object, int slot, Args... args) {
    using Fn = R(HOSTCALL*)(void*, Args...);
    void** table = *static_cast<void***>(object);
    return reinterpret_cast<Fn>(table[slot])(object, args...);
}

}  // namespace hostsim
