// The machine's two tool windows: created on first use on the UI thread,
// hidden by their close box, shown again by the commands and by Ctrl or Alt
// with a double-click on the machine.
#include "ui/MachineWindows.h"

#include "hostwin/HostMainWindow.h"
#include "machine/Vexor.h"
#include "ui/Messages.h"
#include "ui/Window.h"

namespace Tamsic {

// RegisterMessages comes first because the notify methods post with the message ids it fills in.
// No window is made here; that waits for the first ShowConsole or ShowPeerCtrls.
std::unique_ptr<MachineWindows> MakeMachineWindows(Vexor& machine) {
    RegisterMessages();
    return std::make_unique<ToolWindows>(machine);
}

void UnregisterWindowClasses() { UnregisterOwnClasses(); }

// The cast is unchecked: it holds only while the machine's Windows() is an object made by
// MakeMachineWindows.
ToolWindows& WindowsOf(Vexor& machine) { return static_cast<ToolWindows&>(machine.Windows()); }

ToolWindows::ToolWindows(Vexor& machine) : machine_(machine) { consoleView.machine = &machine; }

// Posting returns without waiting for the UI thread to handle the message. False means there is no
// console window or the post failed.
bool ToolWindows::NotifyConsoleText() {
    const HWND console = consoleView.hwnd();
    return console && PostMessageA(console, UWM_ADDTEXT, 0, 0);
}

bool ToolWindows::NotifyPeerChange() {
    const HWND peers = peerView.hwnd();
    return peers && PostMessageA(peers, UWM_UPDATEPEERS, 0, 0);
}

void ToolWindows::ShowConsole(bool createOnly) {
    if (!consoleFrame.hwnd()) {
        const HWND host = FindHostMainWindow();
        consoleFrame.notifyTarget = host;
        consoleFrame.Create(host, machine_.MachineName().c_str(), kConsoleFrameStyle);
        consoleView.Create(consoleFrame.hwnd());
        // The order matters: SetView fits the frame around the view's current size, and CenterOn
        // needs the frame's final size.
        MoveWindow(consoleView.hwnd(), 0, 0, 640, 100, TRUE);
        consoleFrame.SetView(consoleView);
        consoleFrame.CenterOn(GetDesktopWindow());
    }
    if (createOnly) return;
    // Set on each show, because the frame is created with the bare machine name and a file may
    // have been watched before it existed.
    SetWindowTextA(consoleFrame.hwnd(), ConsoleCaption().c_str());
    ShowWindow(consoleFrame.hwnd(), SW_SHOW);
    SetActiveWindow(consoleFrame.hwnd());
    SetFocus(consoleView.PromptWindow());
}

std::string ToolWindows::ConsoleCaption() const {
    const std::string caption = machine_.MachineName() + " Console";
    return watchedFile_.empty() ? caption : caption + " (watching " + watchedFile_ + ")";
}

// Keeps what follows the last separator of either kind: "C:\songs/a.py" gives "a.py", and a path
// without one stays whole. An empty path removes the "watching" part from the caption.
void ToolWindows::ShowWatchedFile(const std::string& path) {
    const size_t folderEnd = path.find_last_of("\\/");
    watchedFile_ = folderEnd == std::string::npos ? path : path.substr(folderEnd + 1);
    if (consoleFrame.hwnd()) SetWindowTextA(consoleFrame.hwnd(), ConsoleCaption().c_str());
}

void ToolWindows::ShowPeerCtrls() {
    if (!peerView.hwnd()) {
        const HWND host = FindHostMainWindow();
        peerView.machine = &machine_;
        peerView.hostWindow = host;
        peerFrame.notifyTarget = host;
        // A frame left from a view that failed is used again.
        if (!peerFrame.hwnd()) peerFrame.Create(host, machine_.MachineName().c_str(), kPeerFrameStyle);
        peerView.Create(peerFrame.hwnd());
        peerFrame.SetView(peerView);
        // If the host window is hidden or minimized, CenterOn uses the monitor's work area
        // instead.
        peerFrame.CenterOn(host);
    }
    SetWindowTextA(peerFrame.hwnd(), (machine_.MachineName() + " Peers").c_str());
    ShowWindow(peerFrame.hwnd(), SW_SHOW);
    SetActiveWindow(peerFrame.hwnd());
}

// Each frame destroys its view's window while handling WM_DESTROY, so the views are not destroyed
// here.
void ToolWindows::Destroy() {
    consoleFrame.Destroy();
    peerFrame.Destroy();
}

// GetKeyState is negative while a key is down. Ctrl is tested first, so Ctrl and Alt together open
// the peers.
bool ToolWindows::OnDoubleClick() {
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

}  // namespace Tamsic
