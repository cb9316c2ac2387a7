// The host's machine interface: the records, streams and virtual tables that an
// MSVC-built host exchanges with a machine module. Every virtual here is called
// by (or calls into) MSVC code, so each carries HOSTCALL and the table layouts
// are fixed: a slot may be renamed but never moved.
#pragma once

#include <cstddef>
#include <cstdint>

// MSVC passes `this` in ECX and lets the callee pop the arguments.
#define HOSTCALL __attribute__((thiscall))

// A machine inside the host; only ever handled by pointer.
class CMachine;
// Incomplete types are enough here, because the tables pass CPattern, CMachineInterfaceEx and
// CEnvelopeInfo by pointer only. CMachineInterfaceEx is completed further down, after the callback
// slot that names it.
class CPattern;
class CMachineInterfaceEx;
struct CEnvelopeInfo;
struct CWaveInfo;
struct CWaveLevel;

// Unscoped, so a value goes into an int field such as CMachineInfo::Type without a cast.
enum MachineType { MT_MASTER = 0, MT_GENERATOR = 1, MT_EFFECT = 2 };

enum ParameterType { pt_note = 0, pt_switch = 1, pt_byte = 2, pt_word = 3 };

// One bit each, to be joined with |: MIF_MONO_TO_STEREO | MIF_DOES_INPUT_MIXING is 1 + 16 = 17.
// The result is an int, as CMachineInfo::Flags is.
enum MachineFlags : int {
    MIF_MONO_TO_STEREO = 1,
    MIF_PLAYS_WAVES = 2,
    MIF_USES_LIB_INTERFACE = 4,
    MIF_USES_INSTRUMENTS = 8,
    MIF_DOES_INPUT_MIXING = 16,
    MIF_NO_OUTPUT = 32,
    MIF_CONTROL_MACHINE = 64,
    MIF_INTERNAL_AUX = 128,
};

enum ParameterFlags : int { MPF_WAVE = 1, MPF_STATE = 2, MPF_TICK_ON_EDIT = 4 };

// Bit 0 is reading and bit 1 writing, so WM_READWRITE is 1 | 2 = 3. Test one direction with &,
// since == WM_READ misses the combined mode.
enum WorkModes : int { WM_NOIO = 0, WM_READ = 1, WM_WRITE = 2, WM_READWRITE = 3 };

// Parameter groups of the host's control-change calls; 65 addresses an attribute.
enum ParameterGroup : int { P_GLOBAL = 1, P_TRACK = 2, P_ATTRIBUTE = 65 };

// NOTE_NO and NOTE_OFF lie outside NOTE_MIN to NOTE_MAX, so neither can be mistaken for a note,
// and all four values fit in an unsigned byte.
constexpr int NOTE_NO = 0;
constexpr int NOTE_OFF = 255;
constexpr int NOTE_MIN = 1;
constexpr int NOTE_MAX = 156;
constexpr int MI_VERSION = 53;
constexpr int MAX_BUFFER_LENGTH = 256;

// Eight members of four bytes, without padding. Type and Flags are plain int rather than the
// enums, which pins their width whatever the enums become.
struct CMachineParameter {
    int Type;
    const char* Name;
    const char* Description;
    int MinValue;
    int MaxValue;
    int NoValue;
    int Flags;
    int DefValue;
};

// Not a prefix of CMachineParameter: with no Type or Description, MinValue sits at offset 4 here
// and at 12 there, so one record cannot be read as the other.
struct CMachineAttribute {
    const char* Name;
    int MinValue;
    int MaxValue;
    int DefValue;
};

// Fifteen members of four bytes. The strings and tables are only pointed to, so whoever fills the
// record must keep them alive as long as the host may read it.
struct CMachineInfo {
    int Type;
    int Version;
    int Flags;
    int minTracks;
    int maxTracks;
    int numGlobalParameters;
    int numTrackParameters;
    // An array of pointers, not of records: stepping to the next element advances 4 bytes, not the
    // 32 of a CMachineParameter.
    const CMachineParameter** Parameters;
    int numAttributes;
    const CMachineAttribute** Attributes;
    const char* Name;
    const char* ShortName;
    const char* Author;
    const char* Commands;
    void* pLI;
};

// Nine members of four bytes. TicksPerSec is the one float among the ints; it has their size, so a
// mix-up of types would not shift the later members but would misread its bits.
struct CMasterInfo {
    int BeatsPerMin;
    int TicksPerBeat;
    int SamplesPerSec;
    int SamplesPerTick;
    int PosInTick;
    float TicksPerSec;
    int GrooveSize;
    int PosInGroove;
    float* GrooveData;
};

class CMachineDataInput {
public:
    // Pure, so the table exists only in classes that implement it. The thiscall attribute must be
    // repeated on an override.
    virtual void HOSTCALL Read(void* buffer, int size) = 0;  // slot 0
protected:
    // Protected and not virtual: deleting through this base does not compile, and no destructor
    // entries are added to the table after slot 0.
    ~CMachineDataInput() = default;
};

class CMachineDataOutput {
public:
    // The buffer is not const, and an override has to take void* as well, or it declares another
    // function instead of filling slot 0.
    virtual void HOSTCALL Write(void* buffer, int size) = 0;  // slot 0
protected:
    ~CMachineDataOutput() = default;
};

// A machine-event handler: the host calls it thiscall with the registered
// context in ECX and one datum (for events 1 to 4 a machine); true = handled.
typedef bool(HOSTCALL* MachineEventHandler)(void* context, void* datum);

// The host's services, by slot. Slots the machine never calls keep their
// positions under placeholder names.
class CMICallbacks {
public:
// The slots keep their numbers in the layout: clang-format leaves them alone.
// clang-format off
#define VEXOR_RESERVED_SLOT(n) virtual void HOSTCALL Reserved##n() = 0;
    // Each use declares one pure virtual and so takes up one table position. The number is pasted
    // into the name because a class cannot declare the same member twice. To call such a slot,
    // replace its macro in place with the real signature: the callee pops the arguments, so a call
    // with a wrong parameter list would leave the stack pointer off.
    VEXOR_RESERVED_SLOT(0) VEXOR_RESERVED_SLOT(1) VEXOR_RESERVED_SLOT(2)
    VEXOR_RESERVED_SLOT(3) VEXOR_RESERVED_SLOT(4) VEXOR_RESERVED_SLOT(5)
    VEXOR_RESERVED_SLOT(6) VEXOR_RESERVED_SLOT(7) VEXOR_RESERVED_SLOT(8)
    VEXOR_RESERVED_SLOT(9) VEXOR_RESERVED_SLOT(10) VEXOR_RESERVED_SLOT(11)
    VEXOR_RESERVED_SLOT(12) VEXOR_RESERVED_SLOT(13) VEXOR_RESERVED_SLOT(14)
    VEXOR_RESERVED_SLOT(15) VEXOR_RESERVED_SLOT(16) VEXOR_RESERVED_SLOT(17)
    VEXOR_RESERVED_SLOT(18)
    virtual CPattern* HOSTCALL GetPattern(int index) = 0;  // 19
    VEXOR_RESERVED_SLOT(20) VEXOR_RESERVED_SLOT(21) VEXOR_RESERVED_SLOT(22)
    VEXOR_RESERVED_SLOT(23) VEXOR_RESERVED_SLOT(24) VEXOR_RESERVED_SLOT(25)
    VEXOR_RESERVED_SLOT(26) VEXOR_RESERVED_SLOT(27) VEXOR_RESERVED_SLOT(28)
    virtual void HOSTCALL RegisterExtension(CMachineInterfaceEx* ex) = 0;  // 29
    VEXOR_RESERVED_SLOT(30) VEXOR_RESERVED_SLOT(31) VEXOR_RESERVED_SLOT(32)
    VEXOR_RESERVED_SLOT(33)
    virtual CMachine* HOSTCALL GetThisMachine() = 0;  // 34
    // The parameter list is as binding as the position. Five arguments of four bytes make 20 bytes
    // on the stack, which the host's function removes on return. `group` takes a ParameterGroup
    // value.
    virtual void HOSTCALL QueueControlChange(CMachine* m, int group, int track, int param,
                                             int value) = 0;  // 35
    VEXOR_RESERVED_SLOT(36) VEXOR_RESERVED_SLOT(37) VEXOR_RESERVED_SLOT(38)
    virtual void HOSTCALL SetOutputChannels(CMachine* m, int channels) = 0;  // 39
    // `context` comes back as the handler's first argument, so it has to stay valid for as long as
    // the handler is registered.
    virtual void HOSTCALL SetMachineEventHandler(CMachine* m, int type, MachineEventHandler h,
                                                 void* context) = 0;  // 40
    VEXOR_RESERVED_SLOT(41) VEXOR_RESERVED_SLOT(42)
    virtual void HOSTCALL GetMachineNames(CMachineDataOutput* out) = 0;  // 43
    virtual CMachine* HOSTCALL GetMachine(const char* name) = 0;         // 44
    virtual const CMachineInfo* HOSTCALL GetMachineInfo(CMachine* m) = 0;  // 45
    virtual const char* HOSTCALL GetMachineName(CMachine* m) = 0;         // 46
    VEXOR_RESERVED_SLOT(47) VEXOR_RESERVED_SLOT(48)
    virtual int HOSTCALL GetSongPosition() = 0;          // 49
    virtual void HOSTCALL SetSongPosition(int pos) = 0;  // 50
    VEXOR_RESERVED_SLOT(51) VEXOR_RESERVED_SLOT(52) VEXOR_RESERVED_SLOT(53)
    VEXOR_RESERVED_SLOT(54)
    virtual int HOSTCALL GetLoopStart() = 0;  // 55
    virtual int HOSTCALL GetLoopEnd() = 0;    // 56
    virtual int HOSTCALL GetSongEnd() = 0;    // 57
    virtual void HOSTCALL Play() = 0;         // 58
    virtual void HOSTCALL Stop() = 0;         // 59
    VEXOR_RESERVED_SLOT(60) VEXOR_RESERVED_SLOT(61) VEXOR_RESERVED_SLOT(62)
    VEXOR_RESERVED_SLOT(63) VEXOR_RESERVED_SLOT(64) VEXOR_RESERVED_SLOT(65)
    VEXOR_RESERVED_SLOT(66) VEXOR_RESERVED_SLOT(67) VEXOR_RESERVED_SLOT(68)
    VEXOR_RESERVED_SLOT(69) VEXOR_RESERVED_SLOT(70) VEXOR_RESERVED_SLOT(71)
    virtual int HOSTCALL GetMachineTrackCount(CMachine* m) = 0;  // 72
    VEXOR_RESERVED_SLOT(73) VEXOR_RESERVED_SLOT(74) VEXOR_RESERVED_SLOT(75)
    VEXOR_RESERVED_SLOT(76) VEXOR_RESERVED_SLOT(77) VEXOR_RESERVED_SLOT(78)
    VEXOR_RESERVED_SLOT(79)
    virtual int HOSTCALL ReadParameterValue(CMachine* m, int group, int track,
                                            int param) = 0;  // 80
    VEXOR_RESERVED_SLOT(81) VEXOR_RESERVED_SLOT(82) VEXOR_RESERVED_SLOT(83)
    VEXOR_RESERVED_SLOT(84) VEXOR_RESERVED_SLOT(85)
    virtual void HOSTCALL SetParameterNow(CMachine* m, int group, int track, int param,
                                          int value) = 0;                  // 86
    virtual void HOSTCALL FlushControlChanges(CMachine* m) = 0;           // 87
    VEXOR_RESERVED_SLOT(88)
    virtual void HOSTCALL SetAttribute(CMachine* m, int attribute, int value) = 0;  // 89
    virtual void HOSTCALL NotifyAttributesChanged(CMachine* m) = 0;                // 90
    // A reference travels as a pointer in both compilers' conventions, so x and y arrive as two
    // addresses that the host writes to. The setter below takes the floats themselves.
    virtual void HOSTCALL GetMachinePosition(CMachine* m, float& x, float& y) = 0;  // 91
    virtual void HOSTCALL SetMachinePosition(CMachine* m, float x, float y) = 0;    // 92
#undef VEXOR_RESERVED_SLOT
    // clang-format on
protected:
    // A machine only borrows this object. The protected destructor keeps it from deleting the
    // host's callbacks, and being non-virtual it adds no slots after 92.
    ~CMICallbacks() = default;
};

// The last slot number plus one: 92 + 1. Change it together with the table, since sizeof sees only
// the table pointer and stays 4 however many slots there are.
constexpr int kCallbackSlotCount = 93;

// What the host calls on a machine. Slot 0 is MSVC's scalar deleting
// destructor (bit 0 of flags: free the memory); there is no C++ virtual
// destructor, which g++ would lay out as two slots.
class CMachineInterface {
public:
    // Pure, so every concrete machine has to supply its own destruction. With flags 1 the object
    // is destroyed and its memory freed; with flags 0 it is destroyed only.
    virtual void* HOSTCALL DeletingDestructor(unsigned flags) = 0;                      // 0
    // From here on the slots have default bodies, so a machine overrides just the calls it handles
    // while the others still fill their positions.
    virtual void HOSTCALL Init(CMachineDataInput* data) {}                              // 1
    virtual void HOSTCALL Tick() {}                                                     // 2
    virtual bool HOSTCALL Work(float*, int, int) { return false; }                      // 3
    virtual bool HOSTCALL WorkMonoToStereo(float*, float*, int, int) { return false; }  // 4
    virtual void HOSTCALL Stop() {}                                                     // 5
    virtual void HOSTCALL Save(CMachineDataOutput*) {}                                  // 6
    virtual void HOSTCALL AttributesChanged() {}                                        // 7
    virtual void HOSTCALL Command(int) {}                                               // 8
    virtual void HOSTCALL SetNumTracks(int) {}                                          // 9
    virtual void HOSTCALL MuteTrack(int) {}                                             // 10
    // const belongs to the signature. A derived version without it would open a new slot after 19
    // and leave this default answering in slot 11; marking overrides with `override` makes that an
    // error.
    virtual bool HOSTCALL IsTrackMuted(int) const { return false; }                     // 11
    virtual void HOSTCALL MidiNote(int, int, int) {}                                    // 12
    virtual void HOSTCALL Event(unsigned) {}                                            // 13
    virtual const char* HOSTCALL DescribeValue(int, int) { return nullptr; }            // 14
    virtual const CEnvelopeInfo** HOSTCALL GetEnvelopeInfos() { return nullptr; }       // 15
    virtual bool HOSTCALL PlayWave(int, int, float) { return false; }                   // 16
    virtual void HOSTCALL StopWave() {}                                                 // 17
    virtual int HOSTCALL GetWaveEnvPlayPos(int) { return -1; }                          // 18
    virtual void HOSTCALL TickHook() {}                                                 // 19

    // These follow the table pointer at offsets 4, 8, 12, 16 and 20. Keep their order: swapping
    // two leaves the size at 24, so the size check below would not notice. All are null after
    // construction, so a derived constructor cannot use them yet.
    void* GlobalVals = nullptr;
    void* TrackVals = nullptr;
    int* AttrVals = nullptr;
    CMasterInfo* pMasterInfo = nullptr;
    CMICallbacks* pCB = nullptr;

protected:
    // Not virtual, for the reason given above the class; destruction through the table goes by
    // slot 0.
    ~CMachineInterface() = default;
};

// Slots 0 to 19. A new virtual goes after the last one, never between two.
constexpr int kMachineSlotCount = 20;

// The extension table a machine hands the host with RegisterExtension.
class CMachineInterfaceEx {
public:
    // This table has no destructor slot, so the host cannot free the object through it: ownership
    // stays with the side that registers it.
    virtual const char* HOSTCALL DescribeParam(int) { return nullptr; }  // 0
    virtual bool HOSTCALL SetInstrument(const char*) { return false; }   // 1
    virtual void HOSTCALL GetSubMenu(int, CMachineDataOutput*) {}        // 2
    virtual void HOSTCALL AddInput(const char*, bool) {}                 // 3
    virtual void HOSTCALL DeleteInput(const char*) {}                    // 4
    virtual void HOSTCALL RenameInput(const char*, const char*) {}       // 5
    virtual void HOSTCALL Input(float*, int, float) {}                   // 6
    virtual void HOSTCALL MidiControlChange(int, int, int) {}            // 7
    virtual void HOSTCALL SetInputChannels(const char*, bool) {}         // 8
    virtual bool HOSTCALL HandleInput(int, int, int) { return false; }   // 9

protected:
    // Non-virtual, which keeps HandleInput in slot 9 the last entry.
    ~CMachineInterfaceEx() = default;
};

constexpr int kExtensionSlotCount = 10;

// Layout as an MSVC-built host sees it (32-bit).
static_assert(sizeof(void*) == 4, "the host is a 32-bit process");
// Several slots and MachineEventHandler return bool, and MSVC's bool is one byte wide.
static_assert(sizeof(bool) == 1);
static_assert(sizeof(CMachineParameter) == 32);
// The offsets are checked besides the size because swapping two members of equal width, such as
// Name and MinValue, would still give 32 bytes.
static_assert(offsetof(CMachineParameter, Type) == 0);
static_assert(offsetof(CMachineParameter, Name) == 4);
static_assert(offsetof(CMachineParameter, Description) == 8);
static_assert(offsetof(CMachineParameter, MinValue) == 12);
static_assert(offsetof(CMachineParameter, MaxValue) == 16);
static_assert(offsetof(CMachineParameter, NoValue) == 20);
static_assert(offsetof(CMachineParameter, Flags) == 24);
static_assert(offsetof(CMachineParameter, DefValue) == 28);
static_assert(sizeof(CMachineAttribute) == 16);
static_assert(offsetof(CMachineAttribute, MinValue) == 4);
static_assert(offsetof(CMachineAttribute, MaxValue) == 8);
static_assert(offsetof(CMachineAttribute, DefValue) == 12);
static_assert(sizeof(CMachineInfo) == 60);
static_assert(offsetof(CMachineInfo, Type) == 0);
static_assert(offsetof(CMachineInfo, Version) == 4);
static_assert(offsetof(CMachineInfo, Flags) == 8);
static_assert(offsetof(CMachineInfo, minTracks) == 12);
static_assert(offsetof(CMachineInfo, maxTracks) == 16);
static_assert(offsetof(CMachineInfo, numGlobalParameters) == 20);
static_assert(offsetof(CMachineInfo, numTrackParameters) == 24);
static_assert(offsetof(CMachineInfo, Parameters) == 28);
static_assert(offsetof(CMachineInfo, numAttributes) == 32);
static_assert(offsetof(CMachineInfo, Attributes) == 36);
static_assert(offsetof(CMachineInfo, Name) == 40);
static_assert(offsetof(CMachineInfo, ShortName) == 44);
static_assert(offsetof(CMachineInfo, Author) == 48);
static_assert(offsetof(CMachineInfo, Commands) == 52);
static_assert(offsetof(CMachineInfo, pLI) == 56);
static_assert(sizeof(CMasterInfo) == 36);
static_assert(offsetof(CMasterInfo, BeatsPerMin) == 0);
static_assert(offsetof(CMasterInfo, TicksPerBeat) == 4);
static_assert(offsetof(CMasterInfo, SamplesPerSec) == 8);
static_assert(offsetof(CMasterInfo, SamplesPerTick) == 12);
static_assert(offsetof(CMasterInfo, PosInTick) == 16);
static_assert(offsetof(CMasterInfo, TicksPerSec) == 20);
static_assert(offsetof(CMasterInfo, GrooveSize) == 24);
static_assert(offsetof(CMasterInfo, PosInGroove) == 28);
static_assert(offsetof(CMasterInfo, GrooveData) == 32);
// The table pointer and five data pointers: 4 + 5 * 4.
static_assert(sizeof(CMachineInterface) == 24);
// These classes hold nothing but the table pointer. A data member added to one of them would fail
// here; state belongs in the derived class.
static_assert(sizeof(CMachineInterfaceEx) == 4);
static_assert(sizeof(CMICallbacks) == 4);
static_assert(sizeof(CMachineDataInput) == 4 && sizeof(CMachineDataOutput) == 4);
// A plain function pointer. A g++ pointer to member function takes 8 bytes in 32-bit code and
// could not be passed in its place.
static_assert(sizeof(MachineEventHandler) == 4);
