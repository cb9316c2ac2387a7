/*
 * Turns command line text and messages from MIDI input devices into MidiEvents and keeps them in a
 * queue until their tick comes. Device callbacks push from the driver's thread while TakeDue
 * removes from another, so both hold the queue's mutex. The queue has to outlive the MidiDevices
 * object, which keeps a reference to it.
 */
#include "hostsim/MidiInput.h"

#include <cstdlib>
#include <sstream>

namespace hostsim {

namespace {

// The whole word must be a number: "64" passes, "64x" stops at the x and fails. An empty word
// needs its own test, as strtol would give 0 for it. Values too big for a long are clamped by
// strtol and still exceed `high`. `out` changes only on success.
bool Whole(const std::string& word, long low, long high, int& out) {
    char* end = nullptr;
    const long value = std::strtol(word.c_str(), &end, 10);
    if (word.empty() || *end || value < low || value > high) return false;
    out = static_cast<int>(value);
    return true;
}

}  // namespace

bool ParseMidiEvent(const std::string& text, MidiEvent& event, std::string& error) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    // Filled in before the checks so that both failure paths share it; it is set on success too,
    // so only the return value counts.
    error =
        "midi 'cc CHANNEL CONTROLLER VALUE @TICK' or 'note CHANNEL NOTE VELOCITY @TICK' "
        "(channel 0..15, the others 0..127, tick from 1), not '" +
        text + "'";
    if (words.size() != 5 || (words[0] != "cc" && words[0] != "note") || words[4].size() < 2 || words[4][0] != '@')
        return false;
    event.kind = words[0] == "cc" ? MidiEvent::kControlChange : MidiEvent::kNote;
    // "cc 0 7 64 @12" gives channel 0, number 7, value 64, tick 12. The checks stop at the first
    // bad word, so the fields before it have already been written when this returns false.
    return Whole(words[1], 0, 15, event.channel) && Whole(words[2], 0, 127, event.number) &&
           Whole(words[3], 0, 127, event.value) && Whole(words[4].substr(1), 1, 1L << 30, event.tick);
}

std::string DescribeMidiEvent(const MidiEvent& event) {
    return std::string(event.kind == MidiEvent::kNote ? "note " : "cc ") + std::to_string(event.channel) + " " +
           std::to_string(event.number) + " " + std::to_string(event.value);
}

void MidiQueue::Push(const MidiEvent& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back(event);
}

// Moves the events that stay to the front in one pass, which keeps both groups in order. With
// ticks 3, 9, 4 waiting and `tick` 5, it returns 3 and 4 and keeps 9. Events with tick 0 are due
// at the next call.
std::vector<MidiEvent> MidiQueue::TakeDue(int tick) {
    std::vector<MidiEvent> due;
    std::lock_guard<std::mutex> lock(mutex_);
    auto keep = waiting_.begin();
    for (MidiEvent& e : waiting_) {
        if (e.tick <= tick)
            due.push_back(e);
        else
            *keep++ = e;
    }
    waiting_.erase(keep, waiting_.end());
    return due;
}

MidiDevices::MidiDevices(MidiQueue& queue) : queue_(queue) {
    const UINT count = midiInGetNumDevs();
    for (UINT id = 0; id < count; ++id) {
        MIDIINCAPSA caps{};
        HMIDIIN device = nullptr;
        if (midiInGetDevCapsA(id, &caps, sizeof caps) != MMSYSERR_NOERROR ||
            midiInOpen(&device, id, reinterpret_cast<DWORD_PTR>(&MidiDevices::OnInput),
                       reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION) != MMSYSERR_NOERROR)
            continue;
        // Input may arrive as soon as the device starts, before it is in devices_; OnInput uses
        // only queue_, which is already set.
        if (midiInStart(device) != MMSYSERR_NOERROR) {
            midiInClose(device);
            continue;
        }
        // Both lists grow together, so a name and its device share an index.
        devices_.push_back(device);
        names_.push_back(caps.szPname);
    }
}

MidiDevices::~MidiDevices() {
    for (HMIDIIN device : devices_) {
        midiInStop(device);
        midiInReset(device);
        // Closing comes last, after stop and reset, because the driver holds `this` until then.
        midiInClose(device);
    }
}

void CALLBACK MidiDevices::OnInput(HMIDIIN, UINT message, DWORD_PTR self, DWORD_PTR data, DWORD_PTR) {
    if (message != MIM_DATA) return;
    // The bytes are packed from the low end: 0x643C90 is status 0x90 on channel 0, first byte 0x3C
    // = 60, second 0x64 = 100. The tick stays 0, so the event goes out with the next one.
    const int status = static_cast<int>(data & 0xF0), channel = static_cast<int>(data & 0x0F);
    const int first = static_cast<int>((data >> 8) & 0x7F), second = static_cast<int>((data >> 16) & 0x7F);
    MidiEvent event;
    event.channel = channel;
    event.number = first;
    switch (status) {
    case 0x90: event.value = second; break;  // note on; velocity 0 is a note off
    case 0x80: event.value = 0; break;       // note off
    case 0xB0:
        event.kind = MidiEvent::kControlChange;
        event.value = second;
        break;
    // Other channel messages and system messages are dropped.
    default: return;
    }
    reinterpret_cast<MidiDevices*>(self)->queue_.Push(event);
}

}  // namespace hostsim
