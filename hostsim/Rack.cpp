/*
 * Packs the data of several machines into one byte vector and back, and runs the instances of one
 * song together. Add pairs a song entry with an instance; Tick, on the audio thread, clears an
 * instance's ticking flag and posts to a message-only window, whose procedure calls RunRemovals on
 * the thread that made it. The flags and the names handed over are shared under mutex_, so an
 * instance has left the tick loop before its name reaches the UI thread. Its entry stays after
 * destruction, which keeps the indices of Instance stable.
 */
#include "hostsim/Rack.h"

#include "hostsim/Streams.h"

#include <algorithm>
#include <cstring>

namespace hostsim {

namespace {

constexpr char kPackedMagic[4] = {'V', 'X', 'S', 'G'};
constexpr UINT kRunRemovals = WM_APP + 1;
constexpr char kWindowClass[] = "HostsimRack";

// Needs `at` <= bytes.size(), or the unsigned subtraction wraps. A negative length is refused
// before the cast would turn it into a huge size.
bool ReadBlock(const std::vector<uint8_t>& bytes, size_t& at, std::vector<uint8_t>& out) {
    if (bytes.size() - at < 4) return false;
    const int32_t length = IntAt(bytes, at);
    at += 4;
    if (length < 0 || bytes.size() - at < static_cast<size_t>(length)) return false;
    out.assign(bytes.data() + at, bytes.data() + at + length);
    at += length;
    return true;
}

}  // namespace

std::vector<uint8_t> PackSongFile(const std::vector<MachineData>& machines) {
    // A lone machine's name is not stored; UnpackSongFile gives it InstanceName(0). An empty list
    // still gets a header, with count 0, which UnpackSongFile refuses.
    if (machines.size() == 1) return machines[0].data;
    std::vector<uint8_t> bytes(kPackedMagic, kPackedMagic + 4);
    AppendInt(bytes, static_cast<int32_t>(machines.size()));
    for (const MachineData& m : machines) {
        AppendInt(bytes, static_cast<int32_t>(m.name.size()));
        AppendBytes(bytes, m.name.data(), m.name.size());
        AppendInt(bytes, static_cast<int32_t>(m.data.size()));
        AppendBytes(bytes, m.data.data(), m.data.size());
    }
    return bytes;
}

bool UnpackSongFile(const std::vector<uint8_t>& bytes, std::vector<MachineData>& machines) {
    machines.clear();
    if (bytes.size() < 4 || std::memcmp(bytes.data(), kPackedMagic, 4) != 0) {
        machines.push_back({InstanceName(0), bytes});
        return true;
    }
    if (bytes.size() < 8) return false;
    const int32_t count = IntAt(bytes, 4);
    size_t at = 8;
    for (int32_t i = 0; i < count; ++i) {
        std::vector<uint8_t> name, data;
        if (!ReadBlock(bytes, at, name) || !ReadBlock(bytes, at, data) || name.empty()) return false;
        machines.push_back({std::string(name.begin(), name.end()), std::move(data)});
    }
    // Bytes left over after the last machine also make the file invalid. On false, `machines` may
    // already hold the ones read so far.
    return count > 0 && at == bytes.size();
}

std::string InstanceName(size_t index) { return index == 0 ? "Vexor" : "Vexor" + std::to_string(index + 1); }

Rack::Rack(MachineModule& module, Song& song) : module_(module), song_(song) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = &Rack::WindowProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = kWindowClass;
    RegisterClassA(&wc);
    window_ = CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    if (window_) SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

Rack::~Rack() {
    DestroyAll();
    if (window_) DestroyWindow(window_);
}

LRESULT CALLBACK Rack::WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kRunRemovals) {
        // Null for messages that arrive during creation, before the constructor has stored the
        // pointer.
        if (auto* rack = reinterpret_cast<Rack*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA))) rack->RunRemovals();
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

MachineInstance* Rack::Add(const std::string& name) {
    StandInMachine* self = song_.Find(name);
    if (!self) {
        const CMachineInfo* info = module_.getInfo();
        if (!info) return nullptr;
        self = song_.Insert(name, *info);
        self->description = info;
    }
    auto instance = std::make_unique<MachineInstance>(module_, song_, self);
    if (!instance->valid()) return nullptr;
    entries_.push_back({name, std::move(instance)});
    return entries_.back().instance.get();
}

void Rack::RemoveAt(const std::string& name, int tick) { removals_.push_back({name, tick}); }

void Rack::Tick(int tick, float* samples, int count) {
    std::vector<MachineInstance*> ticking;
    bool handOver = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Removal& r : removals_) {
            if (r.tick != tick) continue;
            for (Entry& e : entries_)
                if (e.name == r.name && e.ticking) {
                    // Clearing the flag before the list below is built keeps the instance out of
                    // this tick. The test of the flag above also makes a second request for the
                    // same name harmless.
                    e.ticking = false;
                    handedOver_.push_back(e.name);
                    handOver = true;
                }
        }
        for (Entry& e : entries_)
            if (e.ticking) ticking.push_back(e.instance.get());
    }
    if (handOver && window_) PostMessageA(window_, kRunRemovals, 0, 0);
    // MIDI goes in before the instances tick, so it counts for this tick. Events are logged even
    // when no instance is left to take them.
    for (const MidiEvent& e : midi_.TakeDue(tick)) {
        song_.Log("midi " + DescribeMidiEvent(e));
        for (MachineInstance* m : ticking) {
            if (e.kind == MidiEvent::kNote)
                m->MidiNote(e.channel, e.number, e.value);
            else
                m->MidiControlChange(e.number, e.channel, e.value);
        }
    }
    for (MachineInstance* m : ticking) m->Tick();
    // The tick's samples in blocks of at most `count`, as a host works them,
    // each with its place in the tick.
    CMasterInfo& master = song_.master;
    const int samplesPerTick = std::max(master.SamplesPerTick, 1);
    // `count` must be positive or the loop never ends. With 5250 samples per tick and blocks of
    // 256, 20 full blocks reach 5120 and the last has 130.
    for (int at = 0; at < samplesPerTick; at += count) {
        master.PosInTick = at;
        for (MachineInstance* m : ticking) m->Work(samples, std::min(count, samplesPerTick - at), WM_WRITE);
    }
    // SetParameterNow reads a nonzero position as "inside a block", so it must not linger after
    // the tick.
    master.PosInTick = 0;
}

void Rack::RunRemovals() {
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        names.swap(handedOver_);
    }
    for (const std::string& name : names) {
        // The song's event goes out while the instance still exists; only then is it destroyed.
        song_.RemoveMachine(name);
        for (Entry& e : entries_)
            if (e.name == name) e.instance->Destroy();
        song_.Log("destroyed " + name);
    }
}

std::vector<MachineData> Rack::Save() {
    std::vector<MachineData> saved;
    for (Entry& e : entries_) {
        if (!e.instance->valid()) continue;
        OutputStream out;
        e.instance->Save(&out);
        saved.push_back({e.name, std::move(out.bytes)});
    }
    return saved;
}

void Rack::DestroyAll() {
    for (Entry& e : entries_) e.instance->Destroy();
}

}  // namespace hostsim
