// Integers in the host's data streams: 32-bit little-endian, signed.
#pragma once

#include "host/MachineInterface.h"

#include <cstdint>

// Yields 0 if the read leaves the buffer untouched.
inline uint8_t ReadByte(CMachineDataInput* in) {
    uint8_t byte = 0;
    in->Read(&byte, 1);
    return byte;
}

inline int32_t ReadInt32(CMachineDataInput* in) {
    uint8_t b[4] = {};
    in->Read(b, 4);
    // The top byte is widened to unsigned first, since 128 or more shifted by 24 exceeds int; FE
    // FF FF FF gives -2.
    return static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
}

inline void WriteInt32(CMachineDataOutput* out, int32_t value) {
    const uint32_t v = static_cast<uint32_t>(value);
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    out->Write(b, 4);
}
