// Peer controllers: slots of a machine that are each bound to one parameter or
// attribute of another machine and send integer values to it. All controllers
// of all instances meet in one process-wide registry that follows the host's
// machine events, and every binding is reported to the optional helper library.
#pragma once

#include "host/MachineInterface.h"

#include <windows.h>

#include <atomic>
#include <exception>
#include <string>
#include <vector>

class CPeerCtrlX;

// The machine that owns controllers hears of their target changes here.
class CPeerOwner {
public:
    virtual void OnPeerCtrlChanged(CPeerCtrlX* ctrl) {}
    // [host UI thread] A machine event found something to say: a song's
    // binding dropped when its machine came, a send outliving a removal.
    virtual void OnPeerCtrlNotice(CPeerCtrlX* ctrl, const std::string& text) {}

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

// A controller's binding, read and written whole. Unbound, target is null and
// group, index and track keep what the last binding or record had.
struct PeerBinding {
    CMachine* target = nullptr;
    int group = P_GLOBAL;
    int index = 0;
    int track = -1;
    // From the target's description when bound: whether the parameter or
    // attribute exists there, and the target's most tracks. Sends go only
    // where the host has a slot.
    bool reachable = false;
    int maxTracks = 0;

    // Whether a value sent to `track` lands in a slot the host has.
    bool Reaches(int sendTrack) const {
        return target && reachable && (group != P_TRACK || (sendTrack >= 0 && sendTrack < maxTracks));
    }
};

// One binding published to readers on any thread, which never wait: a
// sequence count, odd while a write is under way, tells a reader that
// overlapped a write to read again. Writers are serialised by the caller.
class PublishedBinding {
public:
    PeerBinding Read() const;
    void Write(const PeerBinding& binding);

private:
    std::atomic<unsigned> sequence_{0};
    std::atomic<CMachine*> target_{nullptr};
    std::atomic<int> group_{P_GLOBAL}, index_{0}, track_{-1}, maxTracks_{0};
    std::atomic<bool> reachable_{false};
};

// Tracks in a record beyond this are damage: no host has more.
constexpr int kMaxRecordTrack = 256;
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

    // [any thread] The binding, whole; each accessor below reads it once.
    PeerBinding Binding() const { return binding_.Read(); }
    bool IsAssigned() const { return Binding().target != nullptr; }
    CMachine* GetTargetMachine() const { return Binding().target; }
    int GetTargetGroup() const { return Binding().group; }
    int GetTargetTrack() const { return Binding().track; }
    int GetTargetIndex() const {
        const PeerBinding b = Binding();
        return b.target ? b.index : -1;
    }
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
    // name field without an end; the controller is unchanged then. A record
    // read whole whose group, index or track is out of range (for its
    // machine, if that is in the song) is dropped: the controller is left
    // unbound, the result is false and `problem` says why.
    bool LoadAssignment(CMachineDataInput* in, std::string* problem = nullptr);

    // [any thread, under the process lock] A track of -1 means the
    // controller's own track, and 0 if that is -1 too. Nothing is sent for a
    // parameter the target lacks, nor to a track parameter outside the
    // target's tracks.
    void SendChange(int track, int value);
    void SendChangeNextTick(int track, int value);

    // [under the process lock] The binding read whole for one use of its
    // target (a send, a value read): the machine event that forgets a machine
    // waits for the uses in flight, through that lock, before the host may
    // delete it.
    class InUse {
    public:
        explicit InUse(const CPeerCtrl& ctrl);
        ~InUse();
        InUse(const InUse&) = delete;
        InUse& operator=(const InUse&) = delete;
        const PeerBinding& operator*() const { return binding_; }
        const PeerBinding* operator->() const { return &binding_; }

    private:
        const CPeerCtrl& ctrl_;
        PeerBinding binding_;
    };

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
    // The binding of machine with the rest, its reach from the target's description.
    PeerBinding Describe(CMachine* machine, int group, int index, int track) const;
    // Publishes a binding (under the lock of all bindings' writes), then
    // tells the helper library and the owner.
    void Publish(const PeerBinding& binding);
    // Publishes without notices.
    void Store(const PeerBinding& binding);
    // Clears the target (if it is `onlyFrom`, when that is not null) in one
    // write; returns the binding as it is now, and as it was in `was`.
    PeerBinding Unbind(CMachine* onlyFrom, PeerBinding* was = nullptr);
    static void WaitForUses(const std::vector<CPeerCtrl*>& cleared);
    // The cleared controllers whose use outlived the wait, said to their owners.
    static void SayUsesLeft(const std::vector<CPeerCtrl*>& cleared);
    void SendAssignmentNotice(const PeerBinding& binding);
    // Why a binding read from a song cannot be used on its machine; empty if it can.
    std::string Misfit(const PeerBinding& binding, const char* machineName) const;

    CMICallbacks* callbacks;  // not owned
    CMachine* ownerHandle;
    std::string name;  // under the name lock
    PublishedBinding binding_;
    // A use of the binding's target is in flight (InUse): only what is said
    // when the wait for it is up; the process lock orders the uses.
    mutable std::atomic<bool> using_{false};
    std::string pendingName;  // host UI thread; at most kMaxPendingName characters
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

    int GetFlags() const { return flags.load(std::memory_order_relaxed); }
    const std::vector<RestoreEntry>& RestoreStack() const { return restoreStack; }

protected:
    friend class CPeerCtrl;
    std::vector<RestoreEntry> restoreStack;  // newest last
    CPeerOwner* owner;
    // Set by the machine events on the host UI thread, read by OnTargetChanged on any.
    std::atomic<int> flags{0};
};
