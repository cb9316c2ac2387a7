// Finds the host's main frame window, the owner of what the machine opens.
#pragma once

#include <windows.h>

namespace Tamsic {

// The first top-level window of this process, in EnumWindows order, whose
// style holds 0x04CF0000, whose extended style is exactly 0x110 and whose
// class name begins with "Afx"; null if none. Keeps no state.
HWND FindHostMainWindow();

}  // namespace Tamsic
