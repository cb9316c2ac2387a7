// GoogleTest for Winelib tests: built and included with the Windows platform
// macros hidden, so that it takes its POSIX branch.
#pragma once
#define VEXOR_GUARDED_INCLUDE <gtest/gtest.h>
#include "runtime/WinMacroGuard.h"
