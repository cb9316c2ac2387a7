// The host's data streams over byte buffers: song data for Init, and what Save writes.
#pragma once

#include "host/MachineInterface.h"

#include <cstdint>
#include <string>
#include <vector>

namespace hostsim {

// Reads past the end fill the rest with zeros and count the missing bytes, so
// a cut song reads as zeros, never as garbage.
class InputStream : public CMachineDataInput {
public:
    InputStream() = default;
    explicit InputStream(std::vector<uint8_t> bytes) : bytes(std::move(bytes)) {}

    // [machine, any thread] Copies the next `size` bytes into `buffer`.
    void HOSTCALL Read(void* buffer, int size) override;

    std::vector<uint8_t> bytes;
    size_t position = 0;
    size_t overrun = 0;  // bytes asked for beyond the end
    int reads = 0;
};

class OutputStream : public CMachineDataOutput {
public:
    // [machine, any thread] Appends `size` bytes.
    void HOSTCALL Write(void* buffer, int size) override;

    std::vector<uint8_t> bytes;
    int writes = 0;
};

// Little-endian int32 helpers for building and checking song data.
void AppendInt(std::vector<uint8_t>& bytes, int32_t value);
void AppendBytes(std::vector<uint8_t>& bytes, const void* data, size_t size);
int32_t IntAt(const std::vector<uint8_t>& bytes, size_t offset);

// Song data of version 258 holding `source` (CRLF turned into LF) and its path,
// 256 unassigned controllers and no state.
std::vector<uint8_t> ScriptSongData(const std::string& source, const std::string& path);

}  // namespace hostsim
