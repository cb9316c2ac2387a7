// Peer controllers: slots of a machine that are each bound to one parameter or
// attribute of another machine and send integer values to it.
#pragma once

#include "host/MachineInterface.h"

#include <exception>
#include <string>
#include <vector>

class CPeerCtrlX;

// The machine that owns controllers hears of their target changes here.
class CPeerOwner {
public:
    virtual void OnPeerCtrlChanged(CPeerCtrlX* ctrl) {}

protected:
    ~CPeerOwner() = default;
};

// A song record that cannot be read ("Incompatible data").
class PeerCtrlException : public std::exception {
public:
    explicit PeerCtrlException(const char* message) : message_(message) {}
    const char* what() const noexcept override { return message_; }

private:
    const char* message_;
};

// A binding lost because its machine went away.
struct RestoreEntry {
    CMachine* machine;
    int group;
    int index;
    int track;
};

// The machine-layer view of an owning machine: its host callbacks.
class CPeerCtrl {
public:
    CPeerCtrl(CMachine* ownerHandle, CMachineInterface* owningMachine);
    virtual ~CPeerCtrl();
    CPeerCtrl(const CPeerCtrl&) = delete;
    CPeerCtrl& operator=(const CPeerCtrl&) = delete;

    virtual void OnTargetChanged() {}

    void SetName(const char* text) { name_ = text ? text : ""; }
    const char* GetName() const { return name_.c_str(); }

    bool IsAssigned() const { return target_ != nullptr; }
    CMachine* GetTargetMachine() const { return target_; }
    int GetTargetGroup() const { return group_; }
    int GetTargetTrack() const { return track_; }
    int GetTargetIndex() const { return target_ ? index_ : -1; }
    int GetCombinedIndex() const;
    const CMachineParameter* GetParameterInfo();
    // Valid until the next call by any controller.
    const char* GetTargetText();
    const char* GetPendingName() const { return pendingName_; }

    void SetTarget(CMachine* machine, int group, int index, int track);
    void ClearTarget();
    bool ResolvePendingTarget();

    void SaveAssignment(CMachineDataOutput* out) const;
    // Throws PeerCtrlException for a record version other than 1 and 2.
    void LoadAssignment(CMachineDataInput* in);

    void SendChange(int track, int value);
    void SendChangeNextTick(int track, int value);

    CMICallbacks* Callbacks() const { return callbacks_; }
    CMachine* OwnerHandle() const { return ownerHandle_; }

    // Registers the four machine-event handlers for the owner's machine.
    void RegisterMachineEvents();

protected:
    friend struct PeerRegistry;
    CMICallbacks* callbacks_;
    CMachine* ownerHandle_;
    std::string name_;
    CMachine* target_ = nullptr;
    int index_ = 0;
    int group_ = 0;
    int track_ = -1;
    char pendingName_[256] = {};
    CMachineParameter attributeInfo_ = {};
};

enum PeerCtrlFlags { PEERCTRL_FORGETTING = 1, PEERCTRL_RESTORING = 2 };

class CPeerCtrlX : public CPeerCtrl {
public:
    CPeerCtrlX(CMachine* ownerHandle, CMachineInterface* owningMachine, CPeerOwner* owner);
    ~CPeerCtrlX() override;

    void OnTargetChanged() override;
    virtual bool ConfirmRestore(const RestoreEntry& entry);

    int GetFlags() const { return flags_; }

protected:
    friend struct PeerRegistry;
    std::vector<RestoreEntry> restoreStack_;
    CPeerOwner* owner_;
    int flags_ = 0;
};
