// Text crossing between Python and the host, the song or a file: bytes in the
// ANSI code page (cp1252), mapped with surrogateescape so that every byte
// string survives the round trip. Use inside an interpreter entry.
#pragma once

#include "host/PythonApi.h"

#include <string>

namespace Tamsic {

// The code page's codec module: every interpreter needs it at once, and
// importing it takes a millisecond.
constexpr const char* kCodecModule = "encodings.cp1252";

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
