// The generic machine layer: turns a machine class's parameter declarations
// into the host's description record and value blocks, reports changed track
// values each tick, and mixes inputs. T supplies DescribeMachine() and the two
// dispatches DispatchParameter(track, param, value) and
// DispatchDescribeValue(param, value, buffer, size) -> bool.
#pragma once

#include "host/HostEdge.h"
#include "host/MachineInterface.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace Buzz {

// The host reads the leading fields as its CMachineParameter.
struct ParameterInfo : CMachineParameter {
    int offset = 0;  // byte offset of the value inside its value block
};

constexpr int kMixFrames = 256;

template <class T>
class Machine : public CMachineInterface, public CMachineInterfaceEx {
public:
    // Process-wide description, built once by BuildInfo.
    static inline CMachineInfo info{};
    static inline std::vector<ParameterInfo*> parameters;
    static inline int globalSize = 0;
    static inline int trackSize = 0;
    static inline char describeBuffer[256];
    // The whole track block, every parameter of every track at its no-value marker.
    static inline std::vector<uint8_t> noValueBlock;

    static void BuildInfo();
    static void FreeInfo();
    static void AddFloatParameter(const char* name, const char* description, float def, int flags);
    static void AddTrackParameter(int type, const char* name, const char* description, int min, int max, int noValue,
                                  int flags, int def);
    static int ValueSize(int type) { return type <= pt_byte && type >= 0 ? 1 : type == pt_word ? 2 : 0; }

    Machine();
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // [host, any thread] Slot 0: runs T's destructor, frees on bit 0.
    void* HOSTCALL DeletingDestructor(unsigned flags) override;
    // [audio thread] The tick scan: one dispatch per track value that is not NoValue.
    void HOSTCALL Tick() override;
    // [UI thread] Stores the number of tracks the scan covers.
    void HOSTCALL SetNumTracks(int n) override { numTracks_ = n; }
    // [UI thread] Text for a track parameter's value, or null for the host's own.
    const char* HOSTCALL DescribeValue(int param, int value) override;
    // [audio thread] Writes the mix buffer out and resets the mix.
    bool HOSTCALL WorkMonoToStereo(float* in, float* out, int count, int mode) override;

    // [audio thread] Input mixing: entries are keyed by the host's name pointer.
    void HOSTCALL AddInput(const char* name, bool stereo) override;
    void HOSTCALL DeleteInput(const char* name) override;
    void HOSTCALL RenameInput(const char* oldName, const char* newName) override;
    void HOSTCALL Input(float* samples, int count, float amp) override;
    void HOSTCALL SetInputChannels(const char* name, bool stereo) override;

    int NumTracks() const { return numTracks_; }
    CMachine* ThisMachine() const { return thisMachine_; }
    // Raw values of track parameter `param` (0-based among track parameters).
    int TrackByte(int track, int param) const { return trackBlock_[TrackOffset(track, param)]; }
    int TrackWord(int track, int param) const {
        const uint8_t* p = &trackBlock_[TrackOffset(track, param)];
        return p[0] | (p[1] << 8);
    }
    int TrackValue(int track, int param) const {
        const ParameterInfo* p = parameters[info.numGlobalParameters + param];
        return ValueAt(&trackBlock_[track * trackSize + p->offset], p->Type);
    }
    // A value in a block: a little-endian word for pt_word, else one byte.
    static int ValueAt(const uint8_t* at, int type) { return type == pt_word ? at[0] | at[1] << 8 : at[0]; }
    // Equality of two byte ranges, inline and 16 bytes at a time: the tick
    // makes such tests on short blocks every time, where a call of memcmp
    // costs more than the comparison.
    static bool SameBytes(const void* a, const void* b, size_t n) {
        const auto* x = static_cast<const uint8_t*>(a);
        const auto* y = static_cast<const uint8_t*>(b);
        size_t i = 0;
        for (; i + 16 <= n; i += 16) {
            const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i));
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(u, v)) != 0xFFFF) return false;
        }
        unsigned differ = 0;
        for (; i < n; ++i) differ |= x[i] ^ y[i];
        return differ == 0;
    }

protected:
    // Called during Init: fixes the channel counts and empties the mix.
    void ResetChannels() {
        inputChannels_ = outputChannels_ = 2;
        ResetMix();
    }
    void ResetMix() {
        cursor_ = 0;
        mixedCount_ = 0;
    }

    CMachine* thisMachine_ = nullptr;
    int inputChannels_ = 0;
    int outputChannels_ = 0;

private:
    struct InputEntry {
        const char* name;  // the host's pointer, compared by address
        bool stereo;
    };

    void DispatchTrackValues(int tracks);
    static int TrackOffset(int track, int param) {
        return track * trackSize + parameters[info.numGlobalParameters + param]->offset;
    }
    auto FindInput(const char* name) {
        return std::find_if(inputs_.begin(), inputs_.end(), [name](const InputEntry& e) { return e.name == name; });
    }
    static int LayOut(ParameterInfo* const* first, int count) {
        int size = 0;
        for (int i = 0; i < count; ++i) {
            first[i]->offset = size;
            size += ValueSize(first[i]->Type);
        }
        return size;
    }

    int numTracks_;
    std::unique_ptr<uint8_t[]> globalBlock_;
    std::unique_ptr<uint8_t[]> trackBlock_;
    double mix_[kMixFrames][2] = {};
    int mixedCount_ = 0;
    std::vector<InputEntry> inputs_;
    size_t cursor_ = 0;
};

template <class T>
void Machine<T>::AddFloatParameter(const char* name, const char* description, float def, int flags) {
    auto* p = new ParameterInfo{};
    p->Type = pt_word;
    p->Name = name;
    p->Description = description;
    p->MinValue = 0;
    p->MaxValue = 32768;
    p->NoValue = 65535;
    p->Flags = flags;
    p->DefValue = static_cast<int>(def * 32768.0);
    parameters.push_back(p);
    ++info.numGlobalParameters;
}

template <class T>
void Machine<T>::AddTrackParameter(int type, const char* name, const char* description, int min, int max, int noValue,
                                   int flags, int def) {
    auto* p = new ParameterInfo{};
    p->Type = type;
    p->Name = name;
    p->Description = description;
    p->MinValue = min;
    p->MaxValue = max;
    p->NoValue = noValue;
    p->Flags = flags;
    p->DefValue = def;
    parameters.push_back(p);
    ++info.numTrackParameters;
}

template <class T>
void Machine<T>::BuildInfo() {
    FreeInfo();
    info = CMachineInfo{};
    T::DescribeMachine();
    info.Version = MI_VERSION;
    info.Parameters = const_cast<const CMachineParameter**>(reinterpret_cast<CMachineParameter**>(parameters.data()));
    if (info.numTrackParameters > 0 && info.minTracks == 0) {
        info.minTracks = 1;
        info.maxTracks = 256;
    }
    if (!info.Name) {
        info.Name = "A Stupid Machine";
        info.ShortName = "Stoopid";
    }
    if (!info.Author) info.Author = "Anonymous";
    globalSize = LayOut(parameters.data(), info.numGlobalParameters);
    trackSize = LayOut(parameters.data() + info.numGlobalParameters, info.numTrackParameters);
    std::vector<uint8_t> row(static_cast<size_t>(trackSize), 0);
    for (int j = 0; j < info.numTrackParameters; ++j) {
        const ParameterInfo* p = parameters[info.numGlobalParameters + j];
        const int size = ValueSize(p->Type);
        if (size >= 1) row[p->offset] = static_cast<uint8_t>(p->NoValue);
        if (size == 2) row[p->offset + 1] = static_cast<uint8_t>(p->NoValue >> 8);
    }
    noValueBlock.clear();
    for (int t = 0; t < std::max(info.maxTracks, 1); ++t)
        noValueBlock.insert(noValueBlock.end(), row.begin(), row.end());
}

template <class T>
void Machine<T>::FreeInfo() {
    for (ParameterInfo* p : parameters) delete p;
    parameters.clear();
    info.Parameters = nullptr;
}

template <class T>
Machine<T>::Machine()
    : numTracks_(info.minTracks),
      globalBlock_(new uint8_t[std::max(globalSize, 1)]()),
      trackBlock_(new uint8_t[std::max(trackSize * std::max(info.maxTracks, 1), 1)]()) {
    GlobalVals = globalBlock_.get();
    TrackVals = trackBlock_.get();
    AttrVals = nullptr;
}

template <class T>
Machine<T>::~Machine() = default;

template <class T>
void* HOSTCALL Machine<T>::DeletingDestructor(unsigned flags) {
    T* self = static_cast<T*>(this);
    Tamsic::AtHostEdge("DeletingDestructor", [&] { self->~T(); });
    if (flags & 1) ::operator delete(self);
    return self;
}

template <class T>
void HOSTCALL Machine<T>::Tick() {
    static_cast<T*>(this)->TickHook();
    // A tick without values is told by one comparison of the block.
    const int tracks = std::clamp(numTracks_, 0, info.maxTracks);
    if (!SameBytes(trackBlock_.get(), noValueBlock.data(), static_cast<size_t>(tracks) * trackSize))
        DispatchTrackValues(tracks);
}

template <class T>
void Machine<T>::DispatchTrackValues(int tracks) {
    // The description is fixed once the DLL is loaded, so its lookups are
    // made once per tick; a track without values is told by one comparison
    // of its row.
    const uint8_t* row = trackBlock_.get();
    const uint8_t* idle = noValueBlock.data();
    const int count = info.numTrackParameters;
    const ParameterInfo* const* described = parameters.data() + info.numGlobalParameters;
    for (int t = 0; t < tracks; ++t, row += trackSize) {
        if (SameBytes(row, idle, trackSize)) continue;
        for (int j = 0; j < count; ++j) {
            const ParameterInfo* p = described[j];
            const int value = ValueAt(row + p->offset, p->Type);
            if (value != p->NoValue) static_cast<T*>(this)->DispatchParameter(t, j, value);
        }
    }
}

template <class T>
const char* HOSTCALL Machine<T>::DescribeValue(int param, int value) {
    describeBuffer[0] = 0;
    if (param < info.numGlobalParameters) return nullptr;
    return Tamsic::AtHostEdge<const char*>("DescribeValue", nullptr, [&]() -> const char* {
        const bool described = static_cast<T*>(this)->DispatchDescribeValue(param - info.numGlobalParameters, value,
                                                                            describeBuffer, sizeof describeBuffer);
        return described ? describeBuffer : nullptr;
    });
}

template <class T>
bool HOSTCALL Machine<T>::WorkMonoToStereo(float* in, float* out, int count, int mode) {
    if ((mode & WM_READ) && mixedCount_ > 0 && out) {
        const int frames = std::clamp(count, 0, kMixFrames);
        for (int k = 0; k < frames; ++k) {
            out[2 * k] = static_cast<float>(mix_[k][0]);
            out[2 * k + 1] = static_cast<float>(mix_[k][1]);
        }
    }
    ResetMix();
    return false;
}

template <class T>
void HOSTCALL Machine<T>::AddInput(const char* name, bool stereo) {
    Tamsic::AtHostEdge("AddInput", [&] {
        if (name) inputs_.push_back({name, stereo});
    });
}

template <class T>
void HOSTCALL Machine<T>::DeleteInput(const char* name) {
    auto it = FindInput(name);
    if (it != inputs_.end()) inputs_.erase(it);
}

template <class T>
void HOSTCALL Machine<T>::RenameInput(const char* oldName, const char* newName) {
    auto it = FindInput(oldName);
    if (it != inputs_.end()) it->name = newName;
}

template <class T>
void HOSTCALL Machine<T>::SetInputChannels(const char* name, bool stereo) {
    auto it = FindInput(name);
    if (it != inputs_.end()) it->stereo = stereo;
}

template <class T>
void HOSTCALL Machine<T>::Input(float* samples, int count, float amp) {
    // Counts outside 1..256 mix only what fits the buffer; none mixes nothing.
    const int frames = std::clamp(count, 0, kMixFrames);
    if (samples && frames > 0) {
        const bool stereo = cursor_ < inputs_.size() && inputs_[cursor_].stereo;
        for (int k = 0; k < frames; ++k) {
            const double left = (stereo ? samples[2 * k] : samples[k]) * amp;
            const double right = (stereo ? samples[2 * k + 1] : samples[k]) * amp;
            if (mixedCount_ == 0) {
                mix_[k][0] = left;
                mix_[k][1] = right;
            } else {
                mix_[k][0] += left;
                mix_[k][1] += right;
            }
        }
        ++mixedCount_;
    }
    ++cursor_;
}

}  // namespace Buzz
