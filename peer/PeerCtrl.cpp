#include "peer/PeerCtrl.h"

CPeerCtrl::CPeerCtrl(CMachine* ownerHandle, CMachineInterface* owningMachine)
    : callbacks_(owningMachine->pCB), ownerHandle_(ownerHandle) {}
CPeerCtrl::~CPeerCtrl() = default;
int CPeerCtrl::GetCombinedIndex() const { return -1; }
const CMachineParameter* CPeerCtrl::GetParameterInfo() { return nullptr; }
const char* CPeerCtrl::GetTargetText() { return "No assign"; }
void CPeerCtrl::SetTarget(CMachine* machine, int group, int index, int track) {}
void CPeerCtrl::ClearTarget() {}
bool CPeerCtrl::ResolvePendingTarget() { return false; }
void CPeerCtrl::SaveAssignment(CMachineDataOutput* out) const {
    unsigned char record[2] = {2, 0};
    out->Write(record, 2);
}
void CPeerCtrl::LoadAssignment(CMachineDataInput* in) {
    unsigned char b[2];
    in->Read(b, 2);
}
void CPeerCtrl::SendChange(int track, int value) {}
void CPeerCtrl::SendChangeNextTick(int track, int value) {}
void CPeerCtrl::RegisterMachineEvents() {}

CPeerCtrlX::CPeerCtrlX(CMachine* ownerHandle, CMachineInterface* owningMachine, CPeerOwner* owner)
    : CPeerCtrl(ownerHandle, owningMachine), owner_(owner) {}
CPeerCtrlX::~CPeerCtrlX() = default;
void CPeerCtrlX::OnTargetChanged() { owner_->OnPeerCtrlChanged(this); }
bool CPeerCtrlX::ConfirmRestore(const RestoreEntry& entry) { return true; }
