# Drives another machine: peer controller 0 sweeps the Synth's Cutoff up and
# down, one step per tick, and controller 1 sets its Volume once at the start.
# The bindings travel in the song; the sweep's place travels as script state.
import buzz

position = 0
step = 16

if buzz.GetPeerCtrlTarget(0) is None:
    synth = buzz.GetMachine("Synth")
    if synth is None:
        print("no machine named Synth in this song")
    else:
        buzz.SetPeerCtrlTarget(0, synth, buzz.P_GLOBAL, 1)
        buzz.SetPeerCtrlName(0, "Cutoff sweep")
        buzz.SetPeerCtrlTarget(1, synth, buzz.P_GLOBAL, 0)
        buzz.SendPeerCtrlChange(1, -1, 100)
        print("bound controller 0 to", buzz.GetMachineName(synth))
else:
    machine, group, index = buzz.GetPeerCtrlTarget(0)
    print("controller 0 kept its binding to", buzz.GetMachineName(machine), "parameter", index)


def on_tick():
    global position, step
    buzz.SendPeerCtrlChangeNextTick(0, -1, position)
    if not 0 <= position + step <= 127:
        step = -step
    position += step


def on_save():
    return (position, step)


def on_load(state):
    global position, step
    position, step = state
    print("sweep resumes at", position)


buzz.SetEventTarget("OnTick", on_tick)
buzz.SetEventTarget("OnSave", on_save)
buzz.SetEventTarget("OnLoad", on_load)
