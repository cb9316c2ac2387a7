// The buzz module's handle type, its per-module state, and the parsing of
// arguments whose errors always name the function. Use inside an interpreter
// entry.
#pragma once

#include "host/MachineInterface.h"
#include "runtime/PythonApi.h"

#include <string>

namespace Tamsic {

class EventTargets;

namespace BuzzApi {

// What a handle wraps; a function refuses a handle of another kind instead of
// reading through its pointer as something it is not.
enum class HandleKind { kMachine, kDescription, kAttributes, kPattern };

// One object type wraps every host pointer a script holds, with its kind;
// null is a valid value.
struct Handle {
    PyObject_HEAD
    void* pointer;
    HandleKind kind;
};

// The handle type's description, from which each module makes its own type.
extern PyType_Spec kHandleSpec;

// Per-module state: the handle type of this interpreter, and what
// SetEventTarget and SetTimeBudget set.
struct ModuleState {
    PyTypeObject* handleType;
    EventTargets* targets;
};

inline ModuleState* State(PyObject* module) { return static_cast<ModuleState*>(PyModule_GetState(module)); }
inline PyTypeObject* HandleType(PyObject* module) { return State(module)->handleType; }

PyObject* NewHandle(PyObject* module, const void* pointer, HandleKind kind);
// A machine handle, or None for a null machine.
PyObject* MachineOrNone(PyObject* module, CMachine* machine);

// False with a TypeError naming the function when the handle is of another
// kind. A null handle wraps nothing that could be misread: it is taken as any.
bool Is(HandleKind wanted, PyObject* handle, const char* function);
inline bool IsMachine(PyObject* handle, const char* function) { return Is(HandleKind::kMachine, handle, function); }

template <class T = void>
T* Pointer(PyObject* handle) {
    return static_cast<T*>(reinterpret_cast<Handle*>(handle)->pointer);
}

// The parser names the function in count and most type errors, but not in
// some conversions ("'str' object cannot be interpreted as an integer"):
// those get the name, the text after the format's colon, put in front.
void NameFunctionInError(const char* format);
// PyArg_ParseTuple whose errors always name the function.
bool Parse(PyObject* args, const char* format, ...);

// A host string as str; a null pointer becomes None.
PyObject* TextOrNone(const char* text);
// The host bytes of a str argument; a ValueError naming the function when the
// code page cannot hold it or it contains a null character.
bool HostArgument(PyObject* str, const char* function, std::string& out);

// A description pointer our code reads; null is refused instead of followed.
const CMachineInfo* Description(const void* pointer, const char* function);

}  // namespace BuzzApi
}  // namespace Tamsic
