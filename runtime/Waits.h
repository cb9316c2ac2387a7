// Bounded waits of a thread that may own windows (the host's window thread
// ending a machine) on threads that may run script code: meanwhile it answers
// the messages that other threads send it, since one of them may be waiting
// for that answer, and handles nothing that was posted.
#pragma once

#include <windows.h>

namespace Tamsic {

// Handles the messages sent to this thread's windows that wait now; none posted.
inline void AnswerSentMessages() {
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
}

// Waits until `handle` is signalled or `ms` have passed, answering sent
// messages; true if it was signalled.
inline bool WaitAnswering(HANDLE handle, DWORD ms) {
    const DWORD start = GetTickCount();
    for (;;) {
        const DWORD spent = GetTickCount() - start;
        const DWORD left = spent < ms ? ms - spent : 0;
        const DWORD woke = MsgWaitForMultipleObjectsEx(1, &handle, left, QS_SENDMESSAGE, 0);
        if (woke == WAIT_OBJECT_0) return true;
        if (woke != WAIT_OBJECT_0 + 1) return false;
        AnswerSentMessages();
    }
}

}  // namespace Tamsic
