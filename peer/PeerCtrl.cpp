// Peer controllers: bindings, their song records and texts, the sends into the
// target machine, the process-wide registry and its machine events, and the
// notices to the optional helper library.
#include "peer/PeerCtrl.h"

#include "host/DataStreams.h"
#include "host/HostEdge.h"
#include "runtime/Garvish.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// No lock: the registry changes only with instances, on the host's UI thread.
std::vector<CPeerCtrl*> g_registry;
HMODULE g_helperLibrary = nullptr;
char g_targetText[256];
// Guards every controller's name.
std::mutex g_nameMutex;
// Serialises the writes of every controller's binding; held only to publish one.
std::mutex g_bindingWrites;
// How long forgetting a machine waits for the sends to it in flight.
constexpr DWORD kForgetWaitMs = 1000;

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

CPeerCtrl::~CPeerCtrl() {
    SendAssignmentNotice(Unbind(nullptr));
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

PeerBinding PublishedBinding::Read() const {
    for (int tries = 0;; ++tries) {
        const unsigned before = sequence_.load(std::memory_order_acquire);
        if (before & 1) {
            if (tries > 64) SwitchToThread();  // the writer was preempted mid-write
            continue;
        }
        PeerBinding b;
        b.target = target_.load(std::memory_order_relaxed);
        b.group = group_.load(std::memory_order_relaxed);
        b.index = index_.load(std::memory_order_relaxed);
        b.track = track_.load(std::memory_order_relaxed);
        b.reachable = reachable_.load(std::memory_order_relaxed);
        b.maxTracks = maxTracks_.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence_.load(std::memory_order_relaxed) == before) return b;
    }
}

void PublishedBinding::Write(const PeerBinding& b) {
    const unsigned before = sequence_.load(std::memory_order_relaxed);
    sequence_.store(before + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    target_.store(b.target, std::memory_order_relaxed);
    group_.store(b.group, std::memory_order_relaxed);
    index_.store(b.index, std::memory_order_relaxed);
    track_.store(b.track, std::memory_order_relaxed);
    reachable_.store(b.reachable, std::memory_order_relaxed);
    maxTracks_.store(b.maxTracks, std::memory_order_relaxed);
    sequence_.store(before + 2, std::memory_order_seq_cst);
}

CPeerCtrl::InUse::InUse(const CPeerCtrl& ctrl) : ctrl_(ctrl) {
    ctrl_.using_.store(true, std::memory_order_relaxed);
    binding_ = ctrl_.binding_.Read();
}

CPeerCtrl::InUse::~InUse() { ctrl_.using_.store(false, std::memory_order_release); }

PeerBinding CPeerCtrl::Describe(CMachine* machine, int group, int index, int track) const {
    PeerBinding b{machine, group, index, track, false, 0};
    const CMachineInfo* info = DescriptionOf(callbacks, machine);
    if (!info) return b;
    b.reachable = group == P_ATTRIBUTE                    ? FindAttribute(info, index) != nullptr
                  : group == P_GLOBAL || group == P_TRACK ? FindParameter(info, group, index) != nullptr
                                                          : false;
    b.maxTracks = std::max(info->maxTracks, 0);
    return b;
}

void CPeerCtrl::Store(const PeerBinding& b) {
    std::lock_guard<std::mutex> lock(g_bindingWrites);
    binding_.Write(b);
}

void CPeerCtrl::Publish(const PeerBinding& b) {
    Store(b);
    SendAssignmentNotice(b);
    OnTargetChanged();
}

PeerBinding CPeerCtrl::Unbind(CMachine* onlyFrom, PeerBinding* was) {
    std::lock_guard<std::mutex> lock(g_bindingWrites);
    PeerBinding b = binding_.Read();
    if (was) *was = b;
    if (onlyFrom && b.target != onlyFrom) return b;
    b.target = nullptr;
    b.reachable = false;
    binding_.Write(b);
    return b;
}

void CPeerCtrl::SendAssignmentNotice(const PeerBinding& b) {
    AssignmentNotice notice = HelperExport<AssignmentNotice>("setPeerAssignment");
    if (!notice) return;
    int combined = -1;
    if (b.target && b.group == P_TRACK) {
        const CMachineInfo* info = DescriptionOf(callbacks, b.target);
        // A script's binding is stored unchecked: the sum may not fit an int.
        const int64_t sum = int64_t(info ? info->numGlobalParameters : 0) + b.index;
        combined = static_cast<int>(std::clamp<int64_t>(sum, INT_MIN, INT_MAX));
    } else if (b.target) {
        combined = b.index;
    }
    notice(this, ownerHandle, GetName().c_str(), b.target, b.group, combined, b.track);
}

int CPeerCtrl::GetCombinedIndex() const {
    const PeerBinding b = Binding();
    if (!b.target) return -1;
    if (b.group != P_TRACK) return b.index;
    const CMachineInfo* info = DescriptionOf(callbacks, b.target);
    const int64_t sum = int64_t(info ? info->numGlobalParameters : 0) + b.index;
    return static_cast<int>(std::clamp<int64_t>(sum, INT_MIN, INT_MAX));
}

const CMachineParameter* CPeerCtrl::GetParameterInfo() {
    const PeerBinding b = Binding();
    if (!b.target) return nullptr;
    const CMachineInfo* info = DescriptionOf(callbacks, b.target);
    if (b.group != P_ATTRIBUTE) return FindParameter(info, b.group, b.index);
    const CMachineAttribute* attribute = FindAttribute(info, b.index);
    if (!attribute) return nullptr;
    attributeInfo = CMachineParameter{};
    attributeInfo.Type = pt_word;
    attributeInfo.Name = attribute->Name;
    attributeInfo.MinValue = attribute->MinValue;
    attributeInfo.MaxValue = attribute->MaxValue;
    attributeInfo.DefValue = attribute->DefValue;
    return &attributeInfo;
}

const char* CPeerCtrl::GetTargetText() {
    const PeerBinding b = Binding();
    if (!b.target) return "No assign";
    const CMachineParameter* parameter = GetParameterInfo();
    const char* parameterName = parameter && parameter->Name ? parameter->Name : "";
    std::snprintf(g_targetText, sizeof g_targetText, "%s->%s", MachineName(callbacks, b.target), parameterName);
    return g_targetText;
}

void CPeerCtrl::SetTarget(CMachine* machine, int newGroup, int newIndex, int newTrack) {
    Publish(Describe(machine, newGroup, newIndex, newTrack));
}

void CPeerCtrl::ClearTarget() {
    SendAssignmentNotice(Unbind(nullptr));
    OnTargetChanged();
}

std::string CPeerCtrl::Misfit(const PeerBinding& b, const char* machineName) const {
    char text[200];
    if (b.group != P_GLOBAL && b.group != P_TRACK && b.group != P_ATTRIBUTE)
        std::snprintf(text, sizeof text, "group %d is none of 1, 2 and 65", b.group);
    else if (b.track < -1 || b.track >= kMaxRecordTrack)
        std::snprintf(text, sizeof text, "track %d is out of range", b.track);
    else if (b.index < 0)
        std::snprintf(text, sizeof text, "index %d is out of range", b.index);
    else if (b.target && !b.reachable)
        std::snprintf(text, sizeof text, "%s has no %s %d", machineName,
                      b.group == P_ATTRIBUTE ? "attribute"
                      : b.group == P_TRACK   ? "track parameter"
                                             : "global parameter",
                      b.index);
    else if (b.target && b.group == P_TRACK && b.track >= b.maxTracks)
        std::snprintf(text, sizeof text, "%s has no track %d", machineName, b.track);
    else
        return std::string();
    return text;
}

bool CPeerCtrl::ResolvePendingTarget() {
    if (pendingName.empty()) return false;
    CMachine* machine = callbacks->GetMachine(pendingName.c_str());
    if (!machine) return false;
    const PeerBinding b = Binding();
    pendingName.clear();
    Publish(Describe(machine, b.group, b.index, b.track));
    return true;
}

void CPeerCtrl::SaveAssignment(CMachineDataOutput* out) const {
    const PeerBinding b = Binding();
    uint8_t head[2] = {2, uint8_t(b.target ? 1 : 0)};
    out->Write(head, 2);
    if (!b.target) return;
    const char* machineName = MachineName(callbacks, b.target);
    out->Write(const_cast<char*>(machineName), static_cast<int>(std::strlen(machineName)) + 1);
    WriteInt32(out, b.index);
    WriteInt32(out, b.group);
    WriteInt32(out, b.track);
}

bool CPeerCtrl::LoadAssignment(CMachineDataInput* in, std::string* problem) {
    const uint8_t version = ReadByte(in);
    if (version != 1 && version != 2) throw PeerCtrlException(kIncompatibleData);
    const uint8_t bound = ReadByte(in);
    PeerBinding b = Binding();
    b.target = nullptr;
    b.reachable = false;
    if (!bound) {
        pendingName.clear();
        Store(b);  // without notices
        return true;
    }
    // Names longer than the field are cut; the rest is read to keep the stream aligned.
    std::string machineName;
    for (int scanned = 0;; ++scanned) {
        if (scanned == kMaxRecordNameScan) throw PeerCtrlException(kIncompatibleData);
        const char c = static_cast<char>(ReadByte(in));
        if (!c) break;
        if (machineName.size() < kMaxPendingName) machineName += c;
    }
    b.index = ReadInt32(in);
    b.group = ReadInt32(in);
    if (version == 2) b.track = ReadInt32(in);

    // The ranges any machine has, then the machine's own if it is in the song.
    CMachine* machine = callbacks->GetMachine(machineName.c_str());
    const PeerBinding described = machine ? Describe(machine, b.group, b.index, b.track) : b;
    std::string misfit = Misfit(b, machineName.c_str());
    if (misfit.empty() && machine) misfit = Misfit(described, machineName.c_str());
    if (!misfit.empty()) {
        pendingName.clear();
        Store(PeerBinding{});
        if (problem) *problem = std::move(misfit);
        return false;
    }
    if (!machine) {
        Store(b);
        pendingName = std::move(machineName);
        return true;
    }
    pendingName.clear();
    Publish(described);
    return true;
}

void CPeerCtrl::SendChange(int requestedTrack, int value) {
    const InUse b(*this);
    const int chosenTrack = ChooseTrack(requestedTrack, b->track);
    if (!b->Reaches(chosenTrack)) return;
    if (b->group == P_ATTRIBUTE) {
        char trace[256];
        std::snprintf(trace, sizeof trace, "pCB->SetAttribute(%p,%i,%i)", static_cast<void*>(b->target), b->index,
                      value);
        OutputDebugStringA(trace);
        callbacks->SetAttribute(b->target, b->index, value);
        callbacks->NotifyAttributesChanged(b->target);
        return;
    }
    callbacks->SetParameterNow(b->target, b->group, chosenTrack, b->index, value);
    callbacks->FlushControlChanges(b->target);
}

void CPeerCtrl::SendChangeNextTick(int requestedTrack, int value) {
    const InUse b(*this);
    const int chosenTrack = ChooseTrack(requestedTrack, b->track);
    if (b->Reaches(chosenTrack)) callbacks->QueueControlChange(b->target, b->group, chosenTrack, b->index, value);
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
        const char* machineName = g_registry.front()->callbacks->GetMachineName(machine);
        if (!machineName) return;
        for (size_t i = 0; i < g_registry.size(); ++i) {
            CPeerCtrl* ctrl = g_registry[i];
            if (ctrl->pendingName.empty() || ctrl->pendingName != machineName) continue;
            ctrl->pendingName.clear();
            const PeerBinding was = ctrl->Binding();
            const PeerBinding b = ctrl->Describe(machine, was.group, was.index, was.track);
            // The song's record was checked against no machine then: now against this one.
            const std::string misfit = ctrl->Misfit(b, machineName);
            if (misfit.empty()) {
                ctrl->Publish(b);
                continue;
            }
            if (CPeerCtrlX* ctrlX = dynamic_cast<CPeerCtrlX*>(ctrl); ctrlX && ctrlX->owner)
                ctrlX->owner->OnPeerCtrlNotice(ctrlX, "the song's binding to " + misfit + "; it is dropped");
        }
    });
}

bool HOSTCALL CPeerCtrl::ForgetMachine(void*, void* datum) {
    return HandleMachineEvent([datum] {
        CMachine* machine = static_cast<CMachine*>(datum);
        if (!machine) return;
        std::vector<CPeerCtrl*> cleared;
        for (size_t i = 0; i < g_registry.size(); ++i) {
            CPeerCtrl* ctrl = g_registry[i];
            PeerBinding was;
            const PeerBinding unbound = ctrl->Unbind(machine, &was);
            if (was.target != machine) continue;
            cleared.push_back(ctrl);
            // A plain controller has nowhere to remember; its handle must still go.
            CPeerCtrlX* ctrlX = dynamic_cast<CPeerCtrlX*>(ctrl);
            if (ctrlX) {
                ctrlX->restoreStack.push_back({machine, was.group, was.index, was.track});
                ctrlX->flags |= PEERCTRL_FORGETTING;
            }
            ctrl->SendAssignmentNotice(unbound);
            ctrl->OnTargetChanged();
            if (ctrlX) ctrlX->flags &= ~PEERCTRL_FORGETTING;
        }
        WaitForUses(cleared);
    });
}

// The host deletes the machine once this event returns: sends that read its
// binding before it was cleared finish first. Each runs under the process
// lock, so once this thread has had that lock, none is left, and those after
// read the cleared binding. A send is one host call; one still running when
// the time is up is left to the host, and said.
void CPeerCtrl::WaitForUses(const std::vector<CPeerCtrl*>& cleared) {
    const DWORD start = GetTickCount();
    while (!Garvish::TryEnterProcessLock())
        if (GetTickCount() - start < kForgetWaitMs) {
            Sleep(0);
        } else {
            SayUsesLeft(cleared);
            return;
        }
    Garvish::LeaveProcessLock();
}

void CPeerCtrl::SayUsesLeft(const std::vector<CPeerCtrl*>& cleared) {
    for (CPeerCtrl* ctrl : cleared) {
        if (!ctrl->using_.load(std::memory_order_acquire)) continue;
        OutputDebugStringA("Vexor: a send to a removed machine was still running after 1 s\n");
        if (CPeerCtrlX* ctrlX = dynamic_cast<CPeerCtrlX*>(ctrl); ctrlX && ctrlX->owner)
            ctrlX->owner->OnPeerCtrlNotice(ctrlX, "a send to the removed machine was still running after 1 s");
    }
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
    if (!IsAssigned()) return true;
    char caption[320];
    std::snprintf(caption, sizeof caption, "%s : Reassign?", GetName().c_str());
    char text[1024];
    std::snprintf(
        text, sizeof text, "Reassign %s->%s(%d)?\nCurrent assignment is %s", MachineName(callbacks, entry.machine),
        TargetParameterName(callbacks, entry.machine, entry.group, entry.index), entry.track, GetTargetText());
    int answer = MessageBoxA(GetForegroundWindow(), text, caption, MB_YESNO);
    // Wine can still name a window just destroyed (the previous question) as
    // the foreground one, and a box it should own fails: ask again unowned.
    if (answer != IDYES && answer != IDNO) answer = MessageBoxA(nullptr, text, caption, MB_YESNO);
    return answer == IDYES;
}
