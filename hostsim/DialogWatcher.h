// Answers the message boxes of this process from a thread of its own: finds
// visible dialog windows (class "#32770"), reads caption and text, and clicks
// the button the answer function names (0: leave the box alone).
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

    explicit DialogWatcher(AnswerFn answer);
    ~DialogWatcher();  // stops the thread
    DialogWatcher(const DialogWatcher&) = delete;
    DialogWatcher& operator=(const DialogWatcher&) = delete;

    std::vector<SeenDialog> Seen();

private:
    static DWORD WINAPI Run(void* self);
    static BOOL CALLBACK Visit(HWND hwnd, LPARAM self);
    void Answer(HWND box);

    AnswerFn answer_;
    HANDLE stop_;
    HANDLE thread_;
    std::mutex mutex_;
    std::vector<SeenDialog> seen_;
    std::vector<HWND> answered_;
};

}  // namespace hostsim
