# Drives another machine: peer controller 0 sweeps the Synth's Cutoff up and
# down, one step per tick, and controller 1 sets its Volume once at the start.
import buzz

synth = buzz.GetMachine("Synth")
if synth is None:
    print("no machine named Synth in this song")
else:
    buzz.SetPeerCtrlTarget(0, synth, buzz.P_GLOBAL, 1)
    buzz.SetPeerCtrlName(0, "Cutoff sweep")
    buzz.SetPeerCtrlTarget(1, synth, buzz.P_GLOBAL, 0)
    buzz.SendPeerCtrlChange(1, -1, 100)

    position = 0
    step = 16

    def on_tick():
        global position, step
        buzz.SendPeerCtrlChangeNextTick(0, -1, position)
        if not 0 <= position + step <= 127:
            step = -step
        position += step

    buzz.SetEventTarget("OnTick", on_tick)
