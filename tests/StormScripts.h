// Scripts that load the machine's windows, shared by the tests and the bench.
#pragma once

// Renames all 256 controllers "tick N" at the Nth tick; `ticks` counts them.
inline constexpr char kRenameStormScript[] =
    "import buzz\n"
    "ticks = 0\n"
    "def tick():\n"
    "    global ticks\n"
    "    ticks += 1\n"
    "    for i in range(256):\n"
    "        buzz.SetPeerCtrlName(i, 'tick %d' % ticks)\n"
    "buzz.SetEventTarget('OnTick', tick)\n";
