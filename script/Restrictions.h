// What a script cannot do inside a machine, refused with a clear error.
#pragma once

typedef struct _object PyObject;

namespace Tamsic {

// Inside an entry: Python source of the machine's own run in a namespace of
// its own; that namespace (a new reference), or null with a Python error.
PyObject* RunMachineSource(const char* source);

// Python recursion a script gets, and the most it may ask for. A call from
// Python to Python takes no C stack on 3.13, but closing or throwing into a
// chain of generators that delegate with `yield from` recurses in C about
// 112 bytes a generator, on top of the runtime's own count of C recursion
// (python/patches): 2,000 of them (219 KiB) and that count's worst measured
// (597 KiB) leave 200 KiB of the host threads' 1 MiB.
constexpr int kDefaultRecursionLimit = 1000;
constexpr int kMaxRecursionLimit = 2000;

// Inside a new interpreter's entry, before any script code runs: the
// recursion limit set, and (once per process) the runtime's audit hook that
// refuses in every machine's interpreter what would end, crash or reach
// beyond the host's machine: imports of modules that cannot work in a
// machine or reach other interpreters (ImportError), os._exit, os.abort and
// signals at the host's own process (RuntimeError), threads that the
// machine's starter did not start, and a recursion limit above the maximum.
// False (a Python error set) on failure.
bool InstallRestrictions();

}  // namespace Tamsic
