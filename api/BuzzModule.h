// The buzz module that every instance's interpreter gets.
#pragma once

#include "runtime/PythonApi.h"

namespace Tamsic {

class EventTargets;

// A new module "buzz" with its method table and integer constants, entered in
// sys.modules, which holds it: the result is a borrowed reference (null with a
// Python error on failure). Its SetEventTarget and SetTimeBudget act on `targets`.
// Use inside the entry of the interpreter whose module it is.
PyObject* NewBuzzModule(EventTargets& targets);
// True for a buzz module of any interpreter.
bool IsBuzzModule(PyObject* object);

}  // namespace Tamsic
