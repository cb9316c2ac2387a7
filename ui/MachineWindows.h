// The machine's two tool windows as the ui makes them: each a frame holding
// its view. Frames and views live as long as the machine; their windows are
// made on first use and destroyed first by the machine's destructor.
#pragma once

#include "machine/MachineWindows.h"
#include "ui/ConsoleView.h"
#include "ui/PeerCtrlView.h"
#include "ui/ToolWindow.h"

namespace Tamsic {

class ToolWindows final : public MachineWindows {
public:
    explicit ToolWindows(Vexor& machine);

    HWND ConsoleWindow() const override { return consoleView.hwnd(); }
    HWND ConsoleFrameWindow() const override { return consoleFrame.hwnd(); }
    HWND PeerWindow() const override { return peerView.hwnd(); }
    bool NotifyConsoleText() override;
    bool NotifyPeerChange() override;
    void ShowConsole(bool createOnly) override;
    void ShowPeerCtrls() override;
    void ShowWatchedFile(const std::string& path) override;
    bool OnDoubleClick() override;
    void Destroy() override;

    ToolWindow<ConsoleView> consoleFrame;
    ConsoleView consoleView;
    ToolWindow<PeerCtrlView> peerFrame;
    PeerCtrlView peerView;

private:
    // "<machine> Console", and the watched file's name while one is watched.
    std::string ConsoleCaption() const;

    Vexor& machine_;
    std::string watchedFile_;
};

// A MachineWindowsMaker: the windows of `machine`, none of them made yet.
std::unique_ptr<MachineWindows> MakeMachineWindows(Vexor& machine);
// [process detach] Unregisters the window classes the windows registered.
void UnregisterWindowClasses();

// The windows of `machine`, as tests and benchmarks reach them.
ToolWindows& WindowsOf(Vexor& machine);
inline ConsoleView& ConsoleOf(Vexor& machine) { return WindowsOf(machine).consoleView; }
inline ToolWindow<ConsoleView>& ConsoleFrameOf(Vexor& machine) { return WindowsOf(machine).consoleFrame; }
inline ToolWindow<PeerCtrlView>& PeerFrameOf(Vexor& machine) { return WindowsOf(machine).peerFrame; }

}  // namespace Tamsic
