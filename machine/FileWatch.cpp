#include "machine/FileWatch.h"

#include "host/HostEdge.h"
#include "runtime/Garvish.h"
#include "runtime/ThreadStack.h"
#include "runtime/Waits.h"

#include <utility>

namespace Tamsic {

namespace {

// A save is reported once the file has looked the same for this long.
constexpr DWORD kSettleMs = 100;
// Change notifications are the fast path; the file is looked at this often anyway.
constexpr DWORD kPollMs = 250;
// Longer than every bounded step of a reload after a stop request.
constexpr DWORD kEndMs = 10000;

std::string FolderOf(const std::string& path) {
    const size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? "." : path.substr(0, cut);
}

}  // namespace

bool FileWatch::Stamp::operator==(const Stamp& o) const {
    return CompareFileTime(&written, &o.written) == 0 && sizeHigh == o.sizeHigh && sizeLow == o.sizeLow;
}

FileWatch::FileWatch(std::string path, std::function<void()> changed, std::function<void(const char*)> say)
    : path_(std::move(path)),
      changed_(std::move(changed)),
      say_(std::move(say)),
      stop_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
    // What counts as unchanged is the file as it is now, not when the thread starts.
    seen_ = Read();
    // The reload it reports runs module code on this thread.
    if (stop_)
        thread_ = CreateThread(nullptr, Garvish::kScriptThreadStack, &FileWatch::Run, this,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
}

FileWatch::~FileWatch() {
    if (thread_) {
        SetEvent(stop_);
        if (!WaitAnswering(thread_, kEndMs)) {
            say_(("Vexor: the watch of " + path_ +
                  " still ends its reload after 10 s (a handler of this machine holds it); waiting for it.\n")
                     .c_str());
            WaitAnswering(thread_, INFINITE);
        }
        CloseHandle(thread_);
    }
    if (stop_) CloseHandle(stop_);
}

FileWatch::Stamp FileWatch::Read() const {
    Stamp stamp;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExA(path_.c_str(), GetFileExInfoStandard, &data)) {
        stamp.written = data.ftLastWriteTime;
        stamp.sizeHigh = data.nFileSizeHigh;
        stamp.sizeLow = data.nFileSizeLow;
    }
    return stamp;
}

DWORD WINAPI FileWatch::Run(void* self) {
    ReleaseUnusedStack();
    return AtHostEdge("watch thread", DWORD{1}, [self] {
        static_cast<FileWatch*>(self)->Watch();
        return DWORD{0};
    });
}

void FileWatch::Watch() {
    HANDLE change = FindFirstChangeNotificationA(
        FolderOf(path_).c_str(), FALSE,
        FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE);
    const HANDLE waits[2] = {stop_, change};
    const DWORD count = change == INVALID_HANDLE_VALUE ? 1 : 2;
    Stamp seen = seen_;
    for (;;) {
        const DWORD woke = WaitForMultipleObjects(count, waits, FALSE, kPollMs);
        if (woke == WAIT_OBJECT_0) break;
        if (woke == WAIT_OBJECT_0 + 1) FindNextChangeNotification(change);
        Stamp now = Read();
        if (now == seen) continue;
        // Wait until the editor has finished writing (or renaming) the file.
        for (Stamp settled = now;; settled = now) {
            if (WaitForSingleObject(stop_, kSettleMs) == WAIT_OBJECT_0) {
                if (count == 2) FindCloseChangeNotification(change);
                return;
            }
            now = Read();
            if (now == settled) break;
        }
        if (now == Stamp{} || now == seen) continue;  // gone for good, or back as it was
        seen = now;
        // A reload that throws is logged; the watch goes on.
        AtHostEdge("Watch Import", [this] { changed_(); });
    }
    if (count == 2) FindCloseChangeNotification(change);
}

}  // namespace Tamsic
