#include "machine/SongData.h"

#include "host/DataStreams.h"
#include "peer/PeerCtrl.h"

#include <cstdint>
#include <cstdio>
#include <new>

namespace Tamsic {

int SongReader::ReadInt() { return ReadInt32(in_); }

bool SongReader::ReadBlock(std::string& into, const char* what) {
    const int length = ReadInt();
    if (length < 0 || length > kMaxSongBlock) {
        char text[160];
        std::snprintf(text, sizeof text, "Song data: the %s length %d is damaged; the rest of the data is ignored.\n",
                      what, length);
        problems_.emplace_back(text);
        intact_ = false;
        return false;
    }
    try {
        into.assign(static_cast<size_t>(length), '\0');
    } catch (const std::bad_alloc&) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "Song data: the %s (%d bytes) does not fit in memory; the rest of the data is ignored.\n", what,
                      length);
        problems_.emplace_back(text);
        intact_ = false;
        return false;
    }
    if (length > 0) in_->Read(into.data(), length);
    return true;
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
    if (!ReadBlock(script, "script")) return version;
    if (!script.empty() && version >= 258) ReadBlock(importPath, "import path");
    return version;
}

bool SongReader::ReadAssignment(CPeerCtrl& ctrl, int number) {
    if (!intact_) return false;
    try {
        std::string misfit;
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
    std::string bytes;
    if (intact_ && ReadBlock(bytes, "script state") && !bytes.empty()) state.assign(bytes.begin(), bytes.end());
}

void SongWriter::WriteInt(int value) { WriteInt32(out_, value); }

void SongWriter::WriteBytes(const void* data, size_t size) {
    if (size > 0) out_->Write(const_cast<void*>(data), static_cast<int>(size));
}

void SongWriter::WriteBlock(const void* data, size_t size) {
    WriteInt(static_cast<int>(size));
    WriteBytes(data, size);
}

}  // namespace Tamsic
