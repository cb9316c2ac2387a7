// Text crossing between Python and the host, the song or a file: bytes in the
// system's ANSI code page (GetACP), mapped with surrogateescape so that every
// byte string survives the round trip. Use inside an interpreter entry.
#pragma once

#include "runtime/PythonApi.h"

#include <string>

namespace Tamsic {

// An ANSI code page and the Python codec that reads it.
struct CodePage {
    unsigned number;
    const char* codec;   // "cp1252"
    const char* module;  // "encodings.cp1252": every interpreter imports it at once,
                         // which takes a millisecond
};

// The system's, fixed at first use; one that is no ANSI code page of Windows
// is read as 1252.
const CodePage& HostCodePage();

// A new str for host bytes; never fails for any byte string.
PyObject* StrFromHost(const char* text, size_t size);
inline PyObject* StrFromHost(const std::string& text) { return StrFromHost(text.data(), text.size()); }

// The host bytes of a str; false (with a Python error set) if it has characters
// the code page cannot hold.
bool StrToHost(PyObject* str, std::string& out);

// The host bytes of a str for the console, where nothing may fail: characters
// the code page cannot show become "?".
std::string StrToConsole(PyObject* str);

}  // namespace Tamsic
