# Incoming MIDI control changes drive peer controllers. The mapping is learnt
# from the console: "/learn 3" makes the next control change that arrives
# drive controller 3 from then on; "/forget 3" undoes it; "/map" lists it.
# Bind the controllers first (drag their bars onto sliders). A control
# change's value 0..127 is scaled to the bound parameter's range. The mapping
# travels in the song.
import buzz

mapping = {}      # (channel, controller number) -> peer controller
learning = None   # the peer controller that the next control change is for


def parameter_range(slot):
    target = buzz.GetPeerCtrlTarget(slot)
    if target is None:
        return None
    machine, group, index = target
    info = buzz.UnpackMachineInfo(buzz.GetMachineInfo(machine))
    globals_count, parameters = info[5], info[7]
    number = index if group == buzz.P_GLOBAL else globals_count + index
    if group not in (buzz.P_GLOBAL, buzz.P_TRACK) or number >= len(parameters):
        return None
    return parameters[number][3], parameters[number][4]


def on_midi_control_change(controller, channel, value):
    global learning
    key = (channel, controller)
    if learning is not None:
        mapping[key] = learning
        print("midi: channel %d CC %d drives controller %d" % (channel, controller, learning))
        learning = None
    slot = mapping.get(key)
    span = parameter_range(slot) if slot is not None else None
    if span is not None:
        low, high = span
        buzz.SendPeerCtrlChange(slot, -1, low + (high - low) * value // 127)


def on_command(line):
    global learning
    words = line[1:].split()
    if len(words) == 2 and words[0] in ("learn", "forget") and words[1].isdigit() and int(words[1]) < 256:
        slot = int(words[1])
        if words[0] == "learn":
            learning = slot
            print("midi: move a control to drive controller", slot)
        else:
            for key in [k for k, v in mapping.items() if v == slot]:
                del mapping[key]
            print("midi: controller", slot, "forgotten")
    elif words == ["map"]:
        for (channel, cc), slot in sorted(mapping.items()):
            print("midi: channel %d CC %d -> controller %d %s" % (channel, cc, slot, buzz.GetPeerCtrlName(slot)))
    else:
        print("midi: /learn N, /forget N or /map")


def on_save():
    return sorted((channel, cc, slot) for (channel, cc), slot in mapping.items())


def on_load(state):
    mapping.update({(channel, cc): slot for channel, cc, slot in state})
    print("midi: %d mappings kept" % len(mapping))


buzz.SetEventTarget("OnMidiControlChange", on_midi_control_change)
buzz.SetEventTarget("OnCommand", on_command)
buzz.SetEventTarget("OnSave", on_save)
buzz.SetEventTarget("OnLoad", on_load)
