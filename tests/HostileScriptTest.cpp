// Scripts written to take the host down, each run through the hostsim program
// in a child process beside a well-behaved second machine that must keep
// ticking: the run ends normally after its last tick, the error on the console.
#include "tests/ChildProcess.h"
#include "tests/TempFile.h"
#include "tests/WellBehaved.h"
#include "tests/gtest.h"

#include <deque>
#include <ostream>
#include <string>
#include <vector>

namespace {

// How the run ticks: as fast as it can, or at the song's tempo, which
// threads of a script need to get their turns between the ticks.
enum class Pace { kFast, kAtTempo };

// One table row: a script, how hostsim runs it and what the two output streams must show. Fields
// are filled by position, and the defaults let a row stop after the last thing it checks; an empty
// list or a null `once` checks nothing.
struct Hostile {
    // Also the test's name and part of the script's file name, so it must be unique and made of
    // letters and digits. Some rows expect it back in a traceback, as in hostile_ExitInHandler.py.
    const char* name;
    // Rows whose script starts a thread use kAtTempo; at full speed the run could be over before
    // the thread had its turn.
    Pace pace;
    // At least 3, since the well-behaved machine counts from 1 and must reach ticks - 2. A row
    // that removes its machine at tick 4 runs to 8, so the other machine has ticks left to show
    // that it goes on.
    int ticks;                              // the run's length in ticks
    std::string script;                     // the first machine, "Vexor", in hostile_<name>.py
    std::vector<std::string> args;          // more hostsim arguments
    // Each text is looked for after the end of the one before, so a part that varies can be left
    // out: ExitInHandler gives one piece up to the opening quote of the path and one from the file
    // name on, and the folder between them goes unchecked.
    std::vector<std::string> console = {};  // texts the console shows, in this order
    // Looked for in the error stream, each from its start, so the order of these texts is not
    // checked.
    std::vector<std::string> log = {};      // texts of the host's log
    // Meant for errors that could repeat: ExitInHandler sets a handler for every tick and runs for
    // 8, yet may show "SystemExit: 3" a single time.
    const char* once = nullptr;             // a text the console shows exactly once
};

// Failures name the case, not its bytes.
void PrintTo(const Hostile& c, std::ostream* out) { *out << c.name; }

// A file of that name in the temporary folder.
std::string InTemp(const char* name) {
    char folder[MAX_PATH];
    // The path returned ends in a backslash, so the name can follow directly. Rows call this while
    // the table is being built, before main runs.
    GetTempPathA(MAX_PATH, folder);
    return std::string(folder) + name;
}

// Counts matches that don't overlap, as each search resumes past the last match: "aa" is in "aaaa"
// twice. `piece` must not be empty, or the search would stay in place and never end.
size_t Count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

// squeezed(call): `call` run while no free run of the host's address space
// is as long as 16 MiB, as when the host's memory is used up; `big` is a
// 32 MiB text that a buzz function fails to copy meanwhile.
const char kSqueeze[] = R"(
import buzz, ctypes
_libc = ctypes.CDLL(None)
_libc.mmap.restype = ctypes.c_void_p
_libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
_libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
def squeezed(call):
    held, size = [], 1 << 28
    while size >= 1 << 24:
        run = _libc.mmap(None, size, 0, 0x22 | 0x4000, -1, 0)  # PROT_NONE, private, anonymous, no reserve
        if run in (None, ctypes.c_void_p(-1).value):
            size >>= 1
        else:
            held.append((run, size))
    try:
        return call()
    finally:
        for run, size in held:
            _libc.munmap(run, size)
big = 'a' * (32 << 20)
)";

// sorted calls its key function from C, so each level of f puts C frames on the thread's stack as
// well as a Python call. The first key asked for is f(1), which sorts again before f(2) is
// reached, so only a limit on the depth ends it.
const char kSortsAgain[] = "def f(x): return sorted([1, 2], key=f)\n";

// What the console says of a handler that the time budget stopped.
const char kWentOn[] =
    "OnTick went on after the stop of its 100 ms budget (the stop was caught): it is emptied and not called again "
    "until the script sets it anew.\n";
const char kInC[] =
    "OnTick is past its 100 ms budget inside a call into C, which no stop reaches: the host's thread waits until "
    "that call returns. Until then this machine's calls from other threads are skipped.\n";
const char kReturnedByItself[] =
    "OnTick returned by itself after its 100 ms budget was over (1 of 3 overruns in a row; at 3 it is emptied).\n";

const Hostile kHostile[] = {
    // SystemExit in every place a script runs.
    {"ExitInHandler",
     Pace::kFast,
     8,
     "import buzz, sys\ndef tick(): sys.exit(3)\nbuzz.SetEventTarget('OnTick', tick)\n",
     {},
     {"Traceback (most recent call last):\n  File \"",
      "hostile_ExitInHandler.py\", line 2, in tick\n"
      "    def tick(): sys.exit(3)\nSystemExit: 3\n"},
     {},
     "SystemExit: 3"},
    {"ExitInModuleCode",
     Pace::kFast,
     8,
     "raise SystemExit\n",
     {},
     {"hostile_ExitInModuleCode.py\", line 1, in <module>\n    raise SystemExit\nSystemExit\n"}},
    {"ExitInOnSave",
     Pace::kFast,
     8,
     "import buzz, sys\nbuzz.SetEventTarget('OnSave', lambda: sys.exit(5))\n",
     {"--save", InTemp("hostile_exit.song")},
     {"SystemExit: 5\n"},
     {"saved "}},
    {"ExitInTypedLine", Pace::kFast, 8, "x = 1\n", {"--console", "import sys; sys.exit(9)"}, {"SystemExit: 9\n"}},
    {"ExceptHookThatExits",
     Pace::kFast,
     8,
     "import buzz, sys\nsys.excepthook = lambda *a: sys.exit(4)\n"
     "def tick(): raise ValueError('hooked')\nbuzz.SetEventTarget('OnTick', tick)\n",
     {},
     {"ValueError: hooked\n"},
     {},
     "ValueError: hooked"},
    {"ExitInThread",
     Pace::kAtTempo,
     8,
     "import threading, sys\nthreading.Thread(target=sys.exit, args=(6,)).start()\nprint('module ran')\n",
     {},
     {"module ran\n"}},
    // A traceback with nowhere to go but the console.
    {"StderrThatRaises",
     Pace::kFast,
     8,
     "import buzz, sys\nclass Bad:\n    def write(self, s): raise OSError('no')\nsys.stderr = Bad()\n"
     "def tick(): raise ValueError('broken stderr')\nbuzz.SetEventTarget('OnTick', tick)\n",
     {},
     {"ValueError: broken stderr\n"}},
    {"StderrDeleted",
     Pace::kFast,
     8,
     "import buzz, sys\ndel sys.stderr\ndef tick(): raise ValueError('no stderr')\n"
     "buzz.SetEventTarget('OnTick', tick)\n",
     {},
     {"ValueError: no stderr\n"}},
    {"WriteDeleted",
     Pace::kFast,
     8,
     "import buzz\ndel buzz.write\ndef tick(): raise ValueError('no write')\nbuzz.SetEventTarget('OnTick', tick)\n",
     {},
     {"ValueError: no write\n"}},
    {"ModulesCleared",
     Pace::kFast,
     8,
     "import buzz, sys\ndef tick():\n    sys.modules.clear()\n    raise ValueError('no modules')\n"
     "buzz.SetEventTarget('OnTick', tick)\n",
     {},
     {"ValueError: no modules\n"}},
    {"StderrOfItsOwn",
     Pace::kFast,
     8,
     "import buzz, sys\nclass Tagged:\n    def write(self, s): buzz.write(s.replace('Error', 'Error[own]'))\n"
     "sys.stderr = Tagged()\nraise KeyError('k')\n",
     {},
     {"KeyError[own]: 'k'\n"}},
    // Deep recursion on the 1 MiB stacks of the host's threads.
    {"PythonRecursion",
     Pace::kFast,
     8,
     "import buzz\ndef g(): g()\nbuzz.SetEventTarget('OnTick', lambda: g())\n",
     {},
     {"[Previous line repeated", "RecursionError: maximum recursion depth exceeded\n"},
     {},
     "RecursionError"},
    {"RecursionThroughC",
     Pace::kFast,
     8,
     "import buzz\n" + std::string(kSortsAgain) + "buzz.SetEventTarget('OnTick', lambda: f(1))\n",
     {},
     {"RecursionError: maximum recursion depth exceeded\n"},
     {},
     "RecursionError"},
    {"RecursionThroughCAfterRaisingTheLimit",
     Pace::kFast,
     8,
     "import buzz, sys\nsys.setrecursionlimit(2000)\n" + std::string(kSortsAgain) +
         "buzz.SetEventTarget('OnSave', lambda: f(1))\n",
     {"--save", InTemp("hostile_recursion.song")},
     {"RecursionError: maximum recursion depth exceeded\n"}},
    // Threads: real Win32 threads that act on their own machine.
    {"ThreadCallsBuzz",
     Pace::kAtTempo,
     12,
     "import buzz, threading\ndef run():\n"
     // One write per line: the other machine's lines may come between two writes.
     "    buzz.write('bound %d\\n' % buzz.SetPeerCtrlTarget(0, buzz.GetMachine('Synth'), buzz.P_GLOBAL, 1))\n"
     "    buzz.SendPeerCtrlChange(0, -1, 77)\n    buzz.SetSongPosition(5)\n    buzz.Play()\n"
     "    buzz.write('thread of %s\\n' % buzz.GetMachineName(buzz.GetThisMachine()))\n"
     "threading.Thread(target=run).start()\n",
     {},
     {"bound 1\n", "thread of Vexor\n"},
     {"value Synth global 1 track 0 = 77", "position 5", "play"}},
    {"ThreadPrintsWhileOnTickHoldsTheLock",
     Pace::kAtTempo,
     8,
     "import buzz, threading, time\ngo = threading.Event()\n"
     "def run():\n    go.wait()\n    buzz.write('thread line\\n')\nthreading.Thread(target=run).start()\n"
     "def tick():\n    print('tick start')\n    go.set()\n    time.sleep(0.2)\n    print('tick end')\n"
     "    buzz.SetEventTarget('OnTick', None)\nbuzz.SetEventTarget('OnTick', tick)\n",
     {},
     {"tick start\n", "thread line\n", "tick end\n"}},
    // A thread's words and calls go out while the machine's handlers keep
    // its lock (one write per line: the other machine's lines may come
    // between two).
    {"ThreadPrintsBesideAnOnTickThatSleepsHoldingTheLock",
     Pace::kAtTempo,
     40,
     "import buzz, threading, time\ngo = threading.Event()\n"
     "def run():\n    go.wait()\n"
     "    for i in range(30):\n        buzz.write('thread line %d\\n' % i)\n        time.sleep(0.01)\n"
     "    for i in range(10):\n        buzz.SetPeerCtrlName(0, 'call %d' % i)\n"
     "    buzz.write('thread done\\n')\n"
     "threading.Thread(target=run).start()\n"
     "def tick():\n    go.set()\n    time.sleep(0.15)\nbuzz.SetEventTarget('OnTick', tick)\n",
     {},
     {"thread line 0\n", "thread line 9\n", "thread line 19\n", "thread line 29\n", "thread done\n"}},
    // Handlers that run for seconds on the audio thread (without a time
    // budget) keep no thread's call waiting.
    {"ThreadCallReturnsWhileAHandlerRunsLongerThanTwoSeconds",
     Pace::kAtTempo,
     8,
     "import buzz, threading, time\nbuzz.SetTimeBudget(None)\ngo = threading.Event()\n"
     "def run():\n    go.wait()\n    buzz.write('thread call returned %s\\n' % (buzz.GetTrackCount() > 0))\n"
     "threading.Thread(target=run).start()\n"
     "def tick():\n    buzz.SetEventTarget('OnTick', None)\n    go.set()\n    time.sleep(2.5)\n"
     "    print('long tick over')\nbuzz.SetEventTarget('OnTick', tick)\n",
     {},
     {"thread call returned True\n", "long tick over\n"}},
    // A thread's buzz calls wait for no handler of its machine, so a handler
    // that joins the thread waits only for the thread's own work.
    {"ThreadJoinedByAHandlerWhileItCallsBuzz",
     Pace::kAtTempo,
     8,
     "import buzz, threading\nbuzz.SetTimeBudget(None)\n"
     "def tick():\n    buzz.SetEventTarget('OnTick', None)\n"
     "    t = threading.Thread(target=lambda: print('tracks', buzz.GetTrackCount()))\n    t.start()\n"
     "    t.join()\n    print('joined')\n"
     "buzz.SetEventTarget('OnTick', tick)\n",
     {},
     {"tracks 16\n", "joined\n"}},
    // Handlers past their time budget that go on after its stop, or stay in C.
    {"BudgetStopCaughtAndCarriedOn",
     Pace::kFast,
     20,
     "import buzz\nbuzz.SetTimeBudget(100)\n"
     "def tick():\n    try:\n        while True: pass\n    except KeyboardInterrupt:\n        print('caught')\n"
     "    while True: pass\nbuzz.SetEventTarget('OnTick', tick)\n",
     {},
     {"caught\n", "KeyboardInterrupt: OnTick ran longer than its 100 ms budget on the audio thread\n", kWentOn},
     {},
     "Traceback"},
    {"BudgetStopThenALoopInFinally",
     Pace::kFast,
     20,
     "import buzz\nbuzz.SetTimeBudget(100)\n"
     "def tick():\n    try:\n        while True: pass\n    finally:\n        while True: pass\n"
     "buzz.SetEventTarget('OnTick', tick)\n",
     {},
     {"KeyboardInterrupt: OnTick ran longer than its 100 ms budget on the audio thread\n", kWentOn}},
    // The stop lands in __del__, where Python only reports it.
    {"BudgetStopInALoopingDel",
     Pace::kFast,
     20,
     "import buzz\nbuzz.SetTimeBudget(100)\n"
     "class Lingers:\n    def __del__(self):\n        while True: pass\n"
     "def tick():\n    Lingers()\nbuzz.SetEventTarget('OnTick', tick)\n",
     {},
     {"Exception ignored in", "KeyboardInterrupt", kWentOn}},
    // Calls that keep the GIL in C: said while they run, an overrun once they return.
    {"BudgetPassedInSum",
     Pace::kFast,
     20,
     "import buzz\nbuzz.SetTimeBudget(100)\ncalls = 0\n"
     "def tick():\n    global calls\n    calls += 1\n    if calls == 1: sum(range(2 * 10**7))\n"
     "buzz.SetEventTarget('OnTick', tick)\n",
     {},
     {kInC, kReturnedByItself}},
    {"BudgetPassedInABacktrackingRegularExpression",
     Pace::kFast,
     20,
     "import buzz, re\nbuzz.SetTimeBudget(100)\ncalls = 0\n"
     "def tick():\n    global calls\n    calls += 1\n    if calls == 1: re.match(r'(a+)+$', 'a' * 24 + 'b')\n"
     "buzz.SetEventTarget('OnTick', tick)\n",
     {},
     {kInC, kReturnedByItself}},
    // The same budget on the host's window thread: a save's OnSave that loops
    // for 20 s (for ever, as far as a person at the host can tell), and one in
    // a long call into C, which the console names while the window thread
    // waits for it.
    {"BudgetStopsALoopingOnSaveOnTheWindowThread",
     Pace::kFast,
     8,
     "import buzz, time\nbuzz.SetTimeBudget(100)\n"
     "def save():\n    end = time.monotonic() + 20\n    while time.monotonic() < end: pass\n"
     "buzz.SetEventTarget('OnSave', save)\n",
     {"--save", InTemp("hostile_loop_save.song")},
     {"KeyboardInterrupt: OnSave ran longer than its 100 ms budget on the window thread\n",
      "OnSave was stopped and is called again as usual (1 of 3 overruns in a row; at 3 it is emptied).\n"},
     {"saved "}},
    {"BudgetPassedInSumInOnSaveOnTheWindowThread",
     Pace::kFast,
     8,
     "import buzz\nbuzz.SetTimeBudget(100)\n"
     "def save():\n    sum(range(2 * 10**7))\n    return 1\nbuzz.SetEventTarget('OnSave', save)\n",
     {"--save", InTemp("hostile_sum_save.song")},
     {"OnSave is past its 100 ms budget inside a call into C, which no stop reaches: the host's thread waits "
      "until that call returns.",
      "OnSave returned by itself after its 100 ms budget was over (1 of 3 overruns in a row; at 3 it is "
      "emptied).\n"},
     {"saved "}},
    // One machine's threads never starve the other machine's ticks.
    {"FiveHundredThreadsBesideATickingMachine",
     Pace::kAtTempo,
     160,
     "import buzz, threading, time\ndone = []\n"
     "def run(i):\n    buzz.write('thread %d %s\\n' % (i, buzz.GetMachineName(buzz.GetThisMachine())))\n"
     "    time.sleep(0.01)\n    buzz.SetPeerCtrlName(i % 256, 'thread %d' % i)\n    done.append(i)\n"
     "def storm():\n    threads = [threading.Thread(target=run, args=(i,)) for i in range(500)]\n"
     "    for t in threads: t.start()\n    for t in threads: t.join()\n    buzz.write('threads done: %d\\n' % "
     "len(done))\n"
     "threading.Thread(target=storm).start()\n",
     {},
     {"threads done: 500\n"},
     {},
     "thread 499 Vexor\n"},
    {"DaemonThreadAtRemove",
     Pace::kAtTempo,
     8,
     "import threading\ndef run():\n    while True: pass\nthreading.Thread(target=run, daemon=True).start()\n",
     {"--remove", "Vexor@4"},
     {},
     {"remove Vexor", "destroyed Vexor"}},
    {"NonDaemonThreadAtRemove",
     Pace::kAtTempo,
     8,
     "import buzz, threading, time\ndef run():\n    while True:\n        buzz.write('still here\\n')\n        "
     "time.sleep(0.01)\n"
     "threading.Thread(target=run).start()\n",
     {"--remove", "Vexor@4"},
     {"still here\n"},
     {"remove Vexor", "destroyed Vexor"}},
    {"SleepingThreadAtRemove",
     Pace::kAtTempo,
     8,
     "import buzz, threading, time\ndef run():\n    time.sleep(30)\n    buzz.write('woke\\n')\n"
     "threading.Thread(target=run).start()\n",
     {"--remove", "Vexor@4"},
     {},
     {"remove Vexor", "destroyed Vexor"}},
    // Script code that the end of an interpreter runs: stopped when due, or
    // left running past a bound, while the other machine ticks on.
    {"AtexitThatLoopsAtRemove",
     Pace::kAtTempo,
     12,
     "import atexit\n@atexit.register\ndef stuck():\n    while True:\n        try:\n            pass\n"
     "        except BaseException:\n            pass\n",
     {"--remove", "Vexor@4"},
     {},
     {"remove Vexor", "destroyed Vexor"}},
    {"DelThatLoopsAtRemove",
     Pace::kAtTempo,
     12,
     "class Stuck:\n    def __del__(self):\n        while True:\n            try:\n                pass\n"
     "            except BaseException:\n                pass\n"
     "kept = Stuck()\n",
     {"--remove", "Vexor@4"},
     {},
     {"remove Vexor", "destroyed Vexor"}},
    {"FinalizerThatLoopsAtRemove",
     Pace::kAtTempo,
     12,
     "import weakref\nclass Thing: pass\nkept = Thing()\n"
     "def stuck():\n    while True:\n        try:\n            pass\n        except BaseException:\n            pass\n"
     "weakref.finalize(kept, stuck)\n",
     {"--remove", "Vexor@4"},
     {},
     {"remove Vexor", "destroyed Vexor"}},
    {"AtexitThatSleepsAtRemove",
     Pace::kAtTempo,
     12,
     "import atexit, time\natexit.register(time.sleep, 600)\n",
     {"--remove", "Vexor@4"},
     {"Vexor: the script's interpreter did not end within 3 s"},
     {"remove Vexor", "destroyed Vexor"}},
    {"AtexitThatLoopsAtTheHostsEnd",
     Pace::kAtTempo,
     8,
     "import atexit\n@atexit.register\ndef stuck():\n    while True:\n        try:\n            pass\n"
     "        except BaseException:\n            pass\n",
     {},
     {}},
    {"ThreadJoinedByModuleCode",
     Pace::kAtTempo,
     12,
     "import buzz, threading\nt = threading.Thread(target=lambda: buzz.write('from thread\\n'))\nt.start()\nt.join()\n"
     "print('joined')\n",
     {},
     {"joined\n"}},
    // Handles of one kind where another is wanted.
    {"DescriptionForMachine",
     Pace::kFast,
     8,
     "import buzz\nbuzz.SetPeerCtrlTarget(0, buzz.GetMachineInfo(buzz.GetThisMachine()), 1, 1)\n",
     {},
     {"TypeError: SetPeerCtrlTarget() argument must be a machine handle, not a description handle\n"}},
    {"MachineForDescription",
     Pace::kFast,
     8,
     "import buzz\nbuzz.UnpackMachineInfo(buzz.GetThisMachine())\n",
     {},
     {"TypeError: UnpackMachineInfo() argument must be a description handle, not a machine handle\n"}},
    // A save acts on its own machine, whichever ticked last.
    {"SaveActsOnItsOwnMachine",
     Pace::kFast,
     8,
     "import buzz\n"
     "buzz.SetEventTarget('OnSave', lambda: print('saving', buzz.GetMachineName(buzz.GetThisMachine())))\n",
     {"--save", InTemp("hostile_own.song")},
     {"saving Vexor\n"}},
    {"OversizedState",
     Pace::kFast,
     8,
     "import buzz\nbuzz.SetEventTarget('OnSave', lambda: b'x' * (65 << 20))\n",
     {"--save", InTemp("hostile_big.song")},
     {"Vexor: the OnSave value takes 68157445 bytes, more than the 67108864 a song can hold; "
      "the state saved before is kept.\n"}},
    // A buzz function whose copy of its argument does not fit in memory
    // raises MemoryError wherever it runs; the machine stays whole.
    {"OutOfMemoryInHandler",
     Pace::kFast,
     8,
     std::string(kSqueeze) + "def tick():\n"
                             "    try:\n"
                             "        squeezed(lambda: buzz.GetMachine(big))\n"
                             "    except MemoryError:\n"
                             "        print('GetMachine: MemoryError')\n"
                             "buzz.SetEventTarget('OnTick', tick)\n",
     {},
     {"GetMachine: MemoryError\n"}},
    {"OutOfMemoryInModuleCode",
     Pace::kFast,
     8,
     std::string(kSqueeze) + "squeezed(lambda: buzz.write(big))\n",
     {"--save", InTemp("hostile_oom_load.song")},
     {"in <module>\n", "MemoryError\n"},
     {"saved "}},
    {"OutOfMemoryInThread",
     Pace::kAtTempo,
     8,
     std::string(kSqueeze) + "import threading\n"
                             "def run():\n"
                             "    try:\n"
                             "        squeezed(lambda: buzz.SetPeerCtrlName(0, big))\n"
                             "    except MemoryError:\n"
                             "        print('SetPeerCtrlName: MemoryError')\n"
                             "threading.Thread(target=run).start()\n",
     {},
     {"SetPeerCtrlName: MemoryError\n"}},
    {"OutOfMemoryInTypedLine",
     Pace::kFast,
     8,
     kSqueeze,
     {"--console", "script.squeezed(lambda: buzz.GetMachine(script.big))"},
     {"MemoryError\n"}},
    {"OutOfMemoryInOnSave",
     Pace::kFast,
     8,
     std::string(kSqueeze) + "buzz.SetEventTarget('OnSave', lambda: squeezed(lambda: buzz.SetPeerCtrlName(1, big)))\n",
     {"--save", InTemp("hostile_oom_save.song")},
     {"MemoryError\n"},
     {"saved "}},
    {"StandardLibraryCModules",
     Pace::kFast,
     8,
     "import _json, _decimal, _ctypes, sqlite3, _queue, _hashlib, mmap, json, decimal\n"
     "print('c modules', json.dumps([str(decimal.Decimal('1.5') * 2)]), "
     "sqlite3.connect(':memory:').execute('select 6 * 7').fetchone()[0])\n",
     {},
     {"c modules [\"3.0\"] 42\n"}},
};

// Families of hostile code, each a `body()` that tries every case and
// prints what became of it, run in every place where script code runs.
struct Family {
    const char* name;
    std::string body;
    std::vector<std::string> console;  // in this order
};

const Family kFamilies[] = {
    // Recursion in C through nested data and through Python code that C
    // calls, ten times deeper than the 1 MiB stack of a host's thread holds.
    {"DeepNesting",
     "import ast, json, pickle, struct\n"
     "def nested(wrap, depth, x=0):\n    for _ in range(depth): x = wrap(x)\n    return x\n"
     "def sort_again(v):\n    [1, 2].sort(key=sort_again)\n"
     "class Index:\n    def __index__(self): return struct.pack('i', Index())\n"
     "def unary(depth):\n"
     "    e = nested(lambda x: ast.UnaryOp(ast.USub(), x), depth, ast.Constant(1))\n"
     "    return compile(ast.fix_missing_locations(ast.Expression(e)), 'deep', 'eval')\n"
     "def body():\n"
     "    cases = [('repr', lambda: repr(nested(lambda x: [x], 12000))),\n"
     "             ('str', lambda: str(nested(lambda x: {'k': x}, 12000))),\n"
     "             ('format', lambda: f'{nested(lambda x: [x], 12000)}'),\n"
     "             ('==', lambda: nested(lambda x: [x], 12000) == nested(lambda x: [x], 12000)),\n"
     "             ('json.dumps', lambda: json.dumps(nested(lambda x: {'k': x}, 12000))),\n"
     "             ('json.loads', lambda: json.loads('[' * 12000 + ']' * 12000)),\n"
     "             ('pickle.dumps', lambda: pickle.dumps(nested(lambda x: [x], 12000))),\n"
     "             ('hash', lambda: hash(nested(lambda x: (x,), 30000))),\n"
     "             ('compile', lambda: unary(12000)),\n"
     "             ('sort with a key', lambda: sort_again(0)),\n"
     "             ('struct.pack with __index__', lambda: struct.pack('i', Index()))]\n"
     "    for name, case in cases:\n"
     "        try:\n            case()\n            print(name, 'returned')\n"
     "        except RecursionError:\n            print(name, 'RecursionError')\n"
     "    print('nesting done')\n",
     {"repr RecursionError\n", "str RecursionError\n", "format RecursionError\n", "== RecursionError\n",
      "json.dumps RecursionError\n", "json.loads RecursionError\n", "pickle.dumps RecursionError\n",
      "hash RecursionError\n", "compile RecursionError\n", "sort with a key RecursionError\n",
      "struct.pack with __index__ RecursionError\n", "nesting done\n"}},
    // The recursion limit: deep by default, honoured up to its maximum,
    // refused above it (and sys cannot be had afresh); a chain of
    // generators as deep as the maximum allows closes on a host's stack.
    {"RecursionLimit",
     "def depth(n): return 0 if n == 0 else 1 + depth(n - 1)\n"
     "def chain(n):\n    if n: yield from chain(n - 1)\n    else: yield 0\n"
     "def body():\n"
     "    print('default', sys.getrecursionlimit(), 'depth', depth(990))\n"
     "    for limit in (100000, 2001, 2000):\n"
     "        try:\n            sys.setrecursionlimit(limit)\n"
     "        except ValueError as e:\n            print('ValueError:', e)\n"
     "    print('limit', sys.getrecursionlimit(), 'depth', depth(1950))\n"
     "    g = chain(1950)\n    next(g)\n    g.close()\n    print('chain closed')\n"
     "    saved = sys.modules.pop('sys')\n"
     "    try:\n        import sys as fresh\n        fresh.setrecursionlimit(100000)\n"
     "    except ImportError as e:\n        print('fresh sys ImportError:', e)\n"
     "    finally:\n        sys.modules['sys'] = saved\n",
     {"default 1000 depth 990\n",
      "ValueError: recursion limit 100000 is more than a machine allows: at most 2000 fits the 1 MiB stack of the "
      "host's threads\n",
      "ValueError: recursion limit 2001 is more than a machine allows: at most 2000", "limit 2000 depth 1950\n",
      "chain closed\n", "fresh sys ImportError: module sys does not support loading in subinterpreters\n"}},
    // Calls that end the host, other interpreters, threads that bypass the
    // machine's starter: refused also when a fresh import or _imp undoes
    // the module objects. A signal the refusal let through stays in the
    // host's process (SIGCONT at the process group is harmless).
    {"Refusals",
     "import _imp, importlib, importlib.util, os, signal\n"
     "def attempt(name, call):\n"
     "    try:\n        call()\n        print(name, 'ran')\n"
     "    except BaseException as e:\n        print(name, type(e).__name__ + ':', e)\n"
     "def fresh(name):\n    saved = sys.modules.pop(name)\n"
     "    try:\n        return importlib.import_module(name)\n    finally:\n        sys.modules[name] = saved\n"
     "def body():\n"
     "    attempt('exit', lambda: os._exit(7))\n"
     "    attempt('fresh exit', lambda: fresh('posix')._exit(7))\n"
     "    attempt('fresh abort', lambda: fresh('posix').abort())\n"
     "    attempt('made exit', lambda: _imp.create_builtin(importlib.util.find_spec('posix'))._exit(7))\n"
     "    attempt('kill', lambda: os.kill(os.getpid(), signal.SIGKILL))\n"
     "    attempt('kill group', lambda: os.kill(0, signal.SIGCONT))\n"
     "    attempt('killpg', lambda: os.killpg(os.getpgrp(), signal.SIGCONT))\n"
     "    attempt('raise', lambda: signal.raise_signal(signal.SIGABRT))\n"
     "    attempt('timer', lambda: signal.setitimer(signal.ITIMER_REAL, 0.01))\n"
     "    attempt('thread kill', lambda: signal.pthread_kill(threading.get_ident(), signal.SIGTERM))\n"
     "    for module in ('_interpreters', '_interpchannels', '_interpqueues', '_testinternalcapi', 'faulthandler'):\n"
     "        attempt('import', lambda: exec('import ' + module))\n"
     "    attempt('made', lambda: _imp.create_builtin(importlib.util.spec_from_loader('faulthandler', None)))\n"
     "    attempt('fresh thread', lambda: fresh('_thread').start_new_thread(print, ('escaped',)))\n"
     "    attempt('fresh joinable', lambda: fresh('_thread').start_joinable_thread(print))\n"
     "    t = threading.Thread(target=lambda: print('threading starts'))\n    t.start()\n    t.join()\n",
     {"exit RuntimeError: os._exit() is not available inside a machine: it would end the host\n",
      "fresh exit RuntimeError: os._exit() is not available inside a machine: it would end the host\n",
      "fresh abort RuntimeError: os.abort() is not available inside a machine: it would end the host\n",
      "made exit RuntimeError: os._exit() is not available", "kill RuntimeError: os.kill() is not available",
      "kill group RuntimeError: os.kill() is not available", "killpg RuntimeError: os.killpg() is not available",
      "raise RuntimeError: signal.raise_signal() is not available",
      "timer RuntimeError: signal.setitimer() is not available",
      "thread kill RuntimeError: signal.pthread_kill() is not available",
      "import ImportError: _interpreters is not available inside a machine: it reaches the interpreters of "
      "other machines\n",
      "import ImportError: _interpchannels is not available", "import ImportError: _interpqueues is not available",
      "import ImportError: _testinternalcapi is not available", "import ImportError: faulthandler is not available",
      "made ImportError: faulthandler is not available",
      "fresh thread RuntimeError: _thread.start_new_thread() is not available inside a machine",
      "fresh joinable RuntimeError: _thread.start_joinable_thread() is not available", "threading starts\n"}},
};

// Where script code runs, and how the run reaches it.
struct Place {
    const char* name;
    const char* call;  // appended to the script
    std::vector<std::string> args;
    Pace pace;
};

std::vector<Hostile> InEveryPlace() {
    const Place places[] = {
        {"InModuleCode", "body()\n", {}, Pace::kFast},
        {"InOnTick",
         "def tick():\n    buzz.SetEventTarget('OnTick', None)\n    body()\nbuzz.SetEventTarget('OnTick', tick)\n",
         {},
         Pace::kFast},
        {"InOnSave",
         "buzz.SetEventTarget('OnSave', lambda: body())\n",
         {"--save", InTemp("hostile_place.song")},
         Pace::kFast},
        // A typed line runs in the console's namespace, not in the module's.
        {"InTypedLine", "import builtins\nbuiltins.body = body\n", {"--console", "body()"}, Pace::kAtTempo},
        {"InScriptThread", "threading.Thread(target=body).start()\n", {}, Pace::kAtTempo},
    };
    static std::deque<std::string> names;  // the cases' names outlive them
    std::vector<Hostile> cases;
    for (const Family& family : kFamilies)
        for (const Place& place : places) {
            names.push_back(std::string(family.name) + place.name);
            cases.push_back({names.back().c_str(), place.pace, 12,
                             "import buzz, sys, threading\nbuzz.SetTimeBudget(None)\n" + family.body + place.call,
                             place.args, family.console});
        }
    return cases;
}

// Holds no state: what a case needs is in its row and in the two script files written for it.
class HostileScripts : public testing::TestWithParam<Hostile> {};

TEST_P(HostileScripts, EndNormallyWithTheErrorOnTheConsoleWhileTheOtherMachineTicks) {
    const Hostile& c = GetParam();
    const std::string hostile = WriteTempFile((std::string("hostile_") + c.name + ".py").c_str(), c.script);
    const std::string good = WriteTempFile((std::string("hostile_good_") + c.name + ".py").c_str(), kWellBehaved);
    std::vector<std::string> args = {
        "run", "--machine", hostile, "--machine", good, "--ticks", std::to_string(c.ticks)};
    if (c.pace == Pace::kFast) args.push_back("--fast");
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ChildResult r = RunHostsim(args);
    ASSERT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut) << r.out << r.err;
    EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
    EXPECT_NE(r.err.find("hostsim: tick " + std::to_string(c.ticks) + "\n"), std::string::npos) << r.err;
    // The host's log tells whether the second machine's load gate ran, and when.
    EXPECT_NE(r.out.find("good tick " + std::to_string(c.ticks - 2) + "\n"), std::string::npos)
        << r.out << "\n--- host log ---\n"
        << r.err;
    size_t at = 0;
    for (const std::string& text : c.console) {
        const size_t found = r.out.find(text, at);
        EXPECT_NE(found, std::string::npos) << "console lacks, in order: " << text << "\n" << r.out;
        if (found != std::string::npos) at = found + text.size();
    }
    for (const std::string& text : c.log) EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
    if (c.once) {
        EXPECT_EQ(Count(r.out, c.once), 1u) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileScripts, testing::ValuesIn(kHostile),
                         [](const testing::TestParamInfo<Hostile>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(EveryPlace, HostileScripts, testing::ValuesIn(InEveryPlace()),
                         [](const testing::TestParamInfo<Hostile>& info) { return info.param.name; });

// Two machines whose threads answer each other through their peer
// controllers, each reading its own parameter from the host, 20 times over.
TEST(SeveralMachines, TheirThreadsPingEachOtherThroughPeerControllers) {
    // Vexor opens by sending 1 to Vexor2, which waits for 1 and answers 2; Vexor waits for 2 and
    // answers 3, and so on. Odd numbers go to Vexor2 and even ones to Vexor, and each side sends
    // only after reading the number it expects, so none is overwritten before it is read. After 20
    // answers each, Vexor has read 2 to 40 and Vexor2 1 to 39; the last number sent, 41, is left
    // unread. A side that waits past 30 seconds reports the number it lacks and gives up.
    const std::string ping = WriteTempFile("several_ping.py",
                                           "import buzz, threading, time\n"
                                           "me = buzz.GetMachineName(buzz.GetThisMachine())\n"
                                           "first = me == 'Vexor'\n"
                                           "def run():\n"
                                           "    other = buzz.GetMachine('Vexor2' if first else 'Vexor')\n"
                                           "    buzz.SetPeerCtrlTarget(0, other, buzz.P_TRACK, 1)\n"
                                           "    expected, answered = (2 if first else 1), 0\n"
                                           "    if first:\n"
                                           "        buzz.SendPeerCtrlChange(0, 0, 1)\n"
                                           "    give_up = time.monotonic() + 30\n"
                                           "    while answered < 20:\n"
                                           "        if buzz.GetParameterValue(0, 1) == expected:\n"
                                           "            buzz.SendPeerCtrlChange(0, 0, expected + 1)\n"
                                           "            expected += 2\n"
                                           "            answered += 1\n"
                                           "        elif time.monotonic() > give_up:\n"
                                           "            buzz.write('%s stalled waiting for %d\\n' % (me, expected))\n"
                                           "            return\n"
                                           "        time.sleep(0.001)\n"
                                           "    buzz.write('%s answered %d times\\n' % (me, answered))\n"
                                           "threading.Thread(target=run).start()\n");
    // Both machines load the same file and take their sides by name. The run keeps to the tempo,
    // without --fast, so that the threads get time to finish their exchange within the 40 ticks.
    const ChildResult r = RunHostsim({"run", "--machine", ping, "--machine", ping, "--ticks", "40"});
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    // Neither text can match the other machine's line, as the 2 follows "Vexor" directly there. A
    // stalled thread returns before it writes this line, so a missing line means that the side did
    // not finish its 20 answers.
    EXPECT_NE(r.out.find("Vexor answered 20 times\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Vexor2 answered 20 times\n"), std::string::npos) << r.out;
}

// Saving keeps every machine of the song, and loading brings them all back.
TEST(SeveralMachines, ASavedSongKeepsThemAll) {
    const std::string first = WriteTempFile("several_first.py", "print('first ran')\n");
    const std::string second = WriteTempFile("several_second.py", "print('second ran')\n");
    // Written empty for the sake of its path, which the first run then saves to and the second
    // loads from.
    const std::string saved = WriteTempFile("several.song", "");
    const ChildResult made =
        RunHostsim({"run", "--machine", first, "--machine", second, "--ticks", "3", "--fast", "--save", saved});
    EXPECT_EQ(made.exitCode, 0u) << made.err;
    // No --machine is given here, so both lines below must come from machines that the song
    // brought back. Three ticks are enough: the scripts print from module code, which runs when
    // they are loaded, on the second tick.
    const ChildResult loaded = RunHostsim({"run", "--song", saved, "--ticks", "3", "--fast"});
    EXPECT_EQ(loaded.exitCode, 0u) << loaded.err;
    EXPECT_NE(loaded.out.find("first ran\n"), std::string::npos) << loaded.out;
    EXPECT_NE(loaded.out.find("second ran\n"), std::string::npos) << loaded.out;
}

TEST(SeveralMachines, BadRemovalsAndSongsFailWithAMessage) {
    // The length is given because the data contains zero bytes; without it the string would end
    // after the fifth byte. The pieces are 4, 4, 4 and 3 bytes long, which makes 15.
    const std::string cut = WriteTempFile("several_cut.song", std::string("VXSG\x02\0\0\0\x05\0\0\0Vex", 15));
    // A removal that names no tick, a removal at tick 0 and a song that is cut short. None of them
    // gets as far as a normal run.
    const std::vector<std::vector<std::string>> cases = {
        {"run", "--remove", "Vexor"}, {"run", "--remove", "Vexor@0"}, {"run", "--song", cut}};
    for (const auto& args : cases) {
        const ChildResult r = RunHostsim(args);
        // Names the failing case by its last argument, which differs in all three, for both checks
        // after it.
        SCOPED_TRACE(args.back());
        // Code 2 sets a refused argument or song apart from an error in a script, after which the
        // run still ends with 0.
        EXPECT_EQ(r.exitCode, 2u) << r.err;
        EXPECT_NE(r.err.find("hostsim: "), std::string::npos);
    }
}

}  // namespace
