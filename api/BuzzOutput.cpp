// The buzz module's output path: write (the module is sys.stdout and
// sys.stderr), flush, and the memory dump, all to the machine's console.
#include "api/BuzzFunctions.h"
#include "api/HostText.h"
#include "api/ThreadCall.h"
#include "runtime/Garvish.h"
#include "runtime/Guards.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace Tamsic::BuzzApi {

namespace {

// Whether every byte of [start, start + size) can be read. IsBadReadPtr
// touches the pages under an exception handler; VirtualQuery cannot be used
// because under Winelib it reports memory from the C runtime's heap as reserved.
bool Readable(uintptr_t start, size_t size) {
    if (start + size < start) return false;
    return !IsBadReadPtr(reinterpret_cast<const void*>(start), size);
}

std::string HexDump(const unsigned char* bytes, size_t count) {
    std::string out;
    if (count < out.max_size() / 5) out.reserve(count * 4 + (count / 16) * 3 + 2);
    std::string column;
    char hex[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(hex, sizeof hex, "%02X ", bytes[i]);
        out += hex;
        column += bytes[i] >= 32 ? static_cast<char>(bytes[i]) : '.';
        if ((i + 1) % 16 == 0) {
            out += "  ";
            out += column;
            out += '\n';
            column.clear();
        }
    }
    if (!column.empty()) {
        out += "  ";
        out += column;
    }
    return out;
}

}  // namespace

// A thread that a script started knows its machine from its group, and the
// console queue has a lock of its own: words never wait for any machine's
// handlers.
PyObject* Output(const std::string& text) {
    if (ScriptThreadGroup* group = ScriptThreadCall::t_scriptThreads) {
        if (text.empty() || group->AddText(text.c_str())) Py_RETURN_NONE;
        return ScriptThreadCall::MachineGone();
    }
    // The machine current on this thread: no lock needed.
    BuzzMachine* machine = Current();
    if (!machine) return nullptr;
    if (!text.empty()) machine->AddText(text.c_str());
    Py_RETURN_NONE;
}

PyObject* Write(PyObject*, PyObject* args) {
    PyObject* text;
    if (!Parse(args, "U:write", &text)) return nullptr;
    // A text string without NUL, as the "s" format takes it, but any character
    // shows: what the code page lacks becomes "?".
    if (PyUnicode_FindChar(text, 0, 0, PyUnicode_GET_LENGTH(text), 1) >= 0) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        NameFunctionInError("U:write");
        return nullptr;
    }
    return Output(StrToConsole(text));
}

PyObject* Flush(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* Dump(PyObject* self, PyObject* args) {
    PyObject* handle;
    int offset, count;
    if (!Parse(args, "O!ii:Dump", HandleType(self), &handle, &offset, &count)) return nullptr;
    if (count < 1) Py_RETURN_NONE;
    const uintptr_t start = reinterpret_cast<uintptr_t>(Pointer(handle)) + static_cast<uintptr_t>(offset);
    if (!Readable(start, static_cast<size_t>(count))) {
        PyErr_SetString(PyExc_ValueError, "Dump() range is not readable memory");
        return nullptr;
    }
    return Output(HexDump(reinterpret_cast<const unsigned char*>(start), static_cast<size_t>(count)));
}

}  // namespace Tamsic::BuzzApi
