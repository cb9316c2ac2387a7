// The stand-in song and the host callbacks over it.
#include "hostsim/StandInHost.h"

#include <algorithm>
#include <cstring>

namespace hostsim {

namespace {

// An unlisted group still gets a text, because StoreValue logs a change before it refuses it.
const char* GroupName(int group) {
    switch (group) {
    case P_GLOBAL: return "global";
    case P_TRACK: return "track-param";
    case P_ATTRIBUTE: return "attribute";
    }
    return "group?";
}

// Bytes a parameter takes in an instance's value block. An unknown type takes 0, so
// WriteToInstance neither writes it nor moves past it.
int ValueSize(int type) { return type == pt_word ? 2 : type >= 0 && type <= pt_byte ? 1 : 0; }

CMachineParameter Parameter(int type, const char* name, const char* description, int min, int max, int noValue,
                            int flags, int def) {
    return CMachineParameter{type, name, description, min, max, noValue, flags, def};
}

}  // namespace

Song::Song() {
    master.BeatsPerMin = 126;
    master.TicksPerBeat = 4;
    master.SamplesPerSec = 44100;
    // 126 beats of 4 ticks are 504 ticks a minute, so a tick is 2646000 / 504 = 5250 samples, and
    // there are 8.4 ticks a second.
    master.SamplesPerTick = 44100 * 60 / (126 * 4);
    master.PosInTick = 0;
    master.TicksPerSec = 126 * 4 / 60.0f;
    master.GrooveSize = 1;
    master.PosInGroove = 0;
    master.GrooveData = &groove;
}

// Searches the present machines, not the removed ones; with equal names the first wins. The
// pointer stays good after the unlock because removal moves the list node instead of erasing it.
StandInMachine* Song::Find(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    for (StandInMachine& m : machines)
        if (m.name == name) return &m;
    return nullptr;
}

// Compares handles without following `m`, so a stale or foreign pointer is simply not found.
bool Song::IsPresent(CMachine* m) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    for (StandInMachine& s : machines)
        if (s.handle() == m) return true;
    return false;
}

// Counts removed machines too, so that their name, description and position can still be asked
// for. IsPresent locks again, which the recursive mutex allows.
bool Song::Knows(CMachine* m) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (IsPresent(m)) return true;
    for (StandInMachine& s : removed)
        if (s.handle() == m) return true;
    return false;
}

// Gives the machine its own copy of the parameter and attribute records, so the caller's arrays
// may be locals, as they are in DefaultSong. Raises no event and logs nothing; AddMachine does
// that on top.
StandInMachine* Song::Insert(const std::string& name, const CMachineInfo& info) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    StandInMachine& m = machines.emplace_back();
    m.name = name;
    m.info = info;
    const int count = info.numGlobalParameters + info.numTrackParameters;
    for (int i = 0; i < count; ++i) m.parameters.push_back(*info.Parameters[i]);
    // The pointers are gathered in a second loop, once the records are complete, because adding
    // records could move the earlier ones.
    for (const CMachineParameter& p : m.parameters) m.parameterPointers.push_back(&p);
    for (int i = 0; i < info.numAttributes; ++i) m.attributes.push_back(*info.Attributes[i]);
    for (const CMachineAttribute& a : m.attributes) m.attributePointers.push_back(&a);
    m.info.Parameters = m.parameterPointers.data();
    m.info.Attributes = m.attributePointers.empty() ? nullptr : m.attributePointers.data();
    for (int i = 0; i < info.numGlobalParameters; ++i) m.globalValues.push_back(m.parameters[i].DefValue);
    std::vector<int> trackDefaults;
    trackDefaults.reserve(std::max(info.numTrackParameters, 0));
    for (int j = 0; j < info.numTrackParameters; ++j)
        trackDefaults.push_back(m.parameters[info.numGlobalParameters + j].DefValue);
    // Every possible track gets a row of defaults, not just the tracks in use, so trackCount can
    // change without touching the values. Track parameters follow the globals in the list: with 3
    // globals, track parameter 0 is record 3.
    m.trackValues.assign(std::max(info.maxTracks, 0), trackDefaults);
    for (const CMachineAttribute& a : m.attributes) m.attributeValues.push_back(a.DefValue);
    m.trackCount = info.minTracks;
    return &m;
}

StandInMachine* Song::AddMachine(const std::string& name, const CMachineInfo& info) {
    StandInMachine* m = Insert(name, info);
    Log("add " + name);
    // Event 2 follows an insertion, as 1 follows a removal and 4 a restoration. Insert has
    // released the lock by now, so this function does not hold it while handlers run.
    RaiseEvent(2, m->handle());
    return m;
}

namespace {

// Moves the machine called `name` from `from` to the end of `to`; null if `from` has none.
StandInMachine* MoveMachine(std::list<StandInMachine>& from, std::list<StandInMachine>& to, const std::string& name) {
    auto it = std::find_if(from.begin(), from.end(), [&](const StandInMachine& s) { return s.name == name; });
    if (it == from.end()) return nullptr;
    // Splicing relinks the node without copying it, so handles and pointers to the machine stay
    // valid, and `it` now points into `to`.
    to.splice(to.end(), from, it);
    return &*it;
}

}  // namespace

bool Song::RemoveMachine(const std::string& name) {
    StandInMachine* m;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        m = MoveMachine(machines, removed, name);
        if (!m) return false;
        // Changes still queued for the machine go under the same lock as the move, so TickMachines
        // cannot find one whose machine has left the song.
        queued.erase(
            std::remove_if(queued.begin(), queued.end(), [m](const QueuedChange& c) { return c.machine == m; }),
            queued.end());
    }
    Log("remove " + name);
    // The entry now sits in `removed`, so a handler can still get the machine's name through
    // Knows, while IsPresent already says no.
    RaiseEvent(1, m->handle());
    return true;
}

bool Song::RestoreMachine(const std::string& name) {
    StandInMachine* m;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // The same node comes back with its values, track count and position. Changes that were
        // queued when it was removed do not.
        m = MoveMachine(removed, machines, name);
        if (!m) return false;
    }
    Log("restore " + name);
    RaiseEvent(4, m->handle());
    return true;
}

// Calls the handlers of type 0 registered for this very machine, from every host. They are copied
// first and called without the lock, so a handler may register others without disturbing the loop.
bool Song::DoubleClick(CMachine* m) {
    std::vector<StandInHost::EventRegistration> targets;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        for (StandInHost* host : hosts)
            for (const auto& r : host->eventHandlers)
                if (r.type == 0 && r.machine == m) targets.push_back(r);
    }
    bool handled = false;
    // The call stands left of `||` on purpose: the other way round, the first handler to return
    // true would keep the rest from running.
    for (const auto& r : targets) handled = r.handler(r.context, nullptr) || handled;
    return handled;
}

bool Song::RaiseEvent(int type, void* datum) {
    std::vector<StandInHost*> current;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // Working on a copy lets handlers run without the lock; a host that joins meanwhile gets
        // the next event, not this one.
        current = hosts;
    }
    bool handled = false;
    for (StandInHost* host : current) handled = host->RaiseEvent(type, datum) || handled;
    return handled;
}

// Starts a tick in a fixed order: the requested tempo, then "no value" in each parameter of each
// instance, then the queued changes. Clearing after the changes landed would wipe them before the
// machine saw them.
void Song::TickMachines() {
    std::vector<QueuedChange> landing;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // The exchange takes the request and clears it in one step, so a request made meanwhile is
        // kept for the next tick; 0 means none. At 140 BPM, 4 ticks per beat and 44100 Hz a tick
        // becomes 2646000 / 560 = 4725 samples.
        if (const int bpm = requestedTempo.exchange(0, std::memory_order_acq_rel)) {
            master.BeatsPerMin = bpm;
            master.SamplesPerTick = master.SamplesPerSec * 60 / (bpm * master.TicksPerBeat);
            master.TicksPerSec = static_cast<float>(bpm * master.TicksPerBeat) / 60.0f;
            Log("tempo " + std::to_string(bpm) + " BPM");
        }
        for (StandInMachine& m : machines) {
            if (!m.instance) continue;
            const CMachineInfo* info = m.Info();
            // Goes straight to the instance and not through StoreValue, so the song's remembered
            // values, the log and the value hook are left alone.
            for (int i = 0; i < info->numGlobalParameters; ++i)
                WriteToInstance(&m, P_GLOBAL, 0, i, info->Parameters[i]->NoValue);
            for (int t = 0; t < info->maxTracks; ++t)
                for (int j = 0; j < info->numTrackParameters; ++j)
                    WriteToInstance(&m, P_TRACK, t, j, info->Parameters[info->numGlobalParameters + j]->NoValue);
        }
        // The swap empties the queue first: a change queued from the value hook while these land
        // waits for the next tick and cannot disturb the loop. Changes land in the order queued,
        // so the last one for a parameter wins.
        landing.swap(queued);
        for (const QueuedChange& c : landing) StoreValue(c.machine, c.group, c.track, c.param, c.value, " (queued)");
    }
}

// Checks only that the machine exists. Group, track and parameter are checked by StoreValue when
// the change lands, so true does not promise that it will be accepted.
bool Song::QueueValue(const std::string& name, int group, int track, int param, int value) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    StandInMachine* m = Find(name);
    if (m) queued.push_back({m, group, track, param, value});
    return m != nullptr;
}

// Keeps the value in the song, copies it into the running instance, then calls the value hook. A
// group, track or parameter out of range is logged as ignored and changes nothing. Tracks are
// checked against all rows, including those above trackCount, and the value is stored as given,
// without clamping. `how` is only a suffix for the log line.
bool Song::StoreValue(StandInMachine* m, int group, int track, int param, int value, const char* how) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const CMachineInfo* info = m->Info();
    int* slot = nullptr;
    if (group == P_GLOBAL && param >= 0 && param < static_cast<int>(m->globalValues.size()))
        slot = &m->globalValues[param];
    else if (group == P_TRACK && track >= 0 && track < static_cast<int>(m->trackValues.size()) && param >= 0 &&
             param < info->numTrackParameters)
        slot = &m->trackValues[track][param];
    else if (group == P_ATTRIBUTE && param >= 0 && param < static_cast<int>(m->attributeValues.size()))
        slot = &m->attributeValues[param];
    // The text is built only if someone takes it, for example "value Synth track-param 1 track 2 =
    // 90 (queued)".
    if (recording || log) {
        std::string line =
            (slot ? "value " : "ignored value ") + m->name + " " + GroupName(group) + " " + std::to_string(param);
        if (group != P_ATTRIBUTE) line += " track " + std::to_string(track);
        line += " = " + std::to_string(value) + how;
        Log(line);
    }
    if (!slot) return false;
    *slot = value;
    WriteToInstance(m, group, track, param, value);
    // The hook runs with the song locked, so it must not wait for a thread that may need the song.
    if (onValueStored) onValueStored(m);
    return true;
}

// Reads the value the song remembers, not the instance's block, which TickMachines resets to "no
// value". Returns -1 for a place that does not exist.
int Song::ReadValue(StandInMachine* m, int group, int track, int param) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (group == P_GLOBAL && param >= 0 && param < static_cast<int>(m->globalValues.size()))
        return m->globalValues[param];
    if (group == P_TRACK && track >= 0 && track < static_cast<int>(m->trackValues.size()) && param >= 0 &&
        param < static_cast<int>(m->trackValues[track].size()))
        return m->trackValues[track][param];
    if (group == P_ATTRIBUTE && param >= 0 && param < static_cast<int>(m->attributeValues.size()))
        return m->attributeValues[param];
    return -1;
}

// Finds the parameter's place in the instance's packed value block by adding the sizes of all that
// comes before it. With two one-byte track parameters, parameter 1 of track 3 lies at 3 * 2 + 1 =
// 7. Does nothing for a machine without an instance.
void Song::WriteToInstance(StandInMachine* m, int group, int track, int param, int value) {
    CMachineInterface* object = m->instance;
    if (!object) return;
    const CMachineInfo* info = m->Info();
    uint8_t* block = nullptr;
    int first = 0, count = 0, offset = 0;
    if (group == P_GLOBAL) {
        block = static_cast<uint8_t*>(object->GlobalVals);
        count = info->numGlobalParameters;
    } else if (group == P_TRACK && track >= 0 && track < info->maxTracks) {
        block = static_cast<uint8_t*>(object->TrackVals);
        first = info->numGlobalParameters;
        count = info->numTrackParameters;
        int trackSize = 0;
        for (int j = 0; j < count; ++j) trackSize += ValueSize(info->Parameters[first + j]->Type);
        offset = track * trackSize;
    } else if (group == P_ATTRIBUTE) {
        // Attributes are not packed by type like the parameters: each is one array element, so no
        // offset is needed.
        if (object->AttrVals && param >= 0 && param < info->numAttributes) object->AttrVals[param] = value;
        return;
    }
    if (!block || param < 0 || param >= count) return;
    for (int j = 0; j < param; ++j) offset += ValueSize(info->Parameters[first + j]->Type);
    const int size = ValueSize(info->Parameters[first + param]->Type);
    // Written byte by byte, low byte first, because a word may lie at an odd offset. 300 is 0x012C
    // and is stored as 2C, 01.
    if (size >= 1) block[offset] = static_cast<uint8_t>(value);
    if (size == 2) block[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void Song::Log(const std::string& line) {
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (recording) logLines.push_back(line);
        // The sink is copied so that it can be called after this lock is released. A caller such
        // as StoreValue still holds the recursive mutex, though, so the sink must not wait for
        // another thread that needs the song.
        sink = log;
    }
    if (sink) sink(line);
}

namespace {

// A description of one of the song's own machines, without parameters.
CMachineInfo OwnMachine(int type, const char* name, const char* shortName) {
    CMachineInfo info{};
    info.Type = type;
    info.Version = MI_VERSION;
    info.Name = name;
    info.ShortName = shortName;
    info.Author = "Stand-in host";
    return info;
}

}  // namespace

// Builds a song with a master, a synth, a delay and "Vexor". Without `vexorInfo` the last gets a
// description with no parameters.
std::unique_ptr<Song> DefaultSong(const CMachineInfo* vexorInfo) {
    auto song = std::make_unique<Song>();
    song->Insert("Master", OwnMachine(MT_MASTER, "Master", "Master"));

    // Globals must come first, then the track parameters: Insert splits the list by the counts
    // below, here 3 and 2. Each "no value" lies outside its parameter's range, so it cannot be
    // mistaken for a setting.
    const CMachineParameter synthParameters[] = {
        Parameter(pt_byte, "Volume", "Volume", 0, 254, 255, MPF_STATE, 128),
        Parameter(pt_byte, "Cutoff", "Filter cutoff", 0, 127, 255, MPF_STATE, 64),
        Parameter(pt_byte, "Resonance", "Filter resonance", 0, 127, 255, MPF_STATE, 32),
        Parameter(pt_note, "Note", "Note", NOTE_MIN, NOTE_MAX, NOTE_NO, 0, 0),
        Parameter(pt_byte, "Velocity", "Note velocity", 0, 127, 255, MPF_STATE, 100),
    };
    const CMachineParameter* synthPointers[] = {&synthParameters[0], &synthParameters[1], &synthParameters[2],
                                                &synthParameters[3], &synthParameters[4]};
    CMachineInfo synth = OwnMachine(MT_GENERATOR, "Stand-in Synth", "Synth");
    synth.minTracks = 1;
    synth.maxTracks = 16;
    synth.numGlobalParameters = 3;
    synth.numTrackParameters = 2;
    synth.Parameters = synthPointers;
    song->Insert("Synth", synth)->trackCount = 4;

    const CMachineParameter delayParameters[] = {
        Parameter(pt_word, "Time", "Delay time in ms", 1, 2000, 0xFFFF, MPF_STATE, 250),
        Parameter(pt_byte, "Feedback", "Feedback in percent", 0, 100, 255, MPF_STATE, 40),
    };
    const CMachineParameter* delayPointers[] = {&delayParameters[0], &delayParameters[1]};
    const CMachineAttribute length{"Length", 1, 64, 16};
    const CMachineAttribute* delayAttributes[] = {&length};
    CMachineInfo delay = OwnMachine(MT_EFFECT, "Stand-in Delay", "Delay");
    delay.numGlobalParameters = 2;
    delay.Parameters = delayPointers;
    delay.numAttributes = 1;
    delay.Attributes = delayAttributes;
    song->Insert("Delay", delay);

    StandInMachine* vexor = song->Insert("Vexor", vexorInfo ? *vexorInfo : OwnMachine(MT_GENERATOR, "Vexor", "Vexor"));
    // Keeps the caller's pointer beside the copy Insert made, so the caller's description must
    // live as long as it is used.
    if (vexorInfo) vexor->description = vexorInfo;
    return song;
}

StandInHost::StandInHost(Song& song, StandInMachine* self) : song(song), self(self) {
    std::lock_guard<std::recursive_mutex> lock(song.mutex);
    // The song keeps this address until the destructor takes it out, so the host must stay in
    // place and the song must outlive it.
    song.hosts.push_back(this);
}

StandInHost::~StandInHost() {
    std::lock_guard<std::recursive_mutex> lock(song.mutex);
    song.hosts.erase(std::remove(song.hosts.begin(), song.hosts.end(), this), song.hosts.end());
}

// Notes a callback under its slot number for CallsTo. Pointers are kept as plain integers and not
// followed, so they may be stale by the time they are read.
void StandInHost::Record(int slot, std::initializer_list<intptr_t> args) {
    if (!song.recording) return;
    std::lock_guard<std::recursive_mutex> lock(song.mutex);
    calls.push_back({slot, std::vector<intptr_t>(args)});
}

std::vector<CallRecord> StandInHost::CallsTo(int slot) {
    std::lock_guard<std::recursive_mutex> lock(song.mutex);
    std::vector<CallRecord> result;
    for (const CallRecord& c : calls)
        if (c.slot == slot) result.push_back(c);
    return result;
}

// The handle is looked up before From is applied, since From on an unknown pointer would yield a
// bogus machine. Removed machines give null as well.
StandInMachine* StandInHost::Present(CMachine* m) { return m && song.IsPresent(m) ? StandInMachine::From(m) : nullptr; }

bool StandInHost::RaiseEvent(int type, void* datum) {
    std::vector<EventRegistration> targets;
    {
        std::lock_guard<std::recursive_mutex> lock(song.mutex);
        // Only the type is compared, not the machine of the registration: the handler learns from
        // `datum` which machine it is about. DoubleClick, by contrast, matches the machine.
        for (const EventRegistration& r : eventHandlers)
            if (r.type == type) targets.push_back(r);
    }
    bool handled = false;
    for (const EventRegistration& r : targets) handled = r.handler(r.context, datum) || handled;
    return handled;
}

CPattern* HOSTCALL StandInHost::GetPattern(int index) {
    Record(19, {index});
    return nullptr;
}

void HOSTCALL StandInHost::RegisterExtension(CMachineInterfaceEx* ex) {
    Record(29, {reinterpret_cast<intptr_t>(ex)});
    extension = ex;
}

CMachine* HOSTCALL StandInHost::GetThisMachine() {
    Record(34, {});
    return self ? self->handle() : nullptr;
}

void HOSTCALL StandInHost::QueueControlChange(CMachine* m, int group, int track, int param, int value) {
    Record(35, {reinterpret_cast<intptr_t>(m), group, track, param, value});
    std::lock_guard<std::recursive_mutex> lock(song.mutex);
    // The change waits in the song's queue until TickMachines stores it; SetParameterNow is the
    // immediate way.
    if (StandInMachine* target = Present(m))
        song.queued.push_back({target, group, track, param, value});
    else
        song.Log("ignored queued change for an unknown machine");
}

void HOSTCALL StandInHost::SetOutputChannels(CMachine* m, int channels) {
    Record(39, {reinterpret_cast<intptr_t>(m), channels});
    outputChannels = channels;
}

void HOSTCALL StandInHost::SetMachineEventHandler(CMachine* m, int type, MachineEventHandler h, void* context) {
    Record(40,
           {reinterpret_cast<intptr_t>(m), type, reinterpret_cast<intptr_t>(h), reinterpret_cast<intptr_t>(context)});
    std::lock_guard<std::recursive_mutex> lock(song.mutex);
    // Registering the same handler again has no effect, so it is not called twice per event. A
    // different context counts as a separate registration.
    for (const EventRegistration& r : eventHandlers)
        if (r.machine == m && r.type == type && r.handler == h && r.context == context) return;
    eventHandlers.push_back({m, type, h, context});
}

void HOSTCALL StandInHost::GetMachineNames(CMachineDataOutput* out) {
    Record(43, {reinterpret_cast<intptr_t>(out)});
    if (!out) return;
    std::vector<std::string> names;
    {
        std::lock_guard<std::recursive_mutex> lock(song.mutex);
        for (const StandInMachine& m : song.machines) names.push_back(m.name);
    }
    // The extra byte is the terminating zero, which lets the reader tell the names apart: "Synth"
    // goes out as 6 bytes. The names were copied above so that Write runs without the song's lock.
    for (std::string& name : names) out->Write(&name[0], static_cast<int>(name.size()) + 1);
}

CMachine* HOSTCALL StandInHost::GetMachine(const char* name) {
    Record(44, {reinterpret_cast<intptr_t>(name)});
    if (!name) return nullptr;
    StandInMachine* m = song.Find(name);
    return m ? m->handle() : nullptr;
}

const CMachineInfo* HOSTCALL StandInHost::GetMachineInfo(CMachine* m) {
    Record(45, {reinterpret_cast<intptr_t>(m)});
    // Answers for removed machines as well, unlike the calls that go through Present.
    return m && song.Knows(m) ? StandInMachine::From(m)->Info() : nullptr;
}

const char* HOSTCALL StandInHost::GetMachineName(CMachine* m) {
    Record(46, {reinterpret_cast<intptr_t>(m)});
    // The text belongs to the machine's entry and is not a copy. An unknown machine gives an empty
    // string, not null.
    return m && song.Knows(m) ? StandInMachine::From(m)->name.c_str() : "";
}

int HOSTCALL StandInHost::GetSongPosition() {
    Record(49, {});
    std::lock_guard<std::recursive_mutex> lock(song.mutex);
    return song.songPosition;
}

void HOSTCALL StandInHost::SetSongPosition(int pos) {
    Record(50, {pos});
    {
        std::lock_guard<std::recursive_mutex> lock(song.mutex);
        song.songPosition = pos;
    }
    song.Log("position " + std::to_string(pos));
}

int HOSTCALL StandInHost::GetLoopStart() {
    Record(55, {});
    return song.loopStart;
}

int HOSTCALL StandInHost::GetLoopEnd() {
    Record(56, {});
    return song.loopEnd;
}

int HOSTCALL StandInHost::GetSongEnd() {
    Record(57, {});
    return song.songEnd;
}

void HOSTCALL StandInHost::Play() {
    Record(58, {});
    song.playing = true;
    song.Log("play");
}

void HOSTCALL StandInHost::Stop() {
    Record(59, {});
    song.playing = false;
    song.Log("stop");
}

int HOSTCALL StandInHost::GetMachineTrackCount(CMachine* m) {
    Record(72, {reinterpret_cast<intptr_t>(m)});
    std::lock_guard<std::recursive_mutex> lock(song.mutex);
    StandInMachine* target = Present(m);
    return target ? target->trackCount : 0;
}

int HOSTCALL StandInHost::ReadParameterValue(CMachine* m, int group, int track, int param) {
    Record(80, {reinterpret_cast<intptr_t>(m), group, track, param});
    // Held across both steps so that the machine cannot leave the song between the check and the
    // read.
    std::lock_guard<std::recursive_mutex> lock(song.mutex);
    StandInMachine* target = Present(m);
    return target ? song.ReadValue(target, group, track, param) : -1;
}

void HOSTCALL StandInHost::SetParameterNow(CMachine* m, int group, int track, int param, int value) {
    Record(86, {reinterpret_cast<intptr_t>(m), group, track, param, value});
    // Present and StoreValue lock the song themselves; a removed machine keeps its entry.
    // A change from a block inside the tick says where it landed.
    const int at = song.master.PosInTick;
    // A change from a block at sample 256 gets " (block at 256)". The first block starts at 0 and
    // gets no suffix, just like a change made outside the tick.
    const std::string block = at ? " (block at " + std::to_string(at) + ")" : "";
    if (StandInMachine* target = Present(m))
        song.StoreValue(target, group, track, param, value, block.c_str());
    else
        song.Log("ignored change for an unknown machine");
}

// Only recorded: SetParameterNow has already stored its values, and queued changes go on waiting
// for TickMachines.
void HOSTCALL StandInHost::FlushControlChanges(CMachine* m) { Record(87, {reinterpret_cast<intptr_t>(m)}); }

void HOSTCALL StandInHost::SetAttribute(CMachine* m, int attribute, int value) {
    Record(89, {reinterpret_cast<intptr_t>(m), attribute, value});
    std::lock_guard<std::recursive_mutex> lock(song.mutex);
    // Track 0 is a filler here; StoreValue neither uses nor logs the track of an attribute.
    if (StandInMachine* target = Present(m))
        song.StoreValue(target, P_ATTRIBUTE, 0, attribute, value, "");
    else
        song.Log("ignored attribute for an unknown machine");
}

void HOSTCALL StandInHost::NotifyAttributesChanged(CMachine* m) { Record(90, {reinterpret_cast<intptr_t>(m)}); }

void HOSTCALL StandInHost::GetMachinePosition(CMachine* m, float& x, float& y) {
    Record(91, {reinterpret_cast<intptr_t>(m)});
    std::lock_guard<std::recursive_mutex> lock(song.mutex);
    StandInMachine* target = m && song.Knows(m) ? StandInMachine::From(m) : nullptr;
    // Both outputs are set in every case, to 0 for an unknown machine, so the caller never reads
    // them uninitialized.
    x = target ? target->x : 0;
    y = target ? target->y : 0;
}

void HOSTCALL StandInHost::SetMachinePosition(CMachine* m, float x, float y) {
    // The record drops the fraction, so 0.75 is noted as 0, while the song keeps the full value.
    Record(92, {reinterpret_cast<intptr_t>(m), static_cast<intptr_t>(x), static_cast<intptr_t>(y)});
    std::lock_guard<std::recursive_mutex> lock(song.mutex);
    // A removed machine can be moved too, and is found at its new place when it is restored.
    if (m && song.Knows(m)) {
        StandInMachine::From(m)->x = x;
        StandInMachine::From(m)->y = y;
    }
}

}  // namespace hostsim
