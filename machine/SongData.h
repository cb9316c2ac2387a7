// The machine's data inside the song: script text, import path, the 256
// controller records and the script state, as 32-bit little-endian integers
// and length-prefixed raw bytes.
#pragma once

#include "host/MachineInterface.h"

#include <string>
#include <vector>

class CPeerCtrl;

namespace Tamsic {

constexpr int kSongDataVersion = 258;
// Lengths above this are damage, not data: reading them would exhaust memory.
constexpr int kMaxSongBlock = 64 << 20;
// A block is read this much at a time.
constexpr size_t kReadStep = 1 << 20;

class SongReader {
public:
    explicit SongReader(CMachineDataInput* in) : in_(in) {}

    // Version, script text and import path; 0 for no data. Versions below 256
    // read nothing more.
    int ReadHeader(std::string& script, std::string& importPath);
    // One controller record; false (and a problem noted) if it could not be
    // read, after which nothing more is read. A record read whole but out of
    // range is noted and dropped, and the next one read.
    bool ReadAssignment(CPeerCtrl& ctrl, int number);
    // The state, if the data is intact so far; empty for none.
    void ReadState(std::vector<char>& state);

    bool Intact() const { return intact_; }
    const std::vector<std::string>& Problems() const { return problems_; }

private:
    int ReadInt();
    // A length and that many bytes, read in steps: the claimed length, or -1
    // when it is damaged (nothing more is read then). A block that does not
    // fit in memory is read past and left empty, and said.
    template <class Buffer>
    int ReadBlock(Buffer& into, const char* what);

    CMachineDataInput* in_;
    bool intact_ = true;
    std::vector<std::string> problems_;
};

class SongWriter {
public:
    explicit SongWriter(CMachineDataOutput* out) : out_(out) {}
    void WriteInt(int value);
    void WriteBytes(const void* data, size_t size);
    // Length, then the bytes if there are any.
    void WriteBlock(const void* data, size_t size);

private:
    CMachineDataOutput* out_;
};

}  // namespace Tamsic
