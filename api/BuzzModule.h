// The buzz module that every instance's interpreter gets.
#pragma once

#include "host/PythonApi.h"

namespace Tamsic {

// A new module "buzz" with its method table and integer constants, also
// entered in sys.modules. Use inside the instance's interpreter entry.
PyObject* NewBuzzModule();

}  // namespace Tamsic
