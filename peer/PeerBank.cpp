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
    // A controller that could not be made saves as an unbound one: the song
    // keeps its 256 records, and the data after them stays where it belongs.
    static const uint8_t kUnbound[2] = {2, 0};
    for (const std::unique_ptr<CPeerCtrlX>& peer : peers_)
        if (peer)
            peer->SaveAssignment(out);
        else
            out->Write(const_cast<uint8_t*>(kUnbound), 2);
}

}  // namespace Tamsic
