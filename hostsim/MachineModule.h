// Loading the machine module by path and driving one instance of it through
// the raw virtual tables only, as an MSVC-built host does.
#pragma once

#include "hostsim/StandInHost.h"

#include <string>

namespace hostsim {

class MachineModule {
public:
    using GetInfoFn = const CMachineInfo* (*)();
    using CreateMachineFn = CMachineInterface* (*)();

    // Loads the module (a Windows path; '/' is taken as '\'). The module stays
    // loaded for the rest of the process, as a host keeps its machine DLLs.
    bool Load(const std::string& path, std::string& error);

    HMODULE module = nullptr;
    GetInfoFn getInfo = nullptr;
    CreateMachineFn createMachine = nullptr;
};

// Gear\Generators\Vexor.dll in the folder of the running program, where a
// host keeps its machines.
std::string InstalledModulePath();

// The Windows form of a path: '/' turned into '\' for paths that already name a
// drive, otherwise the full path that GetFullPathNameA makes of it.
std::string WindowsPath(const std::string& path);

// One instance: created through CreateMachine, given its StandInHost and the
// song's master info, then called by slot number.
class MachineInstance {
public:
    MachineInstance(MachineModule& module, Song& song, StandInMachine* self);
    ~MachineInstance();  // Destroy(), if not done yet
    MachineInstance(const MachineInstance&) = delete;
    MachineInstance& operator=(const MachineInstance&) = delete;

    bool valid() const { return object != nullptr; }

    void Init(CMachineDataInput* data);                   // slot 1
    void Tick();                                          // slot 2
    bool Work(float* samples, int count, int mode);       // slot 3
    void Stop();                                          // slot 5
    void Save(CMachineDataOutput* out);                   // slot 6
    void Command(int index);                              // slot 8
    void SetNumTracks(int count);                         // slot 9
    void MidiNote(int channel, int value, int velocity);  // slot 12
    // Slot 7 of the extension the machine registered; nothing without one.
    void MidiControlChange(int controller, int channel, int value);
    void Destroy();  // slot 0 with flags 1

    MachineModule& module;
    Song& song;
    StandInMachine* self;
    StandInHost host;
    CMachineInterface* object = nullptr;
};

}  // namespace hostsim
