// Answers the message boxes of this process from a thread of its own: finds
// visible dialog windows (class "#32770"), reads caption and text, and clicks
// the button the answer function names (0: leave the box alone). A handler
// may also act on the dialog itself, for instance fill in a file dialog.
#pragma once

#include <windows.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace hostsim {

struct SeenDialog {
    std::string caption;
    std::string text;
    int answer;  // IDYES, IDNO, ... or 0
};

class DialogWatcher {
public:
    using AnswerFn = std::function<int(const std::string& caption, const std::string& text)>;
    // Sees each dialog once and returns the button to click (0: none), or -1
    // to be asked again later (the dialog is not ready yet).
    using HandlerFn = std::function<int(HWND dialog, const SeenDialog& seen)>;

    explicit DialogWatcher(AnswerFn answer);
    explicit DialogWatcher(HandlerFn handler);
    ~DialogWatcher();  // stops the thread
    DialogWatcher(const DialogWatcher&) = delete;
    DialogWatcher& operator=(const DialogWatcher&) = delete;

    std::vector<SeenDialog> Seen();

private:
    static DWORD WINAPI Run(void* self);
    static BOOL CALLBACK Visit(HWND hwnd, LPARAM self);
    void Answer(HWND box);

    HandlerFn handler_;
    HANDLE stop_;
    HANDLE thread_;
    std::mutex mutex_;
    std::vector<SeenDialog> seen_;
    std::vector<HWND> answered_;
};

// An open or save dialog: it has the file name combo box.
bool IsFileDialog(HWND dialog);
// Chooses `path` in a file dialog (an empty path cancels it); false while the
// dialog has no file name field yet.
bool AnswerFileDialog(HWND dialog, const std::string& path);
// The text of a file dialog's file name field; false while it has none yet.
bool FileDialogName(HWND dialog, std::string& name);

}  // namespace hostsim
