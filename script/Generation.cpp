#include "script/Generation.h"

namespace Tamsic {

Generation::Generation(_ts* made) : interpreter(made) {
    for (int h = 0; h < kHandlerCount; ++h) slots[h].name = kHandlerNames[h];
}

HandlerSlot* Generation::FindHandler(const std::string& name) {
    for (HandlerSlot& slot : slots)
        if (name == slot.name) return &slot;
    return nullptr;
}

}  // namespace Tamsic
