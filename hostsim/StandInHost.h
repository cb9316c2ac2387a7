// The stand-in host: a small song of stand-in machines and the host's callback
// interface over it. Used by the hostsim program and, in-process, by tests.
#pragma once

#include "host/MachineInterface.h"

#include <windows.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

namespace hostsim {

// One machine of the song. Its address is the machine handle (CMachine*) the
// host hands out.
struct StandInMachine {
    std::string name;
    CMachineInfo info{};
    std::vector<CMachineParameter> parameters;  // globals, then track parameters
    std::vector<const CMachineParameter*> parameterPointers;
    std::vector<CMachineAttribute> attributes;
    std::vector<const CMachineAttribute*> attributePointers;
    std::vector<int> globalValues;
    std::vector<std::vector<int>> trackValues;  // [track][track parameter]
    std::vector<int> attributeValues;
    int trackCount = 0;
    float x = 0, y = 0;

    CMachine* handle() { return reinterpret_cast<CMachine*>(this); }
    static StandInMachine* From(CMachine* m) { return reinterpret_cast<StandInMachine*>(m); }
};

struct Song {
    std::list<StandInMachine> machines;  // stable addresses
    CMasterInfo master{};
    int songPosition = 0, loopStart = 0, loopEnd = 16, songEnd = 16;
    bool playing = false;

    StandInMachine* Find(const std::string& name);
};

// "Master", "Synth" (Volume, Cutoff, Resonance; Note, Velocity; 1..16 tracks),
// "Delay" (Time, Feedback; attribute Length) and "Vexor" with the description
// that the machine module's GetInfo returns (null: a placeholder record).
std::unique_ptr<Song> DefaultSong(const CMachineInfo* vexorInfo);

// One record per callback the machine made: the slot and its integer arguments.
struct CallRecord {
    int slot;
    std::vector<intptr_t> args;
};

// The callbacks of one machine instance: GetThisMachine answers `self`.
class StandInHost : public CMICallbacks {
public:
    StandInHost(Song& song, StandInMachine* self);

    std::vector<CallRecord> calls;
    struct EventRegistration {
        CMachine* machine;
        int type;
        MachineEventHandler handler;
        void* context;
    };
    std::vector<EventRegistration> eventHandlers;
    CMachineInterfaceEx* extension = nullptr;
    int outputChannels = 0;

    // Calls every handler registered for `type` with `datum`; true if any handled it.
    bool RaiseEvent(int type, void* datum);
};

}  // namespace hostsim
