// The MIDI panel of the --gui host when Wine offers no MIDI input device: a
// control-change slider with its controller number, and an octave of note
// keys from C4 (note 60), on channel 0. Moving the slider sends a control
// change; a key sends a note when pressed and its note off when released.
// Everything goes to the MIDI queue, which the audio thread empties before
// the next tick.
#pragma once

#include "hostsim/MidiInput.h"

#include <windows.h>

namespace hostsim {

class MidiPanel {
public:
    // A child of `parent`, on the calling thread.
    MidiPanel(HWND parent, MidiQueue& queue);
    ~MidiPanel();
    MidiPanel(const MidiPanel&) = delete;
    MidiPanel& operator=(const MidiPanel&) = delete;

    HWND hwnd() const { return hwnd_; }
    static constexpr int kWidth = 460, kHeight = 92;

private:
    static LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK KeyProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    void OnPaint();
    void OnSlider();
    void OnKey(HWND key, bool down);
    static void PaintKey(HWND key);
    void Send(MidiEvent::Kind kind, int number, int value);

    MidiQueue& queue_;
    HWND hwnd_ = nullptr;
    HWND number_ = nullptr;  // the controller number's edit, with an up-down beside it
    HWND slider_ = nullptr;
    HWND value_ = nullptr;
    int sent_ = -1;           // the value the slider last sent
    HWND pressed_ = nullptr;  // the key held down
};

}  // namespace hostsim
