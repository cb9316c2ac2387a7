// Watches one file for changes made by any editor, in place or by writing a
// new file and renaming it over the old one, on a Win32 thread of its own
// that the watch's destruction ends.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace Tamsic {

class FileWatch {
public:
    // `changed` runs on the watch's thread once the file's new contents have
    // stopped changing (a save in several writes counts once); `say` tells
    // the console when the watch's end waits long for it.
    FileWatch(std::string path, std::function<void()> changed, std::function<void(const char*)> say);
    // Ends the thread. A reload that runs stops within its bounds (its
    // module code and the old script's OnSave are stopped by the owner's stop
    // request and left running when blocked in C, its steps wait within
    // bounds); past 10 s the console is told, and the wait goes on, since
    // the reload's steps act on the machine.
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    const std::string& Path() const { return path_; }

private:
    // When the file was last written and how long it is; all zero while it
    // is missing. Looked at by name: the file is never held open, so that an
    // editor can always rename a new file over it.
    struct Stamp {
        FILETIME written{};
        DWORD sizeHigh = 0, sizeLow = 0;
        bool operator==(const Stamp& o) const;
    };
    Stamp Read() const;
    static DWORD WINAPI Run(void* self);
    void Watch();

    std::string path_;
    std::function<void()> changed_;
    std::function<void(const char*)> say_;
    Stamp seen_;  // the file when the watch began
    HANDLE stop_;
    HANDLE thread_ = nullptr;
};

}  // namespace Tamsic
