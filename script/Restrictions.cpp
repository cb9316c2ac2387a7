// What a script cannot do inside a machine, refused with an error that says
// why instead of crashing or ending the host: modules that cannot load in an
// interpreter of its own, and calls that end or clone the host's process.
// Forking and starting programs are refused by the interpreter's own settings.
#include "script/Restrictions.h"

#include "host/Guards.h"

namespace Tamsic {

namespace {

const char kRestrictions[] = R"(
import sys

class _Unavailable:
    why = {
        "readline": "it drives a terminal, and a machine has none",
        "curses": "it drives a terminal, and a machine has none",
        "_curses": "it drives a terminal, and a machine has none",
        "tkinter": "it cannot load in an interpreter of its own, as every machine has",
        "_tkinter": "it cannot load in an interpreter of its own, as every machine has",
        "numpy": "it cannot load in an interpreter of its own, as every machine has",
    }

    @classmethod
    def find_spec(cls, name, path=None, target=None):
        why = cls.why.get(name.partition(".")[0])
        if why:
            raise ImportError(f"{name} is not available inside a machine: {why}", name=name)
        return None

sys.meta_path.insert(0, _Unavailable)

def _refused(name):
    def refuse(*args, **kwargs):
        raise RuntimeError(f"{name}() is not available inside a machine: it would end the host")
    refuse.__name__ = name.rpartition(".")[2]
    return refuse

# os takes these from posix when it is first imported; patching posix spares
# every machine that import.
import posix
for _module in (posix, sys.modules.get("os")):
    if _module is not None:
        _module._exit = _refused("os._exit")
        _module.abort = _refused("os.abort")
)";

}  // namespace

PyObject* RunMachineSource(const char* source) {
    PyRef globals(PyDict_New());
    PyRef builtins(PyImport_ImportModule("builtins"));
    if (!globals || !builtins || PyDict_SetItemString(globals.get(), "__builtins__", builtins.get()) < 0)
        return nullptr;
    PyRef done(PyRun_String(source, Py_file_input, globals.get(), globals.get()));
    return done ? globals.release() : nullptr;
}

bool InstallRestrictions() { return PyRef(RunMachineSource(kRestrictions)).get() != nullptr; }

}  // namespace Tamsic
