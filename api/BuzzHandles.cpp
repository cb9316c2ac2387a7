// The buzz module's handle type and the errors of its functions' arguments.
#include "api/BuzzHandles.h"

#include "api/HostText.h"
#include "runtime/Guards.h"

#include <cstdarg>
#include <cstring>

namespace Tamsic::BuzzApi {

namespace {

const char* KindName(HandleKind kind) {
    switch (kind) {
    case HandleKind::kMachine: return "machine";
    case HandleKind::kDescription: return "description";
    case HandleKind::kAttributes: return "attribute";
    case HandleKind::kPattern: return "pattern";
    }
    // Reached only by a value outside the enumerators, as the switch covers all four. Leaving out
    // a default lets a compiler warn when a new kind has no name here.
    return "?";
}

// Frees the wrapper only; the wrapped pointer is left alone. Instances of a type made from a spec
// hold a reference to it, so the type is read before the memory goes and released after.
void HandleDealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_Free(self);
    Py_DECREF(type);
}

PyObject* HandleRepr(PyObject* self) {
    const Handle* handle = reinterpret_cast<Handle*>(self);
    return PyUnicode_FromFormat("<buzz %s handle %p>", KindName(handle->kind), handle->pointer);
}

PyType_Slot kHandleSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(HandleDealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(HandleRepr)},
    {0, nullptr},
};

}  // namespace

PyType_Spec kHandleSpec = {"buzz.Handle", sizeof(Handle), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           kHandleSlots};

// PyObject_New leaves the fields beyond the object head unset, so both are filled here before the
// handle is returned. A null pointer is wrapped as it is; MachineOrNone is the variant that maps
// it to None.
PyObject* NewHandle(PyObject* module, const void* pointer, HandleKind kind) {
    Handle* handle = PyObject_New(Handle, HandleType(module));
    if (handle) {
        handle->pointer = const_cast<void*>(pointer);
        handle->kind = kind;
    }
    return reinterpret_cast<PyObject*>(handle);
}

PyObject* MachineOrNone(PyObject* module, CMachine* machine) {
    if (!machine) Py_RETURN_NONE;
    return NewHandle(module, machine, HandleKind::kMachine);
}

// The object is read as a Handle without a test, so the caller must have checked its type already,
// as O! in a format does. A pattern handle given to GetMachineName yields "GetMachineName()
// argument must be a machine handle, not a pattern handle".
bool Is(HandleKind wanted, PyObject* handle, const char* function) {
    const Handle* h = reinterpret_cast<Handle*>(handle);
    const HandleKind kind = h->kind;
    if (kind == wanted || !h->pointer) return true;
    auto article = [](HandleKind k) { return k == HandleKind::kAttributes ? "an" : "a"; };
    PyErr_Format(PyExc_TypeError, "%s() argument must be %s %s handle, not %s %s handle", function, article(wanted),
                 KindName(wanted), article(kind), KindName(kind));
    return false;
}

void NameFunctionInError(const char* format) {
    const char* colon = std::strchr(format, ':');
    if (!colon) return;
    const char* name = colon + 1;
    const size_t length = std::strlen(name);
    PyRef raised(PyErr_GetRaisedException());
    PyRef text(raised ? PyObject_Str(raised.get()) : nullptr);
    const char* message = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    // A message that already starts with the name and a parenthesis is kept. With a format ending
    // in ":SetSongPosition", "'str' object cannot be interpreted as an integer" becomes
    // "SetSongPosition() argument: 'str' object cannot be interpreted as an integer".
    if (message && !(std::strncmp(message, name, length) == 0 && message[length] == '(')) {
        PyErr_Format(reinterpret_cast<PyObject*>(Py_TYPE(raised.get())), "%s() argument: %s", name, message);
        return;
    }
    // Drops any error raised while the message was being read, then puts the first exception back;
    // release is needed because PyErr_SetRaisedException takes over the reference.
    PyErr_Clear();
    PyErr_SetRaisedException(raised.release());
}

bool Parse(PyObject* args, const char* format, ...) {
    va_list values;
    va_start(values, format);
    const int parsed = PyArg_VaParse(args, format, values);
    va_end(values);
    if (!parsed) NameFunctionInError(format);
    return parsed != 0;
}

PyObject* TextOrNone(const char* text) {
    if (!text) Py_RETURN_NONE;
    return StrFromHost(text, std::strlen(text));
}

bool HostArgument(PyObject* str, const char* function, std::string& out) {
    if (!StrToHost(str, out)) {
        // Only a character the code page lacks is the argument's fault; any
        // other error (an interrupt or a stop raised meanwhile) stays as it is.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
        PyErr_Format(PyExc_ValueError, "%s() argument cannot be written in code page %u", function,
                     HostCodePage().number);
        return false;
    }
    // A C string ends at its first null, so without this test GetMachine would look up a shortened
    // name.
    if (out.find('\0') != std::string::npos) {
        PyErr_Format(PyExc_ValueError, "%s() argument contains a null character", function);
        return false;
    }
    return true;
}

const CMachineInfo* Description(const void* pointer, const char* function) {
    if (!pointer) PyErr_Format(PyExc_ValueError, "%s() got a null description", function);
    return static_cast<const CMachineInfo*>(pointer);
}

}  // namespace Tamsic::BuzzApi
