// The stand-in host: a small song of stand-in machines and the host's callback
// interface over it. Used by the hostsim program and, in-process, by tests.
#pragma once

#include "host/MachineInterface.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hostsim {

class StandInHost;

// One machine of the song. Its address is the machine handle (CMachine*) the
// host hands out; it stays the same while the machine is removed and restored.
struct StandInMachine {
    std::string name;
    CMachineInfo info{};
    std::vector<CMachineParameter> parameters;  // globals, then track parameters
    std::vector<const CMachineParameter*> parameterPointers;
    std::vector<CMachineAttribute> attributes;
    std::vector<const CMachineAttribute*> attributePointers;
    std::vector<int> globalValues;
    std::vector<std::vector<int>> trackValues;  // [track][track parameter], maxTracks tracks
    std::vector<int> attributeValues;
    int trackCount = 0;
    float x = 0, y = 0;
    // The record GetMachineInfo answers: `info`, or a module's own record.
    const CMachineInfo* description = nullptr;
    // A loaded machine behind this entry: values landing here also go into
    // its value blocks, which TickMachines resets to no-value every tick.
    CMachineInterface* instance = nullptr;

    CMachine* handle() { return reinterpret_cast<CMachine*>(this); }
    static StandInMachine* From(CMachine* m) { return reinterpret_cast<StandInMachine*>(m); }
    const CMachineInfo* Info() const { return description ? description : &info; }
};

// A change waiting for its machine's next tick (QueueControlChange).
struct QueuedChange {
    StandInMachine* machine;
    int group, track, param, value;
};

// The tempos a song can have, in beats per minute.
constexpr int kLowestTempo = 16, kHighestTempo = 500;

struct Song {
    Song();
    Song(const Song&) = delete;
    Song& operator=(const Song&) = delete;

    std::list<StandInMachine> machines;  // stable addresses
    std::list<StandInMachine> removed;   // taken out by RemoveMachine, kept for RestoreMachine
    CMasterInfo master{};
    float groove = 1.0f;
    int songPosition = 0, loopStart = 0, loopEnd = 16, songEnd = 16;
    bool playing = false;
    std::vector<QueuedChange> queued;
    std::vector<StandInHost*> hosts;  // every StandInHost of this song, for the machine events

    // Receives one readable line per value that reaches a machine and per
    // transport change, e.g. "value Synth global 1 track 0 = 100".
    std::function<void(const std::string&)> log;
    std::vector<std::string> logLines;  // the same lines, kept for tests
    // Told of every value stored in a machine, on the storing thread with the
    // song locked: it must not wait (the parameter windows post a message).
    std::function<void(StandInMachine*)> onValueStored;
    // Keeps logLines and every host's call records; benchmarks turn it off.
    bool recording = true;

    // Guards the song and every host's records: callbacks come from the UI and
    // the audio thread. Never held while a machine's handler runs.
    std::recursive_mutex mutex;

    StandInMachine* Find(const std::string& name);
    // True if `m` is a machine of this song, present or removed.
    bool Knows(CMachine* m);
    bool IsPresent(CMachine* m);

    // A machine with `info`'s description and its values at their defaults;
    // its parameter list is copied, the text pointers are kept.
    StandInMachine* Insert(const std::string& name, const CMachineInfo& info);

    // Machine events: each reaches every handler of that type in every host.
    // Remove: event 1, the machine is kept for Restore; Add: inserts and raises
    // event 2; Restore: puts a removed machine back and raises event 4.
    bool RemoveMachine(const std::string& name);
    StandInMachine* AddMachine(const std::string& name, const CMachineInfo& info);
    bool RestoreMachine(const std::string& name);
    // Event 0 for the handlers `m` registered; true if one handled it.
    bool DoubleClick(CMachine* m);
    // Calls every handler of `type` in every host with `datum`; true if any handled it.
    bool RaiseEvent(int type, void* datum);

    // [audio thread, once per tick before the machines' Tick] Sets the tempo
    // asked for, resets loaded machines' value blocks to no-value, then lands
    // the queued changes.
    void TickMachines();
    // [any thread] The tempo from the next tick on (kLowestTempo..kHighestTempo);
    // the master info changes on the audio thread, where the machines read it.
    void RequestTempo(int bpm) { requestedTempo.store(bpm, std::memory_order_release); }
    // [any thread] A value for the named machine's parameter, landing at the
    // next TickMachines; false when the song has no such machine.
    bool QueueValue(const std::string& name, int group, int track, int param, int value);
    // The tempo asked for and not yet set, or 0.
    std::atomic<int> requestedTempo{0};

    // Stores a value in a machine (group 1 global, 2 track, 65 attribute) and
    // logs it; `how` ends the log line ("" for an immediate change).
    bool StoreValue(StandInMachine* m, int group, int track, int param, int value, const char* how);
    // The stored value, or -1 for an unknown machine, group or index.
    int ReadValue(StandInMachine* m, int group, int track, int param);

    void Log(const std::string& line);

private:
    void WriteToInstance(StandInMachine* m, int group, int track, int param, int value);
};

// "Master" (126 BPM, 4 ticks per beat, 44100 Hz), "Synth" (globals Volume,
// Cutoff, Resonance; track parameters Note, Velocity; 1..16 tracks, 4 in use),
// "Delay" (Time, Feedback; attribute Length) and "Vexor" with the description
// that the machine module's GetInfo returns (null: a placeholder record).
std::unique_ptr<Song> DefaultSong(const CMachineInfo* vexorInfo);

// One record per callback the machine made: the slot and its integer arguments
// (pointers as integers, floats truncated).
struct CallRecord {
    int slot;
    std::vector<intptr_t> args;
};

// The callbacks of one machine instance: GetThisMachine answers `self`.
class StandInHost : public CMICallbacks {
public:
    StandInHost(Song& song, StandInMachine* self);
    ~StandInHost();
    StandInHost(const StandInHost&) = delete;
    StandInHost& operator=(const StandInHost&) = delete;

    Song& song;
    StandInMachine* self;
    std::vector<CallRecord> calls;
    struct EventRegistration {
        CMachine* machine;
        int type;
        MachineEventHandler handler;
        void* context;
    };
    // One entry per distinct registration: registering the same handler,
    // context, machine and type again keeps a single entry.
    std::vector<EventRegistration> eventHandlers;
    CMachineInterfaceEx* extension = nullptr;
    int outputChannels = 0;

    // Calls every handler registered for `type` with `datum`; true if any handled it.
    bool RaiseEvent(int type, void* datum);
    // The calls recorded for `slot`, in order.
    std::vector<CallRecord> CallsTo(int slot);

// The slots keep their numbers in the layout: clang-format leaves them alone.
// clang-format off
#define HOSTSIM_RESERVED(n) void HOSTCALL Reserved##n() override { Record(n, {}); }
    HOSTSIM_RESERVED(0) HOSTSIM_RESERVED(1) HOSTSIM_RESERVED(2) HOSTSIM_RESERVED(3)
    HOSTSIM_RESERVED(4) HOSTSIM_RESERVED(5) HOSTSIM_RESERVED(6) HOSTSIM_RESERVED(7)
    HOSTSIM_RESERVED(8) HOSTSIM_RESERVED(9) HOSTSIM_RESERVED(10) HOSTSIM_RESERVED(11)
    HOSTSIM_RESERVED(12) HOSTSIM_RESERVED(13) HOSTSIM_RESERVED(14) HOSTSIM_RESERVED(15)
    HOSTSIM_RESERVED(16) HOSTSIM_RESERVED(17) HOSTSIM_RESERVED(18) HOSTSIM_RESERVED(20)
    HOSTSIM_RESERVED(21) HOSTSIM_RESERVED(22) HOSTSIM_RESERVED(23) HOSTSIM_RESERVED(24)
    HOSTSIM_RESERVED(25) HOSTSIM_RESERVED(26) HOSTSIM_RESERVED(27) HOSTSIM_RESERVED(28)
    HOSTSIM_RESERVED(30) HOSTSIM_RESERVED(31) HOSTSIM_RESERVED(32) HOSTSIM_RESERVED(33)
    HOSTSIM_RESERVED(36) HOSTSIM_RESERVED(37) HOSTSIM_RESERVED(38) HOSTSIM_RESERVED(41)
    HOSTSIM_RESERVED(42) HOSTSIM_RESERVED(47) HOSTSIM_RESERVED(48) HOSTSIM_RESERVED(51)
    HOSTSIM_RESERVED(52) HOSTSIM_RESERVED(53) HOSTSIM_RESERVED(54) HOSTSIM_RESERVED(60)
    HOSTSIM_RESERVED(61) HOSTSIM_RESERVED(62) HOSTSIM_RESERVED(63) HOSTSIM_RESERVED(64)
    HOSTSIM_RESERVED(65) HOSTSIM_RESERVED(66) HOSTSIM_RESERVED(67) HOSTSIM_RESERVED(68)
    HOSTSIM_RESERVED(69) HOSTSIM_RESERVED(70) HOSTSIM_RESERVED(71) HOSTSIM_RESERVED(73)
    HOSTSIM_RESERVED(74) HOSTSIM_RESERVED(75) HOSTSIM_RESERVED(76) HOSTSIM_RESERVED(77)
    HOSTSIM_RESERVED(78) HOSTSIM_RESERVED(79) HOSTSIM_RESERVED(81) HOSTSIM_RESERVED(82)
    HOSTSIM_RESERVED(83) HOSTSIM_RESERVED(84) HOSTSIM_RESERVED(85) HOSTSIM_RESERVED(88)
#undef HOSTSIM_RESERVED
        // clang-format on

        CPattern* HOSTCALL GetPattern(int index) override;
    void HOSTCALL RegisterExtension(CMachineInterfaceEx* ex) override;
    CMachine* HOSTCALL GetThisMachine() override;
    void HOSTCALL QueueControlChange(CMachine* m, int group, int track, int param, int value) override;
    void HOSTCALL SetOutputChannels(CMachine* m, int channels) override;
    void HOSTCALL SetMachineEventHandler(CMachine* m, int type, MachineEventHandler h, void* context) override;
    void HOSTCALL GetMachineNames(CMachineDataOutput* out) override;
    CMachine* HOSTCALL GetMachine(const char* name) override;
    const CMachineInfo* HOSTCALL GetMachineInfo(CMachine* m) override;
    const char* HOSTCALL GetMachineName(CMachine* m) override;
    int HOSTCALL GetSongPosition() override;
    void HOSTCALL SetSongPosition(int pos) override;
    int HOSTCALL GetLoopStart() override;
    int HOSTCALL GetLoopEnd() override;
    int HOSTCALL GetSongEnd() override;
    void HOSTCALL Play() override;
    void HOSTCALL Stop() override;
    int HOSTCALL GetMachineTrackCount(CMachine* m) override;
    int HOSTCALL ReadParameterValue(CMachine* m, int group, int track, int param) override;
    void HOSTCALL SetParameterNow(CMachine* m, int group, int track, int param, int value) override;
    void HOSTCALL FlushControlChanges(CMachine* m) override;
    void HOSTCALL SetAttribute(CMachine* m, int attribute, int value) override;
    void HOSTCALL NotifyAttributesChanged(CMachine* m) override;
    void HOSTCALL GetMachinePosition(CMachine* m, float& x, float& y) override;
    void HOSTCALL SetMachinePosition(CMachine* m, float x, float y) override;

private:
    void Record(int slot, std::initializer_list<intptr_t> args);
    StandInMachine* Present(CMachine* m);
};

}  // namespace hostsim
