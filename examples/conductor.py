# Keeps time for another machine: at the first tick of every beat it posts
# the bar, the beat and the tempo to the Vexor named FOLLOWER (run it with
# examples/follower.py as the song's second Vexor, "Vexor2"). `/follower NAME`
# at the prompt sends to another one.
import buzz

FOLLOWER = "Vexor2"
ticks = 0
said = None  # the last refusal printed, so that a waiting follower is said once


def on_tick():
    global ticks, said
    bpm, ticks_per_beat = buzz.GetMasterInfo()[:2]
    if ticks % ticks_per_beat == 0:
        beat = ticks // ticks_per_beat
        try:
            buzz.PostMessage(FOLLOWER, {"bar": beat // 4 + 1, "beat": beat % 4 + 1, "bpm": bpm})
            said = None
        except (LookupError, RuntimeError, OverflowError) as refusal:
            if str(refusal) != said:
                said = str(refusal)
                print("conductor:", said)
    ticks += 1


def on_command(line):
    global FOLLOWER
    if line.startswith("/follower "):
        FOLLOWER = line.split(None, 1)[1]
        print("conductor: now sending to", FOLLOWER)


buzz.SetEventTarget("OnTick", on_tick)
buzz.SetEventTarget("OnCommand", on_command)
