// Peer controllers: slots of a machine that are each bound to one parameter or
// attribute of another machine and send integer values to it. All controllers
// of all instances meet in one process-wide registry that follows the host's
// machine events, and every binding is reported to the optional helper library.
#pragma once

#include "host/MachineInterface.h"

#include <windows.h>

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

// Longest machine name a record keeps, without its terminating 0.
constexpr int kMaxPendingName = 255;
// A record's name field longer than this is damage: the stream has no end.
constexpr int kMaxRecordNameScan = 64 * 1024;

class CPeerCtrl {
public:
    CPeerCtrl(CMachine* ownerHandle, CMachineInterface* owningMachine);
    CPeerCtrl(const CPeerCtrl&) = delete;
    CPeerCtrl& operator=(const CPeerCtrl&) = delete;

    // The helper library, a foreign DLL, gets controller pointers, so the table
    // is MSVC's: slot 0 this, slot 1 CPeerCtrlX::ConfirmRestore, and no
    // virtual destructor here to take slots ahead of them.
    // [the thread that changed the binding] Nothing to do in the base.
    virtual void HOSTCALL OnTargetChanged() {}

    // [any thread] Scripts rename controllers under the process lock while the
    // peer window reads the names: both take a lock of the names' own, under
    // which no script code runs.
    void SetName(const char* text);
    std::string GetName() const;

    bool IsAssigned() const { return target != nullptr; }
    CMachine* GetTargetMachine() const { return target; }
    int GetTargetGroup() const { return group; }
    int GetTargetTrack() const { return track; }
    int GetTargetIndex() const { return target ? index : -1; }
    // -1 unbound; track parameters count after the target's globals.
    int GetCombinedIndex() const;
    // The target's descriptor; null when unbound or the index lies outside
    // the target's description. Attributes are described in attributeInfo.
    const CMachineParameter* GetParameterInfo();
    // "No assign" or "machine->parameter"; shared buffer, valid until the
    // next call by any controller.
    const char* GetTargetText();
    const char* GetPendingName() const { return pendingName.c_str(); }

    void SetTarget(CMachine* machine, int group, int index, int track);
    void ClearTarget();
    bool ResolvePendingTarget();

    void SaveAssignment(CMachineDataOutput* out) const;
    // Throws PeerCtrlException for a record version other than 1 and 2, or a
    // name field without an end; the controller is unchanged then.
    void LoadAssignment(CMachineDataInput* in);

    // A track of -1 means the controller's own track, and 0 if that is -1 too.
    void SendChange(int track, int value);
    void SendChangeNextTick(int track, int value);

    CMICallbacks* Callbacks() const { return callbacks; }
    CMachine* OwnerHandle() const { return ownerHandle; }

    // Registers the four machine-event handlers for the owner's machine.
    void RegisterMachineEvents();

    // [host UI thread] Machine-event handlers; the host calls them thiscall
    // with a null context, so they act on the registry, never on `this`.
    // Event 2: a machine came into the song; pending names bind to it.
    static bool HOSTCALL BindMachineByName(void* context, void* machine);
    // Event 1: a machine goes away; bindings to it are remembered and cleared.
    static bool HOSTCALL ForgetMachine(void* context, void* machine);
    // Event 3: nothing to do.
    static bool HOSTCALL IgnoreMachineEvent(void* context, void* machine);
    // Event 4: a machine is back; each newest remembered binding is offered.
    static bool HOSTCALL RestoreMachine(void* context, void* machine);

    // Every live controller of every instance, in construction order.
    static const std::vector<CPeerCtrl*>& Registry();
    // The helper library, null while it could not be loaded.
    static HMODULE HelperLibrary();

protected:
    ~CPeerCtrl();  // only as part of a CPeerCtrlX
    void SendAssignmentNotice();

    CMICallbacks* callbacks;  // not owned
    CMachine* ownerHandle;
    std::string name;  // under the name lock
    CMachine* target = nullptr;
    int index = 0;
    int group = P_GLOBAL;
    int track = -1;
    std::string pendingName;  // at most kMaxPendingName characters
    CMachineParameter attributeInfo = {};
};

enum PeerCtrlFlags { PEERCTRL_FORGETTING = 1, PEERCTRL_RESTORING = 2 };

class CPeerCtrlX : public CPeerCtrl {
public:
    // owner may be null: nobody is told of target changes.
    CPeerCtrlX(CMachine* ownerHandle, CMachineInterface* owningMachine, CPeerOwner* owner);

    // [the thread that changed the binding] Tells the owner; slot 0.
    void HOSTCALL OnTargetChanged() override;
    // [host UI thread, machine event 4] Asks the user before a remembered
    // binding replaces a current one; true without asking while unbound.
    virtual bool HOSTCALL ConfirmRestore(const RestoreEntry& entry);  // slot 1
    virtual ~CPeerCtrlX();                                            // after the two operations, whose slots are fixed

    int GetFlags() const { return flags; }
    const std::vector<RestoreEntry>& RestoreStack() const { return restoreStack; }

protected:
    friend class CPeerCtrl;
    std::vector<RestoreEntry> restoreStack;  // newest last
    CPeerOwner* owner;
    int flags = 0;
};
