/*
 * Serves a machine's reads from a byte vector, collects its writes in another, and builds song
 * data from a script. ScriptSongData lays its fields down through AppendInt and AppendBytes, so
 * the order of those calls is the data's layout. IntAt reads back what AppendInt wrote.
 */
#include "hostsim/Streams.h"

#include <algorithm>
#include <cstring>

namespace hostsim {

void HOSTCALL InputStream::Read(void* buffer, int size) {
    ++reads;
    if (size <= 0 || !buffer) return;
    const size_t wanted = static_cast<size_t>(size);
    // The inner min keeps the subtraction from wrapping if position lies past the end. With 10
    // bytes, position 8 and size 4, 2 bytes are copied, 2 are zeroed and overrun grows by 2.
    const size_t available = std::min(wanted, bytes.size() - std::min(position, bytes.size()));
    if (available) std::memcpy(buffer, bytes.data() + position, available);
    std::memset(static_cast<uint8_t*>(buffer) + available, 0, wanted - available);
    position += available;
    overrun += wanted - available;
}

void HOSTCALL OutputStream::Write(void* buffer, int size) {
    ++writes;
    if (size <= 0 || !buffer) return;
    const auto* p = static_cast<const uint8_t*>(buffer);
    bytes.insert(bytes.end(), p, p + size);
}

void AppendInt(std::vector<uint8_t>& bytes, int32_t value) {
    const uint32_t v = static_cast<uint32_t>(value);
    // Lowest byte first: 258 becomes 2, 1, 0, 0.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void AppendBytes(std::vector<uint8_t>& bytes, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
}

// Bytes past the end count as zero, so a cut value still yields a number.
int32_t IntAt(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t v = 0;
    for (int i = 0; i < 4 && offset + i < bytes.size(); ++i) v |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
    return static_cast<int32_t>(v);
}

std::vector<uint8_t> ScriptSongData(const std::string& source, const std::string& path) {
    std::string script;
    // Only a CR directly before an LF is dropped; a lone CR stays.
    for (size_t i = 0; i < source.size(); ++i)
        if (!(source[i] == '\r' && i + 1 < source.size() && source[i + 1] == '\n')) script += source[i];
    std::vector<uint8_t> data;
    AppendInt(data, 258);
    AppendInt(data, static_cast<int32_t>(script.size()));
    AppendBytes(data, script.data(), script.size());
    // An empty script is just its zero length: no path length or path follows it.
    if (!script.empty()) {
        AppendInt(data, static_cast<int32_t>(path.size()));
        AppendBytes(data, path.data(), path.size());
    }
    for (int i = 0; i < 256; ++i) {
        data.push_back(2);  // an unassigned controller: record version 2, not bound
        data.push_back(0);
    }
    AppendInt(data, 0);
    return data;
}

}  // namespace hostsim
