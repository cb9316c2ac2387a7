// The host's machine view in --gui mode: one named box per machine of the
// song. A double-click goes to the machine's double-click handler and, when
// that does not take it, opens the machine's parameter window, as does the
// "Machines" menu; a right click on a loaded machine, or its menu in the menu
// bar, runs one of its commands.
#pragma once

#include "hostsim/MachineModule.h"
#include "hostsim/MainFrame.h"
#include "hostsim/ParameterWindow.h"

#include <functional>
#include <string>
#include <vector>

namespace hostsim {

class MachineView {
public:
    // Fills `frame` and gives it one menu per loaded machine.
    MachineView(MainFrame& frame, Song& song, std::vector<MachineInstance*> loaded);
    ~MachineView();
    MachineView(const MachineView&) = delete;
    MachineView& operator=(const MachineView&) = delete;

    HWND hwnd() const { return hwnd_; }
    // A child window kept at the view's bottom left, above the hint line.
    void SetFooter(HWND footer);
    // The box of a machine, in the view's client coordinates.
    RECT BoxOf(const std::string& name);
    ParameterWindows& Parameters() { return parameters_; }
    // The menu bar's "Machines" menu: one item per machine of the song, filled as it opens.
    HMENU MachinesMenu() const { return machinesMenu_; }
    // The menu bar's "Tempo" menu: slower, faster, or a tempo of its list,
    // from the next tick on; the tempo now is checked.
    HMENU TempoMenu() const { return tempoMenu_; }

    std::function<void(const std::string&)> log;

private:
    struct Box {
        StandInMachine* machine;
        RECT rect;
    };

    static LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    void OnPaint();
    void OnSize();
    void OnDoubleClick(POINT at);
    void OnRightClick(POINT at);
    void OnMenu(WORD id);
    std::vector<Box> Boxes();
    MachineInstance* InstanceOf(StandInMachine* machine, int& number);
    HMENU CommandMenu(int number);
    void FillMachinesMenu();
    void FillTempoMenu();
    // The tempo now, or the one asked for and not yet set.
    int Tempo();
    void SetTempo(int bpm);
    void Log(const std::string& line);

    MainFrame& frame_;
    Song& song_;
    std::vector<MachineInstance*> loaded_;
    HWND hwnd_ = nullptr;
    HWND footer_ = nullptr;
    HMENU menuBar_ = nullptr;
    HMENU machinesMenu_ = nullptr;
    HMENU tempoMenu_ = nullptr;
    std::vector<std::string> machineItems_;  // the names in the Machines menu, in order
    ParameterWindows parameters_;
};

// The menu item of command `index` of the loaded machine `number`.
WORD CommandMenuId(int number, int index);
// The Tempo menu's item of `bpm`, or 0 when the menu does not list it.
WORD TempoMenuId(int bpm);

// The lines of a machine's commands text, one per menu item.
std::vector<std::string> CommandLines(const char* commands);

}  // namespace hostsim
