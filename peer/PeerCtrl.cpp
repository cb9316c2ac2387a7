// Peer controllers: bindings, their song records and texts, the sends into the
// target machine, the process-wide registry and its machine events, and the
// notices to the optional helper library.
#include "peer/PeerCtrl.h"

#include "host/DataStreams.h"
#include "host/HostEdge.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// No lock: the registry changes only with instances, on the host's UI thread.
std::vector<CPeerCtrl*> g_registry;
// Loaded by the first controller's constructor and shared by all; while it is null, each new
// controller tries again.
HMODULE g_helperLibrary = nullptr;
char g_targetText[256];
// Guards every controller's name.
std::mutex g_nameMutex;

const char kHelperLibraryPath[] = "Gear\\Corvane Link.dll";
// PeerCtrlException keeps only the pointer, so its text has to live in static storage like this.
const char kIncompatibleData[] = "Incompatible data";

// Exports are cast to these types with no check, so the parameter order and calling convention
// must match the library's.
typedef void(__cdecl* CallbacksNotice)(CMICallbacks* callbacks);
typedef void(__cdecl* AssignmentNotice)(CPeerCtrl* ctrl, CMachine* ownerHandle, const char* name, CMachine* target,
                                        int group, int combinedIndex, int track);

// The helper library sits in the host's own folder. Only that full path is
// tried, so a library of the same name in the current folder never loads.
HMODULE LoadHelperLibrary() {
    char exePath[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, exePath, sizeof exePath);
    // 0 means failure, and a result equal to the buffer size means the path was cut; a cut path
    // would name the wrong folder.
    if (length == 0 || length >= sizeof exePath) return nullptr;
    std::string path(exePath, length);
    const size_t cut = path.rfind('\\');
    if (cut == std::string::npos) return nullptr;
    // Keeps the backslash: for C:\Host\Host.exe cut is 7, and the 8 characters left are C:\Host\,
    // ready for the relative path.
    path.resize(cut + 1);
    path += kHelperLibraryPath;
    // With this flag, the library's own dependencies are searched for in its folder instead of the
    // executable's.
    return LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

template <class Fn>
Fn HelperExport(const char* name) {
    // A missing library and a missing export both give null, which the callers test, so every
    // notice is optional.
    if (!g_helperLibrary) return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(g_helperLibrary, name)));
}

void NotifyCallbacks(const char* exportName, CMICallbacks* callbacks) {
    if (CallbacksNotice notice = HelperExport<CallbacksNotice>(exportName)) notice(callbacks);
}

const CMachineInfo* DescriptionOf(CMICallbacks* callbacks, CMachine* machine) {
    return machine ? callbacks->GetMachineInfo(machine) : nullptr;
}

// The parameter at index of group in a description, null outside it.
const CMachineParameter* FindParameter(const CMachineInfo* info, int group, int index) {
    if (!info || !info->Parameters || index < 0) return nullptr;
    // Parameters lists the globals first, then the track parameters. With 3 globals and 2 track
    // parameters, track index 1 is entry 4 and track index 2 gives null.
    if (group == P_TRACK) {
        if (index >= info->numTrackParameters) return nullptr;
        return info->Parameters[info->numGlobalParameters + index];
    }
    // Every group other than P_TRACK is looked up as global here, so callers must branch off
    // P_ATTRIBUTE first.
    if (index >= info->numGlobalParameters) return nullptr;
    return info->Parameters[index];
}

const CMachineAttribute* FindAttribute(const CMachineInfo* info, int index) {
    if (!info || !info->Attributes || index < 0 || index >= info->numAttributes) return nullptr;
    return info->Attributes[index];
}

// The name of a target's parameter or attribute; empty when there is none.
const char* TargetParameterName(CMICallbacks* callbacks, CMachine* machine, int group, int index) {
    const CMachineInfo* info = DescriptionOf(callbacks, machine);
    const char* name = nullptr;
    if (group == P_ATTRIBUTE) {
        if (const CMachineAttribute* attribute = FindAttribute(info, index)) name = attribute->Name;
    } else if (const CMachineParameter* parameter = FindParameter(info, group, index)) {
        name = parameter->Name;
    }
    return name ? name : "";
}

const char* MachineName(CMICallbacks* callbacks, CMachine* machine) {
    const char* name = machine ? callbacks->GetMachineName(machine) : nullptr;
    return name ? name : "";
}

// An explicit track wins: (2, 3) gives 2, (-1, 3) gives 3 and (-1, -1) gives 0.
int ChooseTrack(int requested, int own) {
    if (requested != -1) return requested;
    return own != -1 ? own : 0;
}

// Runs one machine event at the host boundary: no exception reaches the host.
template <class Body>
bool HandleMachineEvent(Body body) {
    Tamsic::AtHostEdge("machine event", body);
    // The host gets true whether or not the body found a controller to change.
    return true;
}

}  // namespace

CPeerCtrl::CPeerCtrl(CMachine* ownerHandle, CMachineInterface* owningMachine)
    : callbacks(owningMachine->pCB), ownerHandle(ownerHandle) {
    if (!g_helperLibrary) g_helperLibrary = LoadHelperLibrary();
    NotifyCallbacks("addCMICallbacks", callbacks);
    g_registry.push_back(this);
}

// Clearing target first makes the last notice report a null target and combined index -1 while the
// name still exists. OnTargetChanged is not called, because the derived part with the owner is
// already gone and only the base version would run.
CPeerCtrl::~CPeerCtrl() {
    target = nullptr;
    SendAssignmentNotice();
    NotifyCallbacks("removeCMICallbacks", callbacks);
    auto it = std::find(g_registry.begin(), g_registry.end(), this);
    if (it != g_registry.end()) g_registry.erase(it);
}

const std::vector<CPeerCtrl*>& CPeerCtrl::Registry() { return g_registry; }

void CPeerCtrl::SetName(const char* text) {
    // The new text is built before the lock is taken, and the old one, swapped into newName, is
    // freed after the lock is released, so the lock covers only the swap.
    std::string newName = text ? text : "";
    std::lock_guard<std::mutex> lock(g_nameMutex);
    name.swap(newName);
}

// Returns a copy, since a reference would be read after the lock is gone.
std::string CPeerCtrl::GetName() const {
    std::lock_guard<std::mutex> lock(g_nameMutex);
    return name;
}

HMODULE CPeerCtrl::HelperLibrary() { return g_helperLibrary; }

void CPeerCtrl::SendAssignmentNotice() {
    // GetName has released the name lock before the library is entered. The name pointer belongs
    // to a temporary and is valid only during this call.
    if (AssignmentNotice notice = HelperExport<AssignmentNotice>("setPeerAssignment"))
        notice(this, ownerHandle, GetName().c_str(), target, group, GetCombinedIndex(), track);
}

// With 4 globals, track parameter 2 becomes 6, while global 2 and attribute 2 both stay 2, so the
// group is still needed to tell those apart. Without a description the globals count as 0.
int CPeerCtrl::GetCombinedIndex() const {
    if (!target) return -1;
    if (group != P_TRACK) return index;
    const CMachineInfo* info = DescriptionOf(callbacks, target);
    return (info ? info->numGlobalParameters : 0) + index;
}

const CMachineParameter* CPeerCtrl::GetParameterInfo() {
    if (!target) return nullptr;
    const CMachineInfo* info = DescriptionOf(callbacks, target);
    if (group != P_ATTRIBUTE) return FindParameter(info, group, index);
    const CMachineAttribute* attribute = FindAttribute(info, index);
    if (!attribute) return nullptr;
    // An attribute has no parameter descriptor, so one is put together in the controller's own
    // field. The next attribute query on this controller overwrites it, and resetting it first
    // leaves the fields not set below at zero.
    attributeInfo = CMachineParameter{};
    attributeInfo.Type = pt_word;
    attributeInfo.Name = attribute->Name;
    attributeInfo.MinValue = attribute->MinValue;
    attributeInfo.MaxValue = attribute->MaxValue;
    attributeInfo.DefValue = attribute->DefValue;
    return &attributeInfo;
}

const char* CPeerCtrl::GetTargetText() {
    if (!target) return "No assign";
    const CMachineParameter* parameter = GetParameterInfo();
    // An index outside the description leaves the part after the arrow empty, as in "Synth->".
    const char* parameterName = parameter && parameter->Name ? parameter->Name : "";
    std::snprintf(g_targetText, sizeof g_targetText, "%s->%s", MachineName(callbacks, target), parameterName);
    return g_targetText;
}

// All four fields are set before anyone is told, because the library's notice and the owner's
// callback both see the controller's current binding.
void CPeerCtrl::SetTarget(CMachine* machine, int newGroup, int newIndex, int newTrack) {
    target = machine;
    group = newGroup;
    index = newIndex;
    track = newTrack;
    SendAssignmentNotice();
    OnTargetChanged();
}

void CPeerCtrl::ClearTarget() {
    target = nullptr;
    SendAssignmentNotice();
    OnTargetChanged();
}

bool CPeerCtrl::ResolvePendingTarget() {
    if (pendingName.empty()) return false;
    CMachine* machine = callbacks->GetMachine(pendingName.c_str());
    // The name is kept on failure, so BindMachineByName can still match it when the machine comes
    // into the song.
    if (!machine) return false;
    target = machine;
    pendingName.clear();
    SendAssignmentNotice();
    OnTargetChanged();
    return true;
}

// Record layout: version byte 2, a bound byte, then for a bound controller the machine name with
// its 0, index, group and track. An unbound record is just the two bytes 2 and 0. LoadAssignment
// reads the same order, so a change here needs a new version.
void CPeerCtrl::SaveAssignment(CMachineDataOutput* out) const {
    uint8_t head[2] = {2, uint8_t(target ? 1 : 0)};
    out->Write(head, 2);
    if (!target) return;
    const char* machineName = MachineName(callbacks, target);
    out->Write(const_cast<char*>(machineName), static_cast<int>(std::strlen(machineName)) + 1);
    WriteInt32(out, index);
    WriteInt32(out, group);
    WriteInt32(out, track);
}

// Everything is read into locals and the fields are assigned only after the last read, so a record
// that throws midway leaves the old binding in place.
void CPeerCtrl::LoadAssignment(CMachineDataInput* in) {
    const uint8_t version = ReadByte(in);
    if (version != 1 && version != 2) throw PeerCtrlException(kIncompatibleData);
    const uint8_t bound = ReadByte(in);
    if (!bound) {
        target = nullptr;
        pendingName.clear();
        return;
    }
    // Names longer than the field are cut; the rest is read to keep the stream aligned.
    std::string machineName;
    for (int scanned = 0;; ++scanned) {
        // The terminating 0 has to be among the first 65536 bytes. A 300-character name passes:
        // 255 characters are kept, and the other 45 and the 0 are read and dropped.
        if (scanned == kMaxRecordNameScan) throw PeerCtrlException(kIncompatibleData);
        const char c = static_cast<char>(ReadByte(in));
        if (!c) break;
        if (machineName.size() < kMaxPendingName) machineName += c;
    }
    const int newIndex = ReadInt32(in);
    const int newGroup = ReadInt32(in);
    // Version 1 records hold no track, so the controller keeps the one it has.
    const int newTrack = version == 2 ? ReadInt32(in) : track;

    target = nullptr;
    pendingName = std::move(machineName);
    index = newIndex;
    group = newGroup;
    track = newTrack;
    // A false result is no error: the machine may load later, and until then the controller is
    // unbound with its name pending.
    ResolvePendingTarget();
}

void CPeerCtrl::SendChange(int requestedTrack, int value) {
    const int chosenTrack = ChooseTrack(requestedTrack, track);
    // An unbound controller drops the value; nothing is kept for a later binding.
    if (!target) return;
    // Attributes have no track, so the chosen one is ignored, and they go through their own host
    // call followed by a change notice.
    if (group == P_ATTRIBUTE) {
        char trace[256];
        std::snprintf(trace, sizeof trace, "pCB->SetAttribute(%p,%i,%i)", static_cast<void*>(target), index, value);
        OutputDebugStringA(trace);
        callbacks->SetAttribute(target, index, value);
        callbacks->NotifyAttributesChanged(target);
        return;
    }
    // A parameter is set at once and then flushed for the same machine, whereas SendChangeNextTick
    // only queues the change.
    callbacks->SetParameterNow(target, group, chosenTrack, index, value);
    callbacks->FlushControlChanges(target);
}

void CPeerCtrl::SendChangeNextTick(int requestedTrack, int value) {
    const int chosenTrack = ChooseTrack(requestedTrack, track);
    if (target) callbacks->QueueControlChange(target, group, chosenTrack, index, value);
}

// Each handler walks the whole registry, not just this owner's controllers. A repeated event 1 or
// 2 for the same machine finds no more matches, as the first pass has cleared the targets or
// pending names it matched.
void CPeerCtrl::RegisterMachineEvents() {
    callbacks->SetMachineEventHandler(ownerHandle, 2, &CPeerCtrl::BindMachineByName, nullptr);
    callbacks->SetMachineEventHandler(ownerHandle, 1, &CPeerCtrl::ForgetMachine, nullptr);
    callbacks->SetMachineEventHandler(ownerHandle, 3, &CPeerCtrl::IgnoreMachineEvent, nullptr);
    callbacks->SetMachineEventHandler(ownerHandle, 4, &CPeerCtrl::RestoreMachine, nullptr);
}

bool HOSTCALL CPeerCtrl::BindMachineByName(void*, void* datum) {
    return HandleMachineEvent([datum] {
        if (g_registry.empty()) return;
        CMachine* machine = static_cast<CMachine*>(datum);
        // The name is asked for once, through the first controller's callbacks, and serves for
        // comparing all of them.
        const char* machineName = g_registry.front()->callbacks->GetMachineName(machine);
        if (!machineName) return;
        // Notices inside the loop run other code; an index with the size read afresh each turn
        // stays usable if the registry grows, where an iterator would not.
        for (size_t i = 0; i < g_registry.size(); ++i) {
            CPeerCtrl* ctrl = g_registry[i];
            // An empty pending name means nothing is awaited, so it must not match a machine whose
            // name is empty. The comparison is exact, including case.
            if (ctrl->pendingName.empty() || ctrl->pendingName != machineName) continue;
            ctrl->target = machine;
            ctrl->pendingName.clear();
            ctrl->SendAssignmentNotice();
            ctrl->OnTargetChanged();
        }
    });
}

bool HOSTCALL CPeerCtrl::ForgetMachine(void*, void* datum) {
    return HandleMachineEvent([datum] {
        CMachine* machine = static_cast<CMachine*>(datum);
        if (!machine) return;
        for (size_t i = 0; i < g_registry.size(); ++i) {
            CPeerCtrl* ctrl = g_registry[i];
            if (ctrl->target != machine) continue;
            // A plain controller has nowhere to remember; its handle must still go.
            CPeerCtrlX* ctrlX = dynamic_cast<CPeerCtrlX*>(ctrl);
            if (!ctrlX) {
                ctrl->ClearTarget();
                continue;
            }
            // Saved before clearing, so the handle is still at hand along with the group, index
            // and track to restore.
            ctrlX->restoreStack.push_back({machine, ctrl->group, ctrl->index, ctrl->track});
            // The flag is up only while listeners are told, letting an owner that reads GetFlags
            // distinguish a vanished machine from an ordinary clearing.
            ctrlX->flags |= PEERCTRL_FORGETTING;
            ctrlX->ClearTarget();
            ctrlX->flags &= ~PEERCTRL_FORGETTING;
        }
    });
}

bool HOSTCALL CPeerCtrl::IgnoreMachineEvent(void*, void*) { return true; }

bool HOSTCALL CPeerCtrl::RestoreMachine(void*, void* datum) {
    return HandleMachineEvent([datum] {
        CMachine* machine = static_cast<CMachine*>(datum);
        for (size_t i = 0; i < g_registry.size(); ++i) {
            CPeerCtrlX* ctrl = dynamic_cast<CPeerCtrlX*>(g_registry[i]);
            // Only the newest entry is compared. With A below B on the stack, an event for A skips
            // this controller until B's entry has been popped. Entries match by machine handle,
            // not by name.
            if (!ctrl || ctrl->restoreStack.empty() || ctrl->restoreStack.back().machine != machine) continue;
            const RestoreEntry entry = ctrl->restoreStack.back();
            if (ctrl->ConfirmRestore(entry)) {
                ctrl->flags |= PEERCTRL_RESTORING;
                ctrl->SetTarget(entry.machine, entry.group, entry.index, entry.track);
                ctrl->flags &= ~PEERCTRL_RESTORING;
            }
            // Popped whether the user agreed or not, so a declined binding is not offered again.
            ctrl->restoreStack.pop_back();
        }
    });
}

CPeerCtrlX::CPeerCtrlX(CMachine* ownerHandle, CMachineInterface* owningMachine, CPeerOwner* owner)
    : CPeerCtrl(ownerHandle, owningMachine), owner(owner) {}

CPeerCtrlX::~CPeerCtrlX() = default;

void HOSTCALL CPeerCtrlX::OnTargetChanged() {
    // The owner is a borrowed pointer and is called on each target change, so it has to outlive
    // any rebinding of this controller.
    if (owner) owner->OnPeerCtrlChanged(this);
}

bool HOSTCALL CPeerCtrlX::ConfirmRestore(const RestoreEntry& entry) {
    if (!target) return true;
    char caption[320];
    std::snprintf(caption, sizeof caption, "%s : Reassign?", GetName().c_str());
    char text[1024];
    // Reads for example "Reassign Synth->Cutoff(0)?" above "Current assignment is Bass->Volume".
    // GetTargetText may appear only once here, because its shared buffer would be overwritten by a
    // second call; the remembered parameter's name therefore comes from TargetParameterName.
    std::snprintf(
        text, sizeof text, "Reassign %s->%s(%d)?\nCurrent assignment is %s", MachineName(callbacks, entry.machine),
        TargetParameterName(callbacks, entry.machine, entry.group, entry.index), entry.track, GetTargetText());
    int answer = MessageBoxA(GetForegroundWindow(), text, caption, MB_YESNO);
    // Wine can still name a window just destroyed (the previous question) as
    // the foreground one, and a box it should own fails: ask again unowned.
    if (answer != IDYES && answer != IDNO) answer = MessageBoxA(nullptr, text, caption, MB_YESNO);
    // If the second box fails too, the answer counts as No and the current binding stays.
    return answer == IDYES;
}
