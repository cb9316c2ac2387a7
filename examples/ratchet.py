# A ratchet with swing on the Synth's Cutoff, placed inside ticks: each tick
# the Cutoff is struck RATCHET times, evenly spaced within the tick and falling
# from high to low, and every second tick starts late by SWING of a tick.
# The strikes are scheduled in OnTick; the machine sends each from the audio
# block that holds its place (the stand-in host logs "(block at N)").
# Change it while the song plays from the console:
#   /ratchet 3      /swing 0.25
import buzz

CONTROLLER = 0
settings = {"ratchet": 4, "swing": 0.0}
high, low = 127, 32
ticks = 0


def bind():
    synth = buzz.GetMachine("Synth")
    if synth is None:
        print("ratchet: no machine named Synth")
    elif buzz.GetPeerCtrlTarget(CONTROLLER) is None:
        buzz.SetPeerCtrlTarget(CONTROLLER, synth, buzz.P_GLOBAL, 1)
        buzz.SetPeerCtrlName(CONTROLLER, "Ratchet Cutoff")


def strikes(samples_per_tick, late):
    """The sample offsets and values of one tick's strikes."""
    count = settings["ratchet"]
    start = int(samples_per_tick * late)
    for i in range(count):
        offset = start + (samples_per_tick - start) * i // count
        yield offset, high - (high - low) * i // max(count - 1, 1)


def on_tick():
    global ticks
    samples_per_tick = buzz.GetMasterInfo()[3]
    late = settings["swing"] if ticks % 2 else 0.0
    for offset, value in strikes(samples_per_tick, late):
        buzz.SchedulePeerCtrlChange(CONTROLLER, -1, value, 0, offset)
    ticks += 1


def on_command(line):
    words = line[1:].split()
    if len(words) == 2 and words[0] == "ratchet" and words[1].isdigit() and 1 <= int(words[1]) <= 16:
        settings["ratchet"] = int(words[1])
    elif len(words) == 2 and words[0] == "swing" and 0 <= float(words[1]) < 1:
        settings["swing"] = float(words[1])
    else:
        print("ratchet: /ratchet 1..16 or /swing 0..0.99")
        return
    print("ratchet:", settings)


bind()
buzz.SetEventTarget("OnTick", on_tick)
buzz.SetEventTarget("OnCommand", on_command)
