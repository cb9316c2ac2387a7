// The buzz module that every instance's interpreter gets.
#pragma once

#include "host/PythonApi.h"

namespace Tamsic {

// A new module "buzz" with its method table and integer constants, entered in
// sys.modules, which holds it: the result is a borrowed reference (null with a
// Python error on failure). Use inside the instance's interpreter entry.
PyObject* NewBuzzModule();

}  // namespace Tamsic
