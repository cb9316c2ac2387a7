// MIDI for the song's machines, as a host delivers it: events from the
// command line, from the MIDI input devices Wine offers and from the MIDI
// panel wait here until the audio thread hands them to the machines before
// a tick.
#pragma once

#include <windows.h>

#include <mmsystem.h>

#include <mutex>
#include <string>
#include <vector>

namespace hostsim {

struct MidiEvent {
    enum Kind { kNote, kControlChange };
    Kind kind = kNote;
    int channel = 0;  // 0..15
    int number = 0;   // the note, or the controller
    int value = 0;    // the velocity (0: note off), or the controller's value
    int tick = 0;     // the tick it comes before (from 1); 0: the next one
};

// "cc CH NUM VAL @TICK" or "note CH NOTE VEL @TICK"; false with `error` set
// for anything else or a number out of range.
bool ParseMidiEvent(const std::string& text, MidiEvent& event, std::string& error);

// "cc 0 7 64" or "note 0 60 100", as the log shows it.
std::string DescribeMidiEvent(const MidiEvent& event);

class MidiQueue {
public:
    // [any thread] An event for its own tick, or for the next one when it has none.
    void Push(const MidiEvent& event);
    // [audio thread] Takes the events due before tick `tick`, in the order they came.
    std::vector<MidiEvent> TakeDue(int tick);

private:
    std::mutex mutex_;
    std::vector<MidiEvent> waiting_;
};

// Every MIDI input device that Wine offers, opened and started while the
// object lives; their notes and control changes go to `queue`.
class MidiDevices {
public:
    explicit MidiDevices(MidiQueue& queue);
    ~MidiDevices();
    MidiDevices(const MidiDevices&) = delete;
    MidiDevices& operator=(const MidiDevices&) = delete;

    // The names of the devices that opened.
    const std::vector<std::string>& names() const { return names_; }

private:
    // [the device driver's thread] One short message of a device.
    static void CALLBACK OnInput(HMIDIIN device, UINT message, DWORD_PTR self, DWORD_PTR data, DWORD_PTR time);

    MidiQueue& queue_;
    std::vector<HMIDIIN> devices_;
    std::vector<std::string> names_;
};

}  // namespace hostsim
