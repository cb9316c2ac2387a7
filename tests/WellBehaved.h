// The machine that every scenario of a hostile or ending script runs beside,
// to show that the rest of the song goes on.
#pragma once

// "good tick N" on every tick after the one that loads it (the second).
inline constexpr char kWellBehaved[] =
    "import buzz\n"
    "n = 0\n"
    "def tick():\n"
    "    global n\n"
    "    n += 1\n"
    "    buzz.write('good tick %d\\n' % n)\n"
    "buzz.SetEventTarget('OnTick', tick)\n";
