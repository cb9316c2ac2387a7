# Counts the song's ticks and prints bar and beat as the song plays.
import buzz

ticks = 0


def on_tick():
    global ticks
    bpm, ticks_per_beat = buzz.GetMasterInfo()[:2]
    beat = ticks // ticks_per_beat
    if ticks % ticks_per_beat == 0:
        print("bar %d beat %d (%d BPM)" % (beat // 4 + 1, beat % 4 + 1, bpm))
    ticks += 1


def on_master_info_change():
    bpm, ticks_per_beat, samples_per_sec = buzz.GetMasterInfo()[:3]
    print("tempo now %d BPM, %d ticks per beat, %d Hz" % (bpm, ticks_per_beat, samples_per_sec))


buzz.SetEventTarget("OnTick", on_tick)
buzz.SetEventTarget("OnMasterInfoChange", on_master_info_change)
