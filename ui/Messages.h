// The three registered window messages, process-wide.
#pragma once

#include <windows.h>

namespace Tamsic {

extern UINT UWM_ADDTEXT;
extern UINT UWM_UPDATEPEERS;
extern UINT UWM_KEEPFOREGROUND;

// Registers them once, when the first machine makes its windows; any thread.
void RegisterMessages();

}  // namespace Tamsic
