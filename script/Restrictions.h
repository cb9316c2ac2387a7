// What a script cannot do inside a machine, refused with a clear error.
#pragma once

typedef struct _object PyObject;

namespace Tamsic {

// Inside an entry: Python source of the machine's own run in a namespace of
// its own; that namespace (a new reference), or null with a Python error.
PyObject* RunMachineSource(const char* source);

// Inside a new interpreter's entry, before any script code runs: imports of
// modules that cannot work in a machine raise an ImportError that says why,
// and os._exit and os.abort raise instead of ending the host. False (a
// Python error set) on failure.
bool InstallRestrictions();

}  // namespace Tamsic
