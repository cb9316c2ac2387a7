/*
 * Reads and writes song data as integers and length-prefixed blocks. The reader has no way back in
 * its stream, so each field must be consumed whole for the next to be found. Once a read loses its
 * place, intact_ goes false and the later assignment and state reads leave the stream alone.
 * Messages gather in problems_.
 */
#include "machine/SongData.h"

#include "host/DataStreams.h"
#include "peer/PeerCtrl.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>

namespace Tamsic {

int SongReader::ReadInt() { return ReadInt32(in_); }

// Returns the length the data claims, even when memory ran out and the buffer is left empty; -1
// means the length itself was refused.
template <class Buffer>
int SongReader::ReadBlock(Buffer& into, const char* what) {
    const int length = ReadInt();
    if (length < 0 || length > kMaxSongBlock) {
        char text[160];
        std::snprintf(text, sizeof text, "Song data: the %s length %d is damaged; the rest of the data is ignored.\n",
                      what, length);
        problems_.emplace_back(text);
        intact_ = false;
        return -1;
    }
    // The buffer grows with the bytes that came, not with what the length claims.
    into.clear();
    size_t left = static_cast<size_t>(length);
    try {
        while (left > 0) {
            const size_t step = std::min(left, kReadStep);
            const size_t at = into.size();
            into.resize(at + step);
            in_->Read(&into[at], static_cast<int>(step));
            left -= step;
        }
        return length;
    } catch (const std::bad_alloc&) {
        // Swapping with a temporary frees the partial buffer's memory, which clear() may keep. The
        // resize throws before its step is read, so left still counts exactly the unread bytes.
        Buffer().swap(into);
    }
    // What cannot be held is read past, so that the fields after it stay in place.
    char scratch[4096];
    // With 10000 bytes left, this reads 4096, 4096 and 1808.
    for (; left > 0; left -= std::min(left, sizeof scratch))
        in_->Read(scratch, static_cast<int>(std::min(left, sizeof scratch)));
    char text[200];
    std::snprintf(text, sizeof text,
                  "Song data: the %s of %d bytes does not fit in memory; the machine goes on without it.\n", what,
                  length);
    problems_.emplace_back(text);
    return length;
}

int SongReader::ReadHeader(std::string& script, std::string& importPath) {
    if (!in_) {
        intact_ = false;
        return 0;
    }
    const int version = ReadInt();
    if (version < 256) {
        intact_ = false;
        return version;
    }
    // The path follows a script the data holds, whether or not it could be kept.
    const int scriptLength = ReadBlock(script, "script");
    // Versions 256 and 257 carry no path; reading one there would eat the fields that follow.
    if (scriptLength > 0 && version >= 258) ReadBlock(importPath, "import path");
    return version;
}

bool SongReader::ReadAssignment(CPeerCtrl& ctrl, int number) {
    if (!intact_) return false;
    try {
        std::string misfit;
        // A misfit returned as false still lets the next controller be read; an exception ends the
        // reading, as the stream's position is then in doubt.
        if (!ctrl.LoadAssignment(in_, &misfit)) {
            char text[300];
            std::snprintf(text, sizeof text, "Song data: controller %d: %s; it is left unassigned.\n", number,
                          misfit.c_str());
            problems_.emplace_back(text);
        }
        return true;
    } catch (const PeerCtrlException& e) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "Song data: controller %d: %s; it and the controllers after it are left "
                      "unassigned.\n",
                      number, e.what());
        problems_.emplace_back(text);
        intact_ = false;
        return false;
    }
}

void SongReader::ReadState(std::vector<char>& state) {
    if (intact_) ReadBlock(state, "script state");
}

void SongWriter::WriteInt(int value) { WriteInt32(out_, value); }

void SongWriter::WriteBytes(const void* data, size_t size) {
    if (size > 0) out_->Write(const_cast<void*>(data), static_cast<int>(size));
}

void SongWriter::WriteBlock(const void* data, size_t size) {
    // An empty block is just its zero length, which ReadBlock turns back into an empty buffer.
    WriteInt(static_cast<int>(size));
    WriteBytes(data, size);
}

}  // namespace Tamsic
