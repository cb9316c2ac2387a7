// The 256 peer controllers of one machine, owned by its bank: made in turn
// once the machine knows its host, destroyed with the bank.
#pragma once

#include "peer/PeerCtrl.h"

#include <array>
#include <memory>

namespace Tamsic {

constexpr int MAX_PEERCTRLS = 256;

class PeerBank {
public:
    // [UI thread, Init] Makes controller `index`, named "Unnamed" and
    // registered for the host's machine events; returns it.
    CPeerCtrlX& Make(int index, CMachine* ownerHandle, CMachineInterface* owningMachine, CPeerOwner* owner);
    // Null before it is made, or outside 0..255.
    CPeerCtrlX* Peer(int index) const {
        return static_cast<unsigned>(index) < peers_.size() ? peers_[index].get() : nullptr;
    }
    // The 256 assignment records in number order; one not made saves as unbound.
    void SaveAssignments(CMachineDataOutput* out) const;

private:
    std::array<std::unique_ptr<CPeerCtrlX>, MAX_PEERCTRLS> peers_;
};

}  // namespace Tamsic
