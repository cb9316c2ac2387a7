// The buzz module that every instance's interpreter gets.
#pragma once

#include "host/PythonApi.h"

namespace Tamsic {

struct Generation;

// A new module "buzz" with its method table and integer constants, entered in
// sys.modules, which holds it: the result is a borrowed reference (null with a
// Python error on failure). Its SetEventTarget fills the generation's slots.
// Use inside the entry of the generation's interpreter.
PyObject* NewBuzzModule(Generation& generation);
// True for a buzz module of any interpreter.
bool IsBuzzModule(PyObject* object);

}  // namespace Tamsic
