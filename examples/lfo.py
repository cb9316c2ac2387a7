# A tempo-synced LFO on a parameter found by name: one cycle every RATE beats,
# as a sine, a triangle or a square, over the parameter's whole range scaled
# by DEPTH. Change it while the song plays from the console:
#   /rate 2      /shape triangle      /depth 0.5
# The settings and the place in the cycle travel in the song.
import buzz
import math

MACHINE, PARAMETER = "Synth", "Cutoff"
CONTROLLER = 0
settings = {"rate": 4.0, "shape": "sine", "depth": 1.0}
phase = 0.0      # place in the cycle, 0 to 1
low, high = 0, 127


def bind():
    """Binds the controller to MACHINE's global parameter named PARAMETER."""
    global low, high
    machine = buzz.GetMachine(MACHINE)
    if machine is None:
        print("lfo: no machine named", MACHINE)
        return
    info = buzz.UnpackMachineInfo(buzz.GetMachineInfo(machine))
    for index, parameter in enumerate(info[7][:info[5]]):
        if parameter[1] == PARAMETER:
            low, high = parameter[3], parameter[4]
            if buzz.GetPeerCtrlTarget(CONTROLLER) is None:
                buzz.SetPeerCtrlTarget(CONTROLLER, machine, buzz.P_GLOBAL, index)
                buzz.SetPeerCtrlName(CONTROLLER, "LFO " + PARAMETER)
            return
    print("lfo:", MACHINE, "has no global parameter", PARAMETER)


def shape(x):
    if settings["shape"] == "triangle":
        return 1 - abs(2 * x - 1) * 2
    if settings["shape"] == "square":
        return 1.0 if x < 0.5 else -1.0
    return math.sin(2 * math.pi * x)


def on_tick():
    global phase
    ticks_per_beat = buzz.GetMasterInfo()[1]
    middle, swing = (low + high) / 2, (high - low) / 2 * settings["depth"]
    buzz.SendPeerCtrlChange(CONTROLLER, -1, int(round(middle + swing * shape(phase))))
    phase = (phase + 1.0 / (settings["rate"] * ticks_per_beat)) % 1.0


LIMITS = {"rate": "a number of beats above 0", "depth": "a number above 0, up to 1"}


def on_command(line):
    words = line[1:].split()
    if len(words) == 2 and words[0] in LIMITS:
        try:
            value = float(words[1])
        except ValueError:
            value = None
        if value is None or not (math.isfinite(value) and value > 0 and (words[0] == "rate" or value <= 1)):
            print("lfo: %s is %s, not %s; it stays %g" % (words[0], LIMITS[words[0]], words[1], settings[words[0]]))
            return
        settings[words[0]] = value
    elif len(words) == 2 and words[0] == "shape" and words[1] in ("sine", "triangle", "square"):
        settings["shape"] = words[1]
    else:
        print("lfo: /rate BEATS, /shape sine|triangle|square or /depth 0..1")
        return
    print("lfo:", settings)


def on_save():
    return {"settings": settings, "phase": phase}


def on_load(state):
    global phase
    settings.update(state["settings"])
    phase = state["phase"]
    print("lfo resumes:", settings, "at phase %.2f" % phase)


bind()
buzz.SetEventTarget("OnTick", on_tick)
buzz.SetEventTarget("OnCommand", on_command)
buzz.SetEventTarget("OnSave", on_save)
buzz.SetEventTarget("OnLoad", on_load)
