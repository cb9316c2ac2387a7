// Whole-file reads and writes through Win32 (the Winelib C runtime is glibc's,
// which takes Unix paths and has no text mode).
#pragma once

#include <string>

namespace Tamsic {

// The file's bytes; false if it cannot be opened or read, or is larger than `limit`.
bool ReadFileBytes(const std::string& path, std::string& bytes, size_t limit);
// Creates or replaces the file with `bytes`; false on any failure.
bool WriteFileBytes(const std::string& path, const std::string& bytes);

// A file name Windows accepts for `stem` (bytes in the ANSI code page) with
// `extension`: characters no file name may hold become '_', a device name
// gets a '_' after it, and a long stem is cut so that the whole name, its
// extension kept, fits a file name and a file dialog's buffer.
std::string FileNameFor(const std::string& stem, const std::string& extension);

// Text mode: CR LF pairs in a file are line feeds in memory, and back.
std::string FromTextMode(const std::string& bytes);
std::string ToTextMode(const std::string& text);

}  // namespace Tamsic
