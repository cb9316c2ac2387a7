// Whole-file reads and writes through Win32 (the Winelib C runtime is glibc's,
// which takes Unix paths and has no text mode).
#pragma once

#include <string>

namespace Tamsic {

// The file's bytes; false if it cannot be opened or read, or is larger than `limit`.
bool ReadFileBytes(const std::string& path, std::string& bytes, size_t limit);
// Creates or replaces the file with `bytes`; false on any failure.
bool WriteFileBytes(const std::string& path, const std::string& bytes);

// Text mode: CR LF pairs in a file are line feeds in memory, and back.
std::string FromTextMode(const std::string& bytes);
std::string ToTextMode(const std::string& text);

}  // namespace Tamsic
