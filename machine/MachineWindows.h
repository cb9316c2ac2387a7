// The machine's two tool windows as the machine sees them: the console, whose
// view takes the queued texts and the load gate, and the peer controllers'
// window. The ui layer makes them; the machine owns them from construction on.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

namespace Tamsic {

class Vexor;

class MachineWindows {
public:
    // Posted to the console view by the load gate's tick, and again by another
    // machine's run-scripts question when it is answered.
    static constexpr UINT WM_RUNLOADGATE = WM_APP + 1;
    // Posted to the console view once the script code that made commands
    // wait has returned.
    static constexpr UINT WM_RUNDEFERRED = WM_APP + 2;

    MachineWindows() = default;
    MachineWindows(const MachineWindows&) = delete;
    MachineWindows& operator=(const MachineWindows&) = delete;
    virtual ~MachineWindows() = default;

    // [any thread] The windows to post to; null while not made: the console's
    // view and its frame, the peer controllers' view.
    virtual HWND ConsoleWindow() const = 0;
    virtual HWND ConsoleFrameWindow() const = 0;
    virtual HWND PeerWindow() const = 0;
    // [any thread] Tells the console's view that texts or a completion wait,
    // the peer controllers' view that the bars changed; false when the view
    // is not made or the message could not be posted.
    virtual bool NotifyConsoleText() = 0;
    virtual bool NotifyPeerChange() = 0;

    // [UI thread] Made on first use. ShowConsole(true) only creates the console, hidden.
    virtual void ShowConsole(bool createOnly) = 0;
    virtual void ShowPeerCtrls() = 0;
    // [UI thread] The host's commands menu cannot mark "&Watch Import", so the
    // console's caption says which file is watched; empty: none. Takes effect
    // at once when the console is made, else when it is.
    virtual void ShowWatchedFile(const std::string& path) = 0;
    // [UI thread, the host's double-click on the machine] Ctrl: the peer
    // controllers; Alt: the console. False when neither key is down.
    virtual bool OnDoubleClick() = 0;
    // [UI thread] Destroys the windows; each frame takes its view's window with
    // it. The objects stay until this object goes.
    virtual void Destroy() = 0;
};

// Makes the windows of `machine`, none of them made yet. The ui layer has one
// (ui/MachineWindows.h); whoever makes a machine hands it over.
using MachineWindowsMaker = std::unique_ptr<MachineWindows> (*)(Vexor& machine);

}  // namespace Tamsic
