// CPython's C API for Winelib code.
#pragma once
#define PY_SSIZE_T_CLEAN
#define VEXOR_GUARDED_INCLUDE <Python.h>
#include "runtime/WinMacroGuard.h"
#define VEXOR_GUARDED_INCLUDE <marshal.h>
#include "runtime/WinMacroGuard.h"
