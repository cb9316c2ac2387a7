/*
 * Loads a machine module, looks up its two exports and drives one machine object by virtual table
 * slot number. MachineModule::Load has to succeed first; a MachineInstance then creates the
 * object, hands it the host callbacks and the song's master info, and passes on calls until
 * Destroy. The song's machine entry points back at the object, and that link is set and cleared
 * under the song's mutex.
 */
#include "hostsim/MachineModule.h"

#include "hostsim/RawCall.h"

#include <algorithm>

namespace hostsim {

std::string WindowsPath(const std::string& path) {
    std::string p = path;
    std::replace(p.begin(), p.end(), '/', '\\');
    // "C:/a/b.dll" becomes "C:\a\b.dll" and returns here; "a/b.dll" goes on and gets the current
    // directory put in front.
    if (p.size() >= 2 && p[1] == ':') return p;
    char full[MAX_PATH * 4];
    const DWORD n = GetFullPathNameA(p.c_str(), sizeof full, full, nullptr);
    // GetFullPathNameA returns 0 on failure and the size it needs when the buffer is too small, so
    // both cases fall back to the path with its slashes turned.
    return n > 0 && n < sizeof full ? std::string(full, n) : p;
}

std::string InstalledModulePath() {
    char exePath[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameA(nullptr, exePath, sizeof exePath);
    std::string path = n > 0 && n < sizeof exePath ? std::string(exePath, n) : std::string();
    const size_t cut = path.rfind('\\');
    // Keeps the backslash after the folder. Without a program path the result is relative,
    // starting at "Gear".
    path.resize(cut == std::string::npos ? 0 : cut + 1);
    return path + "Gear\\Generators\\Vexor.dll";
}

namespace {

template <class Fn>
Fn Export(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

bool MachineModule::Load(const std::string& path, std::string& error) {
    const std::string windowsPath = WindowsPath(path);
    module = LoadLibraryA(windowsPath.c_str());
    if (!module) {
        error = "cannot load " + windowsPath + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    getInfo = Export<GetInfoFn>(module, "GetInfo");
    createMachine = Export<CreateMachineFn>(module, "CreateMachine");
    if (!getInfo || !createMachine) {
        error = windowsPath + " does not export GetInfo and CreateMachine";
        return false;
    }
    return true;
}

MachineInstance::MachineInstance(MachineModule& module, Song& song, StandInMachine* self)
    : module(module), song(song), self(self), host(song, self) {
    object = module.createMachine ? module.createMachine() : nullptr;
    // Leaves valid() false; Destroy then has nothing to do.
    if (!object) return;
    object->pCB = &host;
    object->pMasterInfo = &song.master;
    std::lock_guard<std::recursive_mutex> lock(song.mutex);
    if (self) self->instance = object;
}

MachineInstance::~MachineInstance() { Destroy(); }

void MachineInstance::Init(CMachineDataInput* data) { CallSlot<void>(object, 1, data); }
void MachineInstance::Tick() { CallSlot<void>(object, 2); }
bool MachineInstance::Work(float* samples, int count, int mode) {
    return CallSlot<bool>(object, 3, samples, count, mode);
}
void MachineInstance::Stop() { CallSlot<void>(object, 5); }
void MachineInstance::Save(CMachineDataOutput* out) { CallSlot<void>(object, 6, out); }
void MachineInstance::Command(int index) { CallSlot<void>(object, 8, index); }
void MachineInstance::SetNumTracks(int count) { CallSlot<void>(object, 9, count); }
void MachineInstance::MidiNote(int channel, int value, int velocity) {
    CallSlot<void>(object, 12, channel, value, velocity);
}
void MachineInstance::MidiControlChange(int controller, int channel, int value) {
    if (host.extension) CallSlot<void>(host.extension, 7, controller, channel, value);
}

void MachineInstance::Destroy() {
    if (!object) return;
    {
        // The link goes first, in a block of its own, so that the lock is released before the
        // machine's destructor runs. An entry that already points to another object is left alone.
        std::lock_guard<std::recursive_mutex> lock(song.mutex);
        if (self && self->instance == object) self->instance = nullptr;
    }
    // In an MSVC virtual table this slot destroys the object and, with flag 1, frees its memory
    // too, so the module releases what it allocated.
    CallSlot<void*>(object, 0, 1u);
    object = nullptr;
}

}  // namespace hostsim
