# Reports every value that reaches this machine's own track parameters
# (0 note, 1 byte, 2 word) and names the notes in the pattern editor.
import buzz

NAMES = ["C-", "C#", "D-", "D#", "E-", "F-", "F#", "G-", "G#", "A-", "A#", "B-"]
PARAMETERS = ["note", "byte", "word"]


def note_name(value):
    if value == buzz.NOTE_OFF:
        return "off"
    if value == buzz.NOTE_NO:
        return "---"
    # Notes are octave * 16 + semitone + 1.
    octave, semitone = divmod(value - 1, 16)
    return "%s%d" % (NAMES[semitone % 12], octave)


def on_parameter(track, parameter, value):
    shown = note_name(value) if parameter == 0 else str(value)
    print("track %d %s = %s" % (track, PARAMETERS[parameter], shown))


def on_describe_value(parameter, value):
    if parameter == 0:
        return note_name(value)
    return None


buzz.SetEventTarget("OnParameter", on_parameter)
buzz.SetEventTarget("OnDescribeValue", on_describe_value)
print("watching %d tracks" % buzz.GetTrackCount())
