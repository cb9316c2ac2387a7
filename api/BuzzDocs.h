// What help() says of each buzz function. The first line is the signature
// that inspect.signature and editors read ("name($module, args, /)" then "--");
// api/buzz.pyi carries the same signatures for editors that read stubs.
#pragma once

namespace Tamsic::BuzzDocs {

// The # operator turns the signature into text without expanding it, and its commas do not split
// the macro's arguments because they stand inside parentheses. CPython takes a text signature from
// a docstring only if it begins with the function's own name and an opening parenthesis, and the
// closing one is followed by "\n--\n\n"; otherwise the whole string stays in __doc__. So kFlush
// reads "flush($module, /)\n--\n\nDo nothing: ...", and the name must match the one in the method
// table. $module marks the bound module, which inspect leaves out.
#define VEXOR_DOC(name, signature, text) inline constexpr char name[] = #signature "\n--\n\n" text

// Output
VEXOR_DOC(kWrite, write($module, text, /),
          "Send text to the machine's console (print and tracebacks come here).\n"
          "An empty text sends nothing. Raises TypeError if text is not a str.");
// Lower case, like write, because Python's stream protocol fixes both names: print calls write on
// its stream, and flush as well when given flush=True. The function has to exist even though it
// has nothing to do.
VEXOR_DOC(kFlush, flush($module, /), "Do nothing: the console takes what write sent at once.");
// At 16 bytes a line, a count of 20 gives one full line and a second of 4. Offset 0 starts at the
// address that the handle's repr shows.
VEXOR_DOC(kDump, Dump($module, handle, offset, count, /),
          "Write a hex dump of count bytes at the memory the handle wraps plus offset\n"
          "to the console, 16 bytes a line with a column of their characters.\n"
          "A count below 1 writes nothing; raises ValueError for memory that cannot be read.");

// Handlers and the time budget
VEXOR_DOC(kSetEventTarget, SetEventTarget($module, name, target, /),
          "Bind target, a callable, to the event named name (OnTick, OnWork, OnCommand,\n"
          "OnParameter, OnMasterInfoChange, OnStop, OnSave, OnLoad, OnDescribeValue,\n"
          "OnMidiControlChange, OnMidiNote; matched exactly). None switches the event off.\n"
          "Returns 1, or 0 for a name that is not one of these.");
// None has two meanings here, since an unbound slot and an unknown name take the same path in
// GetEventTarget. SetEventTarget does tell them apart, by returning 0 for an unknown name.
VEXOR_DOC(kGetEventTarget, GetEventTarget($module, name, /),
          "The callable bound to the event named name, or None if none is bound or the\n"
          "name is not an event's.");
// None is turned into 0 before the budget is stored, so both switch it off in the same way. The
// int test accepts subclasses, so True counts as 1 ms. An int too large for a C long raises
// OverflowError, even a negative one, because the conversion comes before the test of the sign.
VEXOR_DOC(kSetTimeBudget, SetTimeBudget($module, ms, /),
          "Set how many milliseconds a handler may run on the host's audio thread\n"
          "before it is stopped with KeyboardInterrupt (250 for a newly loaded script).\n"
          "None or 0 turns the budget off. Applies at once, to a running handler too.\n"
          "Raises TypeError if ms is not an int or None, ValueError if it is negative.");

// Machines, the song and the transport
VEXOR_DOC(kGetMachineNames, GetMachineNames($module, /), "The names of the song's machines, as a list of str.");
VEXOR_DOC(kGetMachine, GetMachine($module, name, /),
          "A new handle of the machine named name, or None if the song has none of that name.");
VEXOR_DOC(kGetThisMachine, GetThisMachine($module, /), "A new handle of this machine, or None if the host gave none.");
VEXOR_DOC(kGetMachineName, GetMachineName($module, machine, /), "The name of the machine a handle names.");
VEXOR_DOC(kGetMachineInfo, GetMachineInfo($module, machine, /),
          "A handle of the machine's description, for UnpackMachineInfo.");
// The list is flat apart from the parameters at index 7. Counting from 0, the global count is at
// 5, the track count at 6, the attribute count at 8 and the commands at 13, so
// result[7][result[5]] is the first track parameter. A new entry anywhere but at the end would
// shift these indexes for scripts.
VEXOR_DOC(kUnpackMachineInfo, UnpackMachineInfo($module, info, /),
          "The description behind a GetMachineInfo handle, as a list: type, version,\n"
          "flags, minimum and maximum tracks, global and track parameter counts, a list of\n"
          "parameters ([type, name, description, min, max, no-value, flags, default] each,\n"
          "globals first), attribute count, an attribute handle, name, short name,\n"
          "author and commands (None where the machine has none).");
// Needed because the handle type defines no comparison: == between two separately made handles of
// one machine is false.
VEXOR_DOC(kAreMachinesEqual, AreMachinesEqual($module, a, b, /), "1 if the two handles name the same machine, else 0.");
VEXOR_DOC(kGetMachineTrackCount, GetMachineTrackCount($module, machine, /), "The machine's current number of tracks.");
VEXOR_DOC(kGetMachineMaxTracks, GetMachineMaxTracks($module, machine, /), "The most tracks the machine can have.");
VEXOR_DOC(kGetMachineMinTracks, GetMachineMinTracks($module, machine, /), "The fewest tracks the machine can have.");
VEXOR_DOC(kGetMachinePosition, GetMachinePosition($module, machine, /),
          "Where the machine sits in the host's machine view, as a tuple (x, y) of floats.");
VEXOR_DOC(kSetMachinePosition, SetMachinePosition($module, machine, x, y, /),
          "Move the machine to (x, y) in the host's machine view.");
// The order follows the format string in GetMasterInfo: five ints, then a float for the ticks per
// second. The function answers None instead of a tuple when the machine has no master info.
VEXOR_DOC(kGetMasterInfo, GetMasterInfo($module, /),
          "The song's timing now, as a tuple: beats per minute, ticks per beat, samples\n"
          "per second, samples per tick, position in the tick (samples), ticks per second.");
VEXOR_DOC(kGetSongPosition, GetSongPosition($module, /), "The song's play position, in ticks.");
VEXOR_DOC(kSetSongPosition, SetSongPosition($module, position, /), "Move the song's play position to a tick.");
VEXOR_DOC(kGetLoopStart, GetLoopStart($module, /), "The tick where the song's loop starts.");
VEXOR_DOC(kGetLoopEnd, GetLoopEnd($module, /), "The tick where the song's loop ends.");
VEXOR_DOC(kGetSongEnd, GetSongEnd($module, /), "The tick where the song ends.");
VEXOR_DOC(kPlay, Play($module, /), "Start the song playing.");
VEXOR_DOC(kStop, Stop($module, /), "Stop the song.");

// Peer controllers: slot is 0 to MAX_PEERCTRLS - 1; out of range answers None.
VEXOR_DOC(kGetPeerCtrlTarget, GetPeerCtrlTarget($module, slot, /),
          "What controller slot drives, as a tuple (machine handle, group, index), or\n"
          "None if it is unbound or slot is out of range. group is P_GLOBAL or P_TRACK.");
VEXOR_DOC(kSetPeerCtrlTarget, SetPeerCtrlTarget($module, slot, machine, group, index, /),
          "Bind controller slot to parameter index of group (P_GLOBAL or P_TRACK) of the\n"
          "machine a handle names, replacing its binding. Returns 1 if it is bound now,\n"
          "0 if the handle names no machine, None if slot is out of range.");
VEXOR_DOC(kClearPeerCtrlTarget, ClearPeerCtrlTarget($module, slot, /), "Unbind controller slot.");
VEXOR_DOC(kSendPeerCtrlChange, SendPeerCtrlChange($module, slot, track, value, /),
          "Set the parameter controller slot drives to value, at once. track -1 means the\n"
          "track the binding names (track 0 when it names none). Does nothing for an\n"
          "unbound controller or a slot out of range.");
VEXOR_DOC(kSendPeerCtrlChangeNextTick, SendPeerCtrlChangeNextTick($module, slot, track, value, /),
          "As SendPeerCtrlChange, but the value lands at the target machine's next tick.");
VEXOR_DOC(kGetPeerCtrlName, GetPeerCtrlName($module, slot, /),
          "The name of controller slot, or None if slot is out of range.");
VEXOR_DOC(kSetPeerCtrlName, SetPeerCtrlName($module, slot, name, /),
          "Rename controller slot; the peer controller window shows the new name.\n"
          "Argument errors name GetPeerCtrlName, as the machine always has.");
VEXOR_DOC(kGetPeerCtrlValue, GetPeerCtrlValue($module, slot, track, /),
          "The current value of the parameter controller slot drives, in track; None if\n"
          "the controller is unbound or slot is out of range.");

// The machine's own track parameters
VEXOR_DOC(kGetParameter, GetParameter($module, track, parameter, /),
          "The raw value of this machine's track parameter (0 note, 1 byte, 2 word) in\n"
          "track, or None if track or parameter is out of range.");
VEXOR_DOC(kGetParameterValue, GetParameterValue($module, track, parameter, /),
          "The value the host reads for this machine's track parameter in track, or None\n"
          "if track or parameter is out of range.");
VEXOR_DOC(kGetTrackCount, GetTrackCount($module, /), "This machine's current number of tracks.");

// Kept for old scripts: each checks its arguments and writes a notice to the console.
#define VEXOR_DISABLED "Disabled: writes \"Function disabled due to hackiness\" to the console"
// The arguments are checked first, so a wrong count, type or kind of handle raises an error and no
// notice is written.
VEXOR_DOC(kSetNumberOfTracks, SetNumberOfTracks($module, machine, count, /), VEXOR_DISABLED "; returns None.");
VEXOR_DOC(kCreatePattern, CreatePattern($module, machine, name, length, /), VEXOR_DISABLED "; returns None.");
// A null answer from the host is wrapped like any other pointer, so a script gets a handle around
// null in that case, not None.
VEXOR_DOC(kGetPattern, GetPattern($module, machine, index, /),
          VEXOR_DISABLED ", then returns a handle of the host's pattern at index.");
VEXOR_DOC(kGetPatternName, GetPatternName($module, machine, pattern, /), VEXOR_DISABLED "; returns \"FIXME\".");
VEXOR_DOC(kRenamePattern, RenamePattern($module, machine, old, new, /), VEXOR_DISABLED "; returns None.");
VEXOR_DOC(kDeletePattern, DeletePattern($module, machine, pattern, /), VEXOR_DISABLED "; returns None.");
VEXOR_DOC(kGetPatternData, GetPatternData($module, machine, pattern, row, group, track, field, /),
          VEXOR_DISABLED "; returns None.");
VEXOR_DOC(kSetPatternData, SetPatternData($module, machine, pattern, row, group, track, field, value, /),
          VEXOR_DISABLED "; returns None.");
#undef VEXOR_DISABLED
#undef VEXOR_DOC

}  // namespace Tamsic::BuzzDocs
