# Lists the machines of the song with their kind and parameters.
import buzz

KINDS = {buzz.MT_MASTER: "master", buzz.MT_GENERATOR: "generator", buzz.MT_EFFECT: "effect"}
TYPES = {buzz.pt_note: "note", buzz.pt_switch: "switch", buzz.pt_byte: "byte", buzz.pt_word: "word"}

for name in buzz.GetMachineNames():
    machine = buzz.GetMachine(name)
    info = buzz.UnpackMachineInfo(buzz.GetMachineInfo(machine))
    kind, flags, globals_count, parameters = info[0], info[2], info[5], info[7]
    control = " (control machine)" if flags & buzz.MIF_CONTROL_MACHINE else ""
    print("%s: %s %s by %s%s, %d tracks" % (name, KINDS.get(kind, kind), info[10], info[12],
                                           control, buzz.GetMachineTrackCount(machine)))
    for number, (ptype, pname, description, low, high, none, pflags, default) in enumerate(parameters):
        group = "global" if number < globals_count else "track"
        print("  %-6s %-10s %-6s %d..%d default %d" % (group, pname, TYPES.get(ptype, ptype),
                                                       low, high, default))
