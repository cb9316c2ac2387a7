// The Vexor instances of one run of the stand-in host: one per script or per
// machine of a saved song, named "Vexor", "Vexor2", ... in the song, ticked
// together by the audio thread; a machine can be removed at a given tick
// through the host's own removal path while the others keep ticking.
#pragma once

#include "hostsim/MachineModule.h"
#include "hostsim/MidiInput.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hostsim {

// One Vexor of a song file: its name in the song and its machine data.
struct MachineData {
    std::string name;
    std::vector<uint8_t> data;
};

// The song file of the machines: one machine's data as it is, several packed
// behind a "VXSG" header with a count, then per machine its name and its
// data, each a 32-bit length and the bytes.
std::vector<uint8_t> PackSongFile(const std::vector<MachineData>& machines);
// The machines of a song file; a file without the header is one machine
// named "Vexor". False for a packed file that is cut or damaged.
bool UnpackSongFile(const std::vector<uint8_t>& bytes, std::vector<MachineData>& machines);

// "Vexor" for the first instance, then "Vexor2", "Vexor3", ...
std::string InstanceName(size_t index);

class Rack {
public:
    // [UI thread] Makes the window through which the audio thread hands over removals.
    Rack(MachineModule& module, Song& song);
    ~Rack();  // DestroyAll()
    Rack(const Rack&) = delete;
    Rack& operator=(const Rack&) = delete;

    // [UI thread] A new instance behind the song's machine of that name (made
    // with the module's description if the song has none); null on failure.
    MachineInstance* Add(const std::string& name);
    // Asks for the machine's removal at the start of tick `tick` (from 1).
    void RemoveAt(const std::string& name, int tick);
    // [audio thread] Tick number `tick`: hands the removals due to the UI
    // thread, gives the MIDI due to every instance still in the song, then
    // ticks and works each of them.
    void Tick(int tick, float* samples, int count);
    // [UI thread] Carries out the removals handed over: the host's machine
    // event for it, then the instance's destruction.
    void RunRemovals();
    // [UI thread] The data of every instance still in the song, in order.
    std::vector<MachineData> Save();
    void DestroyAll();

    // MIDI for the song's machines, from any thread.
    MidiQueue& Midi() { return midi_; }

    // The instance added `index`-th.
    MachineInstance* Instance(size_t index) { return entries_[index].instance.get(); }

private:
    struct Entry {
        std::string name;
        std::unique_ptr<MachineInstance> instance;
        bool ticking = true;  // under mutex_
    };
    struct Removal {
        std::string name;
        int tick;
    };
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

    MachineModule& module_;
    Song& song_;
    std::vector<Entry> entries_;  // not changed while the audio thread runs
    std::vector<Removal> removals_;
    std::mutex mutex_;
    std::vector<std::string> handedOver_;  // under mutex_
    HWND window_ = nullptr;
    MidiQueue midi_;
};

}  // namespace hostsim
