// The scheduled peer-controller changes: sent from Work, dropped by a reload.
#include "machine/Vexor.h"
#include "runtime/Guards.h"

#include <string>

namespace Tamsic {

void Vexor::DeliverScheduledChanges(int count) {
    if (!pMasterInfo || schedule_.Count() == 0) return;
    // Calls into the host go one at a time, as the buzz functions' do; while a
    // script's call holds the lock the changes go with the next block.
    ProcessLockIfFree lock;
    if (!lock) return;
    schedule_.Deliver(pMasterInfo->PosInTick, count, pMasterInfo->SamplesPerTick, [this](const ScheduledChange& c) {
        // An unbound controller sends nothing.
        if (CPeerCtrlX* peer = peers_.Peer(c.slot)) peer->SendChange(c.track, c.value);
    });
}

void Vexor::DropScheduledChanges() {
    // The new script's module code may have scheduled changes of its own already.
    const int dropped = schedule_.DropAllBut(PyThreadState_GetInterpreter(script_.Running().interpreter));
    if (dropped == 0) return;
    const std::string counted =
        dropped == 1 ? "1 scheduled change was" : std::to_string(dropped) + " scheduled changes were";
    AddText(("Vexor: " + counted + " dropped by the reload\n").c_str());
}

}  // namespace Tamsic
