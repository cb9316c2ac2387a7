/*
 * Fills bank slots with controllers already named and hooked to machine events, and saves the
 * filled slots in order, leaving no mark for empty ones.
 */
#include "peer/PeerBank.h"

namespace Tamsic {

CPeerCtrlX& PeerBank::Make(int index, CMachine* ownerHandle, CMachineInterface* owningMachine, CPeerOwner* owner) {
    // at() throws std::out_of_range for an index outside 0..255.
    std::unique_ptr<CPeerCtrlX>& peer = peers_.at(index);
    peer = std::make_unique<CPeerCtrlX>(ownerHandle, owningMachine, owner);
    peer->SetName("Unnamed");
    peer->RegisterMachineEvents();
    return *peer;
}

void PeerBank::SaveAssignments(CMachineDataOutput* out) const {
    for (const std::unique_ptr<CPeerCtrlX>& peer : peers_)
        if (peer) peer->SaveAssignment(out);
}

}  // namespace Tamsic
