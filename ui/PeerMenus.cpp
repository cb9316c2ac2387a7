// The assignment menus of the peer controller window: a drop that left the
// machine or the parameter open lets the user pick it at the mouse position.
#include "host/MachineNameOutput.h"
#include "hostwin/HostMainWindow.h"
#include "hostwin/SliderHitTest.h"
#include "machine/Vexor.h"
#include "ui/PeerCtrlView.h"

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace Tamsic {

namespace {

constexpr int kItemsPerColumn = 32;

struct MenuDeleter {
    void operator()(HMENU menu) const { DestroyMenu(menu); }
};
using Menu = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDeleter>;

// Shows the items in columns of 32 at the cursor, owned by the host's main
// window, and returns the chosen item's position, or -1 when dismissed. The
// menu's own loop runs here; the caller holds no lock. The host may remove
// the machine from that loop: -1 then, and nothing of the machine (the bar
// and its host's callbacks included) may be touched after it.
int ChooseFromMenu(const std::vector<std::string>& items, const std::weak_ptr<void>& life) {
    const HWND owner = FindHostMainWindow();
    Menu menu(CreatePopupMenu());
    if (!menu) return -1;
    POINT cursor{};
    GetCursorPos(&cursor);
    int column = 0;
    for (size_t k = 0; k < items.size(); ++k) {
        UINT flags = MF_STRING;
        if (column == kItemsPerColumn) {
            flags |= MF_MENUBARBREAK;
            column = 0;
        }
        ++column;
        AppendMenuA(menu.get(), flags, k + 1, items[k].c_str());
    }
    const int chosen = static_cast<int>(
        TrackPopupMenu(menu.get(), TPM_RETURNCMD | TPM_NONOTIFY, cursor.x, cursor.y, 0, owner, nullptr));
    return life.expired() ? -1 : chosen - 1;
}

}  // namespace

using Bar = PeerCtrlView::PeerCtrlBar;

bool Bar::CompleteTarget(SliderTarget& target) {
    CMICallbacks* host = target.callbacks;
    if (!host) return false;
    if (!target.targetMachine) {
        CMachine* chosen = MachineMenu();
        if (!chosen) return false;
        target.targetMachine = chosen;
        target.machineInfo = host->GetMachineInfo(chosen);
    }
    if (target.parameter) return true;
    // The target may leave the song while its menu is open: it is bound only
    // if the host still finds it by its name after the menu.
    const char* name = host->GetMachineName(target.targetMachine);
    const std::string targetName = name ? name : "";
    const int i = ParameterMenu(target.targetMachine);
    if (i == -1 || host->GetMachine(targetName.c_str()) != target.targetMachine) return false;
    const CMachineInfo* info = target.machineInfo;
    if (!info || !info->Parameters || i >= info->numGlobalParameters + info->numTrackParameters) return false;
    const int globals = info->numGlobalParameters;
    target.parameter = info->Parameters[i];
    target.track = i < globals ? 0 : -1;
    target.parameterIndex = i < globals ? i : i - globals;
    return true;
}

CMachine* Bar::MachineMenu() {
    CMICallbacks* host = machine ? machine->pCB : nullptr;
    if (!host) return nullptr;
    std::vector<std::string> names;
    MachineNameOutput collector(names);
    host->GetMachineNames(&collector);
    const int chosen = ChooseFromMenu(names, machine->Lifetime());
    return chosen < 0 ? nullptr : host->GetMachine(names[chosen].c_str());
}

int Bar::ParameterMenu(CMachine* target) {
    CMICallbacks* host = machine ? machine->pCB : nullptr;
    const CMachineInfo* info = host && target ? host->GetMachineInfo(target) : nullptr;
    std::vector<std::string> items;
    if (info && info->Parameters) {
        for (int i = 0; i < info->numGlobalParameters + info->numTrackParameters; ++i) {
            const CMachineParameter* p = info->Parameters[i];
            const char* name = p && p->Name ? p->Name : "";
            items.push_back((i < info->numGlobalParameters ? "[G] " : "[T] ") + std::string(name));
        }
    }
    return ChooseFromMenu(items, machine ? machine->Lifetime() : std::weak_ptr<void>());
}

}  // namespace Tamsic
