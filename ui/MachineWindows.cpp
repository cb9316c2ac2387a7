// The machine's two tool windows: created on first use on the UI thread,
// hidden by their close box, shown again by the commands and by Ctrl or Alt
// with a double-click on the machine.
#include "host/HostEdge.h"
#include "hostwin/HostMainWindow.h"
#include "machine/Vexor.h"

namespace Tamsic {

void Vexor::ShowConsole(bool createOnly) {
    if (!consoleFrame_.hwnd()) {
        const HWND host = FindHostMainWindow();
        consoleFrame_.notifyTarget = host;
        consoleFrame_.Create(host, MachineName().c_str(), kConsoleFrameStyle);
        consoleView_.Create(consoleFrame_.hwnd());
        MoveWindow(consoleView_.hwnd(), 0, 0, 640, 100, TRUE);
        consoleFrame_.SetView(consoleView_);
        consoleFrame_.CenterOn(GetDesktopWindow());
    }
    if (createOnly) return;
    SetWindowTextA(consoleFrame_.hwnd(), (MachineName() + " Console").c_str());
    ShowWindow(consoleFrame_.hwnd(), SW_SHOW);
    SetActiveWindow(consoleFrame_.hwnd());
    SetFocus(consoleView_.PromptWindow());
}

void Vexor::ShowPeerCtrls() {
    if (!peerView_.hwnd()) {
        const HWND host = FindHostMainWindow();
        peerView_.machine = this;
        peerView_.hostWindow = host;
        peerFrame_.notifyTarget = host;
        // A frame left from a view that failed is used again.
        if (!peerFrame_.hwnd()) peerFrame_.Create(host, MachineName().c_str(), kPeerFrameStyle);
        peerView_.Create(peerFrame_.hwnd());
        peerFrame_.SetView(peerView_);
        peerFrame_.CenterOn(host);
    }
    SetWindowTextA(peerFrame_.hwnd(), (MachineName() + " Peers").c_str());
    ShowWindow(peerFrame_.hwnd(), SW_SHOW);
    SetActiveWindow(peerFrame_.hwnd());
}

bool Vexor::OnDoubleClick() {
    if (GetKeyState(VK_CONTROL) < 0) {
        ShowPeerCtrls();
        return true;
    }
    if (GetKeyState(VK_MENU) < 0) {
        ShowConsole(false);
        return true;
    }
    return false;
}

// [UI thread, host] The registered double-click handler; `context` is the instance.
bool HOSTCALL Vexor::OnDoubleClickEvent(void* context, void*) {
    return AtHostEdge("OnDoubleClick", false, [&] { return static_cast<Vexor*>(context)->OnDoubleClick(); });
}

}  // namespace Tamsic
