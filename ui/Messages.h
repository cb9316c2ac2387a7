// The three registered window messages, process-wide.
#pragma once

#include <windows.h>

namespace Tamsic {

extern UINT UWM_ADDTEXT;
extern UINT UWM_UPDATEPEERS;
extern UINT UWM_KEEPFOREGROUND;

// At DLL load, before any machine exists.
void RegisterMessages();

}  // namespace Tamsic
