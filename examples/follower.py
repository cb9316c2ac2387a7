# Follows the beats another machine posts (examples/conductor.py): prints
# each one, and accents the Synth's Cutoff through peer controller 0, open on
# the first beat of a bar and closed on the others.
import buzz

synth = buzz.GetMachine("Synth")
if synth is not None:
    buzz.SetPeerCtrlTarget(0, synth, buzz.P_GLOBAL, 1)
    buzz.SetPeerCtrlName(0, "Downbeat accent")


def on_message(sender, value):
    print("%s: bar %d beat %d at %d BPM" % (sender, value["bar"], value["beat"], value["bpm"]))
    buzz.SendPeerCtrlChange(0, -1, 127 if value["beat"] == 1 else 32)


buzz.SetEventTarget("OnMessage", on_message)
