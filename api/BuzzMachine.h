// What the buzz module's functions act on: the machine whose script calls
// them, seen through what those functions need of it and nothing more.
#pragma once

#include "host/MachineInterface.h"
#include "peer/PeerBank.h"
#include "peer/PeerCtrl.h"
#include "peer/ScheduledChanges.h"

namespace Tamsic {

// The version the module reports.
constexpr int VEXOR_VERSION = 5;

class BuzzMachine {
public:
    // The host's callbacks and its master info (null until the host gives it).
    virtual CMICallbacks* HostCallbacks() const = 0;
    virtual const CMasterInfo* MasterInfo() const = 0;
    // The host's handle of this machine.
    virtual CMachine* ThisMachine() const = 0;
    // The machine's own description: its track parameters and track limits.
    virtual const CMachineInfo& Description() const = 0;
    // The tracks the host set, and a track parameter's value of the last tick.
    virtual int NumTracks() const = 0;
    virtual int TrackValue(int track, int param) const = 0;
    // Ticks whose handlers were skipped: another thread of the machine held its script.
    virtual unsigned SkippedTicks() const = 0;
    // The controller of a slot in [0, MAX_PEERCTRLS); never null.
    virtual CPeerCtrlX* Peer(int index) const = 0;
    // The changes its Work sends at later positions.
    virtual ScheduledChanges& Schedule() = 0;
    // [any thread] The peer window asked to refresh its bars.
    virtual void PostPeerRefresh() = 0;
    // [any thread] Text to the machine's console.
    virtual void AddText(const char* text) = 0;

protected:
    ~BuzzMachine() = default;
};

// The machine whose script this thread entered last, or null; every buzz
// function called on this thread acts on it. Each thread has its own, so
// machines' scripts on different threads need no lock between them
// (script/ScriptMachine.h sets it).
extern thread_local BuzzMachine* t_current __attribute__((tls_model("initial-exec")));
// t_current.
BuzzMachine* CurrentBuzzMachine();

}  // namespace Tamsic
