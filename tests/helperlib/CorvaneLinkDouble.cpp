// A stand-in for the helper library that records every call as one line of
// text: in memory for readCallLog, and appended to the file named by the
// environment variable CORVANE_LINK_LOG when it is set.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string g_log;

void Record(const char* line) {
    g_log += line;
    g_log += '\n';
    char path[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("CORVANE_LINK_LOG", path, sizeof path);
    if (length == 0 || length >= sizeof path) return;
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
    WriteFile(file, "\n", 1, &written, nullptr);
    CloseHandle(file);
}

}  // namespace

extern "C" {

void addCMICallbacks(void* callbacks) {
    char line[64];
    std::snprintf(line, sizeof line, "add %p", callbacks);
    Record(line);
}

void removeCMICallbacks(void* callbacks) {
    char line[64];
    std::snprintf(line, sizeof line, "remove %p", callbacks);
    Record(line);
}

// One line: controller, owner, name, target, group, combined index, track.
void setPeerAssignment(void* ctrl, void* owner, const char* name, void* target, int group, int combinedIndex,
                       int track) {
    char line[512];
    std::snprintf(line, sizeof line, "set %p %p %s %p %d %d %d", ctrl, owner, name ? name : "(null)", target, group,
                  combinedIndex, track);
    Record(line);
}

// Copies the lines recorded so far (cut to size - 1 bytes, NUL-terminated)
// and forgets them; returns the full length of the recorded text.
int readCallLog(char* buffer, int size) {
    const int length = static_cast<int>(g_log.size());
    if (buffer && size > 0) {
        const int copied = length < size - 1 ? length : size - 1;
        std::memcpy(buffer, g_log.data(), copied);
        buffer[copied] = 0;
    }
    g_log.clear();
    return length;
}
}
