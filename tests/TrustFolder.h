// A trust file of the test's own, in a fresh folder under the temporary one:
// the machines read and write it in place of the user's.
#pragma once

#include "machine/Files.h"
#include "machine/Trust.h"

#include <windows.h>

#include <string>

class TrustFolder {
public:
    // `name`: the folder, made by the machine's first write.
    explicit TrustFolder(const char* name) {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        folder = std::string(temp) + name;
        path = folder + "\\trusted-scripts.txt";
        DeleteFileA(path.c_str());
        RemoveDirectoryA(folder.c_str());
        DeleteFileA(folder.c_str());
        Tamsic::UserTrust().UseFile(path);
    }

    // The file's bytes; "<none>" when there is none.
    std::string Text() const {
        std::string bytes;
        return Tamsic::ReadFileBytes(path, bytes, 1 << 20) ? bytes : "<none>";
    }
    void Write(const std::string& bytes) const {
        CreateDirectoryA(folder.c_str(), nullptr);
        Tamsic::WriteFileBytes(path, bytes);
    }

    std::string folder;
    std::string path;
};
