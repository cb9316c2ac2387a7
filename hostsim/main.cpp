// The stand-in host program: prints the machine's description, or runs
// instances in the default song with a UI thread, an audio thread and a
// watcher that answers the machine's question box. The usage text below
// says what its options do.
#include "hostsim/ConsolePrompt.h"
#include "hostsim/DialogWatcher.h"
#include "hostsim/MachineModule.h"
#include "hostsim/MachineView.h"
#include "hostsim/MainFrame.h"
#include "hostsim/MidiInput.h"
#include "hostsim/MidiPanel.h"
#include "hostsim/Rack.h"
#include "hostsim/Streams.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace hostsim;

namespace {

// Turns the command line into an Options record, loads the machine module, and either prints the
// module's description or plays a song with it. Run does its setup on the main thread: song,
// frame, rack, each instance's data and the typed console lines. It then starts RunAudio with an
// AudioJob that lives on its own stack. From there the audio thread ticks while the main thread
// pumps messages, and without --gui the two meet through the catchUp and caughtUp events. Saving
// and destroying the machines wait until the audio thread has ended, so nothing ticks while they
// happen.
const char kUsage[] =
    "usage: hostsim [--module PATH] info\n"
    "       hostsim [--module PATH] run [SCRIPT] [--machine SCRIPT]... [--song FILE] [--ticks N] [--fast]\n"
    "                  [--answer yes|no] [--console LINE]... [--console-file FILE]... [--remove NAME@TICK]...\n"
    "                  [--tempo BPM@TICK]...\n"
    "                  [--value 'NAME global PARAM VALUE @TICK']... [--value 'NAME track TRACK PARAM VALUE @TICK']...\n"
    "                  [--midi 'cc CH NUM VAL @TICK']... [--midi 'note CH NOTE VEL @TICK']... [--save FILE] [--gui]\n"
    "\n"
    "info prints the machine's description as one JSON object. run plays a song in the stand-in\n"
    "host: one Vexor per script (\"Vexor\", \"Vexor2\", ...), or the machines of a saved --song.\n"
    "The scripts load at tick 2. Without --gui, N ticks run (8 by default) at the song's tempo\n"
    "(--fast: without waiting), the run-scripts question is answered yes, and the song waits\n"
    "before each tick after tick 2 until the console has run the --console lines it can: each\n"
    "Python line has run before the next tick, and a line starting with / or . reaches OnCommand\n"
    "at the first tick by which the lines before it have run; --console-file types each line\n"
    "of FILE so, in its place among the --console lines (for lines longer than a command line\n"
    "may be). --midi events, --tempo changes\n"
    "and --value (a parameter value, as a pattern row sets it) reach the machines before their\n"
    "tick, so from tick 3 on the scripts hear them. --remove takes a\n"
    "machine out at that tick. --save writes the song at the end. --gui shows the host's window\n"
    "(it needs an X display) and plays until it is closed; the question is then the person's\n"
    "unless --answer says how. The consoles' text is standard output, the host's log standard\n"
    "error. Without --module the machine is Gear\\Generators\\Vexor.dll beside this program.\n";

// A parameter value that the song sets before a tick, as a pattern row does.
struct ValueAt {
    // Read up to the first white space, so a machine whose name holds a space cannot be addressed
    // this way.
    std::string machine;
    // `group` is P_GLOBAL or P_TRACK, `track` is 0 for a global parameter, and `tick` counts from
    // 1.
    int group, track, param, value, tick;
};

// Splits the text at white space and returns false at the first piece that does not fit; `v` may
// then be half filled. "Synth track 2 0 60 @3" gives machine Synth, group P_TRACK, track 2,
// parameter 0, value 60, tick 3. Whether the machine exists is only found out when RunAudio queues
// the value.
bool ParseValue(const std::string& text, ValueAt& v) {
    std::istringstream in(text);
    std::string group, at;
    if (!(in >> v.machine >> group)) return false;
    // The global form has no track field, yet the range check below reads `track`, so it needs a
    // value here.
    v.track = 0;
    if (group == "global")
        v.group = P_GLOBAL;
    else if (group == "track" && in >> v.track)
        v.group = P_TRACK;
    else
        return false;
    // Reading one more character must fail: that is how trailing text after the tick is refused.
    // The tick must be '@' and digits alone, so "@3x" and "@-1" are refused, and so is "@0", being
    // below 1. The value itself may be negative.
    char extra;
    return in >> v.param >> v.value >> at && !(in >> extra) && at.size() > 1 && at[0] == '@' &&
           at.find_first_not_of("0123456789", 1) == std::string::npos && (v.tick = std::atoi(at.c_str() + 1)) >= 1 &&
           v.track >= 0 && v.param >= 0;
}

// kUsage states this number in words too, so the two must change together.
constexpr int kDefaultTicks = 8;

// Filled by ParseOptions and only read afterwards; the initial values stand for options that were
// not given.
struct Options {
    std::string module;
    std::string command;
    // The bare script after "run" and each --machine script, in command-line order; the order
    // decides which instance name each one gets.
    std::vector<std::string> scripts;
    // Machine name and the tick it is removed at.
    std::vector<std::pair<std::string, int>> removals;
    // Path of a saved song; ParseOptions refuses it together with scripts.
    std::string song;
    std::string save;
    // Lines from --console and --console-file mixed in command-line order, typed into the first
    // machine's prompt only.
    std::vector<std::string> console;
    std::vector<MidiEvent> midi;
    std::vector<std::pair<int, int>> tempos;  // BPM, tick
    std::vector<ValueAt> values;
    // Not used with --gui, where the song plays until the window is closed.
    int ticks = kDefaultTicks;
    // Only decides whether Run logs that it fell back to the default length.
    bool ticksGiven = false;
    std::string answer;  // "yes", "no", or "" for the default
    // Drops the wait for the tempo, but not the waits for the window thread in RunAudio.
    bool fast = false;
    bool gui = false;
    bool help = false;
};

// Output goes to the Win32 standard handles: Wine passes a child process its
// standard error as a handle only, not as the C runtime's stderr, and the C
// runtime of a Windows build would turn "\n" into "\r\n".
void WriteStd(DWORD which, FILE* fallback, const std::string& text) {
    // The handle can be null or invalid when the process has no such stream. In that case, and
    // when WriteFile fails, the text goes to the C stream instead and is flushed at once.
    HANDLE handle = GetStdHandle(which);
    DWORD written = 0;
    if (handle && handle != INVALID_HANDLE_VALUE &&
        WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
        return;
    std::fputs(text.c_str(), fallback);
    std::fflush(fallback);
}

// Builds the whole line first, so that it goes out in one write; both the main thread and the
// audio thread log through here.
void Log(const std::string& line) { WriteStd(STD_ERROR_HANDLE, stderr, "hostsim: " + line + "\n"); }

// Logs the message and returns 2, the program's exit code for a failure, so callers can write
// `return Fail(...)`.
int Fail(const std::string& message) {
    Log(message);
    std::fflush(stdout);
    return 2;
}

// Lets ParseOptions tell a known option at the end of the line ("--song needs a value") from an
// unknown one. An option that takes a value has to be listed here as well as in ParseOptions, or
// its missing value is reported as an unknown option.
bool IsValueOption(const std::string& a) {
    for (const char* o : {"--module", "--song", "--save", "--console", "--console-file", "--machine", "--remove",
                          "--midi", "--ticks", "--answer", "--tempo", "--value"})
        if (a == o) return true;
    return false;
}

// Declared ahead of its definition because AddConsoleFile needs it.
bool ReadFileBytes(const std::string& path, std::vector<uint8_t>& bytes);

// Each line of the file (without its line end) as a typed line, after `lines`.
bool AddConsoleFile(const std::string& path, std::vector<std::string>& lines, std::string& error) {
    // Works on raw bytes: "\r" is dropped wherever it stands, so CRLF and LF files give the same
    // lines.
    std::vector<uint8_t> bytes;
    if (!ReadFileBytes(path, bytes)) return error = "cannot read console file " + path, false;
    std::string line;
    for (const uint8_t byte : bytes) {
        if (byte == '\n') {
            // Hands the line over and leaves `line` empty for the next one. An empty line in the
            // file is kept and typed as an empty line.
            lines.push_back(std::exchange(line, {}));
        } else if (byte != '\r') {
            line += static_cast<char>(byte);
        }
    }
    // Text after the last line end still counts as a line; a file that ends in a line end adds no
    // empty one.
    if (!line.empty()) lines.push_back(line);
    return true;
}

// Walks the arguments once, then checks what depends on several options together. On failure it
// returns false with `error` set. The first bare word is the command, and a second one is taken as
// a script only for "run" and only while no script is known, so a bare script after --machine is
// refused.
bool ParseOptions(int argc, char** argv, Options& o, std::string& error) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        // Stays bound to the option's name while value() moves `i` on; `args` is not resized in
        // the loop, so the reference remains valid.
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        // Steps `i` onto the value, so the loop does not see it as an option. Call it once per
        // option, and only where `hasValue` holds.
        auto value = [&]() -> const std::string& { return args[++i]; };
        if (a == "--help" || a == "-h")
            return o.help = true;
        else if (a == "--module" && hasValue)
            o.module = value();
        else if (a == "--song" && hasValue)
            o.song = value();
        else if (a == "--save" && hasValue)
            o.save = value();
        else if (a == "--console" && hasValue)
            o.console.push_back(value());
        else if (a == "--console-file" && hasValue) {
            if (!AddConsoleFile(value(), o.console, error)) return false;
        } else if (a == "--machine" && hasValue)
            o.scripts.push_back(value());
        else if (a == "--remove" && hasValue) {
            const std::string& removal = value();
            // The last '@' splits the text, so a name may hold one itself: "A@B@5" removes "A@B"
            // at tick 5.
            const size_t at = removal.rfind('@');
            char* end = nullptr;
            // Without an '@' the tick is 0 and `end` stays null; the check below must therefore
            // test the tick before it looks at `*end`.
            const long tick = at == std::string::npos ? 0 : std::strtol(removal.c_str() + at + 1, &end, 10);
            if (at == 0 || tick < 1 || *end) return error = "remove NAME@TICK, not " + removal, false;
            o.removals.emplace_back(removal.substr(0, at), static_cast<int>(tick));
        } else if (a == "--tempo" && hasValue) {
            const std::string& change = value();
            char* end = nullptr;
            const long bpm = std::strtol(change.c_str(), &end, 10);
            // For "140@5" the first strtol stops at '@' and the second reads 5 and stops at the
            // end of the text. "140" alone gives tick 0 and is refused, and so is "140@5x",
            // because `*end` is then 'x'.
            const long tick = *end == '@' ? std::strtol(end + 1, &end, 10) : 0;
            if (bpm < kLowestTempo || bpm > kHighestTempo || tick < 1 || *end)
                return error = "tempo BPM@TICK with BPM " + std::to_string(kLowestTempo) + ".." +
                               std::to_string(kHighestTempo) + ", not " + change,
                       false;
            o.tempos.emplace_back(static_cast<int>(bpm), static_cast<int>(tick));
        } else if (a == "--value" && hasValue) {
            ValueAt v;
            // value() has already moved `i`, so `args[i]` in the message is the refused text and
            // not the option's name.
            if (!ParseValue(value(), v))
                return error = "value 'NAME global PARAM VALUE @TICK' or 'NAME track TRACK PARAM VALUE @TICK', not " +
                               args[i],
                       false;
            o.values.push_back(v);
        } else if (a == "--midi" && hasValue) {
            MidiEvent event;
            if (!ParseMidiEvent(value(), event, error)) return false;
            o.midi.push_back(event);
        } else if (a == "--ticks" && hasValue) {
            char* end = nullptr;
            const std::string& n = value();
            o.ticks = static_cast<int>(std::strtol(n.c_str(), &end, 10));
            o.ticksGiven = true;
            // An empty text needs its own test: strtol reads it as 0 and `*end` is then the
            // terminator, which looks like a complete number. 0 itself is accepted and plays no
            // ticks.
            if (n.empty() || *end || o.ticks < 0) return error = "bad tick count " + n, false;
        } else if (a == "--answer" && hasValue) {
            o.answer = value();
            if (o.answer != "yes" && o.answer != "no") return error = "answer yes or no", false;
        } else if (a == "--fast")
            o.fast = true;
        else if (a == "--gui")
            o.gui = true;
        else if (a.rfind('-', 0) == 0)
            return error = (IsValueOption(a) ? a + " needs a value" : "unknown option " + a), false;
        else if (o.command.empty())
            o.command = a;
        else if (o.command == "run" && o.scripts.empty())
            o.scripts.push_back(a);
        else
            return error = "unexpected argument " + a, false;
    }
    // Filled in only when --module was not given; --help returns earlier and leaves it empty.
    if (o.module.empty()) o.module = InstalledModulePath();
    if (o.command != "info" && o.command != "run") return error = "command is info or run", false;
    if (!o.scripts.empty() && !o.song.empty()) return error = "give scripts or a song, not both", false;
    // Writes the message before it knows whether it is needed, so the caller only has to return.
    // With --gui there is no last tick and it answers false.
    auto afterTheEnd = [&](const char* what, int tick) {
        error = std::string(what) + " at tick " + std::to_string(tick) + " comes after the last tick, " +
                std::to_string(o.ticks);
        return !o.gui && tick > o.ticks;
    };
    // Checked after the loop, because --ticks may come later on the command line than the events
    // it limits. Removals are not checked against the last tick.
    for (const MidiEvent& e : o.midi)
        if (afterTheEnd("midi", e.tick)) return false;
    for (const auto& [bpm, tick] : o.tempos)
        if (afterTheEnd("tempo", tick)) return false;
    for (const ValueAt& v : o.values)
        if (afterTheEnd("value", v.tick)) return false;
    // afterTheEnd leaves a message behind even for events that are in time.
    error.clear();
    return true;
}

// JSON text of a string of the machine's ANSI bytes.
std::string Json(const char* text) {
    // Gives the bare word null, without quotes, so an absent text differs from an empty one.
    if (!text) return "null";
    std::string out = "\"";
    for (const char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // Holds the longest escape: a backslash, 'u', four hex digits and the terminator make 7
        // bytes.
        char buffer[8];
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c >= 0x20 && c < 0x80) {
                out += static_cast<char>(c);
            } else {
                wchar_t wide = c;
                if (c >= 0x80) MultiByteToWideChar(CP_ACP, 0, p, 1, &wide, 1);
                std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(wide));
                out += buffer;
            }
        }
    }
    return out + "\"";
}

// Writes the record as one line of JSON. `value` must already be JSON text: numbers go in as they
// are, strings through Json.
std::string InfoJson(const CMachineInfo& info) {
    std::string j = "{";
    auto field = [&j](const char* name, const std::string& value) {
        // Only the opening brace is there before the first field, so a longer text means a comma
        // is due.
        if (j.size() > 1) j += ", ";
        j += "\"" + std::string(name) + "\": " + value;
    };
    auto number = [](int v) { return std::to_string(v); };
    field("type", number(info.Type));
    field("version", number(info.Version));
    field("flags", number(info.Flags));
    field("minTracks", number(info.minTracks));
    field("maxTracks", number(info.maxTracks));
    field("numGlobalParameters", number(info.numGlobalParameters));
    field("numTrackParameters", number(info.numTrackParameters));
    std::string list = "[";
    // `Parameters` is one array, globals first and track parameters after them, so both counts
    // together give its length. A null array gives an empty list, and a null entry is printed as
    // null to keep the later indices right.
    const int count = info.numGlobalParameters + info.numTrackParameters;
    for (int i = 0; i < count && info.Parameters; ++i) {
        const CMachineParameter* p = info.Parameters[i];
        if (i) list += ", ";
        if (!p) {
            list += "null";
            continue;
        }
        list += "{\"type\": " + number(p->Type) + ", \"name\": " + Json(p->Name) +
                ", \"description\": " + Json(p->Description) + ", \"min\": " + number(p->MinValue) +
                ", \"max\": " + number(p->MaxValue) + ", \"noValue\": " + number(p->NoValue) +
                ", \"flags\": " + number(p->Flags) + ", \"default\": " + number(p->DefValue) + "}";
    }
    field("parameters", list + "]");
    field("numAttributes", number(info.numAttributes));
    field("name", Json(info.Name));
    field("shortName", Json(info.ShortName));
    field("author", Json(info.Author));
    field("commands", Json(info.Commands));
    return j + "}";
}

// Replaces the content of `bytes` with the whole file. If the file cannot be opened, `bytes` is
// left as it was; if a read fails midway, it holds the part read so far and the result is false.
bool ReadFileBytes(const std::string& path, std::vector<uint8_t>& bytes) {
    HANDLE file = CreateFileA(WindowsPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bytes.clear();
    char buffer[65536];
    DWORD n = 0;
    bool ok = true;
    // A successful read of 0 bytes marks the end of the file, while a failed read ends the loop
    // with `ok` false.
    while ((ok = ReadFile(file, buffer, sizeof buffer, &n, nullptr)) && n > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    CloseHandle(file);
    return ok;
}

// Replaces an existing file. A short write counts as failure, and an empty vector leaves an empty
// file without calling WriteFile.
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    HANDLE file = CreateFileA(WindowsPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok =
        bytes.empty() ||
        (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size());
    CloseHandle(file);
    return ok;
}

std::string OneLine(std::string text) {
    // Each line end becomes a backslash and an 'n'; the step of 2 goes past the two characters
    // just put in.
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.replace(at, 1, "\\n");
    return text;
}

// What Run hands to the audio thread. The pointers are borrowed, so the song, the rack and the job
// itself must outlive the thread; Run sees to that by waiting for the thread before it goes on.
struct AudioJob {
    Rack* rack;
    Song* song;
    int ticks;  // -1: until `stop` is set
    bool fast;
    HANDLE stop;
    std::vector<std::pair<int, int>> tempos;  // BPM, the tick it comes before
    std::vector<ValueAt> values;
    // The tick after the load gate waits until the window thread has handled
    // what the gate posted (the question, the loads), as a song starts once
    // it has loaded: the audio thread sets `catchUp`, the window thread
    // drains its queue and sets `caughtUp`. With `awaitConsole` every later
    // tick waits the same way until the console has run the typed lines it
    // can. Not on screen, where the person answers and types while the song plays.
    HANDLE catchUp = nullptr;
    HANDLE caughtUp = nullptr;
    // Set before the thread starts; from then on only the audio thread changes it.
    bool awaitConsole = false;
};

// The tick whose machines post their load gate to the window thread.
constexpr int kLoadGateTick = 2;
// The two timeout messages in RunAudio say "10 s" in words and must follow a change here.
constexpr DWORD kCatchUpMs = 10000;

// A Windows host's threads have 1 MiB stacks; the machine must live with that.
constexpr SIZE_T kThreadStack = 1 << 20;

// [audio thread] Ticks at the song's tempo, each tick followed by one block of work.
DWORD WINAPI RunAudio(void* param) {
    AudioJob& job = *static_cast<AudioJob*>(param);
    // Kept as a double so that fractions of a millisecond add up instead of being lost at each
    // tick.
    double due = GetTickCount();  // when the next tick is due, in ms
    // Static to keep it off the thread's small stack, which also means that only one RunAudio may
    // run at a time.
    static float samples[2 * MAX_BUFFER_LENGTH];
    for (int t = 0; job.ticks < 0 || t < job.ticks; ++t) {
        // Read anew for each tick, since TickMachines may have set another tempo. At 126 BPM and 4
        // ticks per beat there are 8.4 ticks a second, so a tick lasts about 119 ms.
        const double msPerTick = 1000.0 / job.song->master.TicksPerSec;
        DWORD wait = 0;
        if (!job.fast) {
            // A small delay is made up: a tick 50 ms late at 119 ms per tick runs at once, and the
            // next one waits only 69 ms. A delay of more than one tick is forgotten by restarting
            // the schedule from now.
            const double now = GetTickCount();
            if (due > now)
                wait = static_cast<DWORD>(due - now);
            else if (now - due > msPerTick)  // a late tick (the question) does not hurry the next ones
                due = now;
        }
        // Both the pause between ticks and the check for the end: closing the window cuts the
        // pause short. With `fast` the wait is 0 and this only polls.
        if (WaitForSingleObject(job.stop, wait) == WAIT_OBJECT_0) break;
        const int tick = t + 1;
        // The tick after the load gate waits in each run without a window on screen; later ticks
        // wait only while `awaitConsole` holds.
        if (job.catchUp && (tick == kLoadGateTick + 1 || (job.awaitConsole && tick > kLoadGateTick))) {
            SetEvent(job.catchUp);
            if (WaitForSingleObject(job.caughtUp, kCatchUpMs) != WAIT_OBJECT_0) {
                Log(tick == kLoadGateTick + 1 ? "the window thread was still busy with the load gate after 10 s"
                                              : "the console still ran a typed line after 10 s; the song goes on");
                // No later tick waits after a timeout. A late `caughtUp` therefore cannot be taken
                // for the answer to a newer request.
                job.awaitConsole = false;
            }
        }
        // Tempos and values must be handed over before TickMachines, which is what makes them take
        // effect; after it they would land one tick late.
        for (const auto& [bpm, at] : job.tempos)
            if (at == tick) job.song->RequestTempo(bpm);
        for (const ValueAt& v : job.values)
            if (v.tick == tick && !job.song->QueueValue(v.machine, v.group, v.track, v.param, v.value))
                Log("no machine " + v.machine + " for the value at tick " + std::to_string(tick));
        if (job.ticks >= 0) Log("tick " + std::to_string(tick));
        job.song->TickMachines();
        job.rack->Tick(tick, samples, MAX_BUFFER_LENGTH);
        due += msPerTick;
    }
    return 0;
}

// [UI thread] Dispatches messages until the main window is closed.
void PumpUntilClosed(const bool& closed) {
    // Two ways out: the flag, looked at after each dispatched message, and GetMessage returning 0
    // for the quit message or -1 for an error.
    MSG msg;
    while (!closed && GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// [UI thread] Dispatches every message waiting for this thread.
void DrainMessages() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// [UI thread] Dispatches messages until `handle` (the song's end) is
// signalled, as a host's window thread does: it answers every message the
// whole time, so no person waits on it; a tick held by a script is for the
// machine's budget to stop and report. When `catchUp` is signalled, sets
// `caughtUp` once the messages waiting then are handled and `ready` says so
// (checked again every 10 ms meanwhile).
void PumpUntil(HANDLE handle, HANDLE catchUp = nullptr, HANDLE caughtUp = nullptr,
               const std::function<bool()>& ready = nullptr) {
    // With no `catchUp` the count below is 1, so the null second entry is not looked at.
    const HANDLE handles[] = {handle, catchUp};
    const DWORD count = catchUp ? 2 : 1;
    bool catching = false;
    for (;;) {
        // Sleeps without limit unless a catch-up is pending; then it wakes every 10 ms, because
        // `ready` can become true without any message arriving.
        const DWORD woke = MsgWaitForMultipleObjects(count, handles, FALSE, catching ? 10 : INFINITE, QS_ALLINPUT);
        if (woke == WAIT_OBJECT_0) return;
        // Comes before the catch-up test, so what was posted before `catchUp` was signalled has
        // been handled by the time `caughtUp` is set. The queue must also be emptied fully, as
        // this wait does not wake again for messages it has already reported.
        DrainMessages();
        if (catchUp && woke == WAIT_OBJECT_0 + 1) catching = true;
        if (catching && (!ready || ready())) {
            catching = false;
            SetEvent(caughtUp);
        }
    }
}

int Info(const MachineModule& module) {
    const CMachineInfo* info = module.getInfo();
    if (!info) return Fail("GetInfo returned null");
    std::fflush(stdout);
    WriteStd(STD_OUTPUT_HANDLE, stdout, InfoJson(*info) + "\n");
    return 0;
}

// Returns the exit code: 0, or 2 once something has failed. Input files are read before any window
// is made, so a bad path ends the run early.
int Run(MachineModule& module, const Options& o) {
    // One entry per instance; none given: one new machine without data.
    std::vector<MachineData> machines;
    // False only when neither a song nor a script was given; Init then gets null instead of an
    // empty stream.
    const bool withData = !o.song.empty() || !o.scripts.empty();
    if (!o.song.empty()) {
        std::vector<uint8_t> bytes;
        if (!ReadFileBytes(o.song, bytes)) return Fail("cannot read song " + o.song);
        if (!UnpackSongFile(bytes, machines)) return Fail("damaged song " + o.song);
    }
    for (const std::string& script : o.scripts) {
        std::vector<uint8_t> source;
        if (!ReadFileBytes(script, source)) return Fail("cannot read script " + script);
        // The name follows from the position in the list, which yields "Vexor", "Vexor2" and so
        // on.
        machines.push_back({InstanceName(machines.size()),
                            ScriptSongData(std::string(source.begin(), source.end()), WindowsPath(script))});
    }
    if (machines.empty()) machines.push_back({InstanceName(0), {}});

    std::unique_ptr<Song> song = DefaultSong(module.getInfo());
    song->log = Log;
    MainFrame frame(true);
    if (!frame.hwnd()) {
        char display[256];
        if (!GetEnvironmentVariableA("DISPLAY", display, sizeof display))
            return Fail(
                "no display: the stand-in host makes windows, and DISPLAY is not set "
                "(set it to an X server, or put xvfb-run -a before the command)");
        return Fail("cannot create the main frame on display " + std::string(display) + " (error " +
                    std::to_string(GetLastError()) + ")");
    }
    if (static_cast<DWORD>(GetWindowLongA(frame.hwnd(), GWL_EXSTYLE)) != kMainFrameExStyle)
        Log("main frame has extended style other than 0x110");

    // Declared after the song, which it refers to, so it is destroyed first. All machines are
    // added before the first Init below, so each finds the others in the song.
    Rack rack(module, *song);
    for (const MachineData& m : machines)
        if (!rack.Add(m.name)) return Fail("CreateMachine returned null");
    for (const auto& [name, tick] : o.removals) rack.RemoveAt(name, tick);

    // On screen only the run-scripts question is answered, and only when
    // --answer says how; everything else is the person's.
    const std::string answer = o.answer.empty() && !o.gui ? "yes" : o.answer;
    const bool gui = o.gui;
    DialogWatcher watcher([answer, gui](const std::string& caption, const std::string& text) {
        // 0 means no answer is given: either none is set, or the program is on screen and the text
        // does not begin with "WARNING!".
        if (answer.empty() || (gui && text.rfind("WARNING!", 0) != 0)) return 0;
        Log("question \"" + caption + "\": " + OneLine(text));
        Log("answer " + answer);
        return answer == "yes" ? IDYES : IDNO;
    });
    for (const MidiEvent& e : o.midi) rack.Midi().Push(e);
    std::unique_ptr<MachineView> view;
    bool closed = false;
    std::unique_ptr<MidiDevices> midiDevices;
    std::unique_ptr<MidiPanel> midiPanel;
    if (o.gui) {
        std::vector<MachineInstance*> loaded;
        for (size_t i = 0; i < machines.size(); ++i) loaded.push_back(rack.Instance(i));
        view = std::make_unique<MachineView>(frame, *song, loaded);
        view->log = Log;
        // A close can come through a menu's own loop (the menu bar in keyboard
        // mode), which takes the quit message and drops it: the menu is ended,
        // and the pump ends on the flag once that loop has returned.
        frame.onClose = [&closed] {
            closed = true;
            EndMenu();
            PostQuitMessage(0);
        };
        // Made after the rack because it feeds the rack's MIDI input, and so destroyed before it.
        midiDevices = std::make_unique<MidiDevices>(rack.Midi());
        for (const std::string& name : midiDevices->names()) Log("midi in from " + name);
        if (midiDevices->names().empty()) {
            Log("midi in: Wine offers no device; the MIDI panel sends");
            midiPanel = std::make_unique<MidiPanel>(view->hwnd(), rack.Midi());
            view->SetFooter(midiPanel->hwnd());
        }
    }

    for (size_t i = 0; i < machines.size(); ++i) {
        MachineInstance& vexor = *rack.Instance(i);
        // Lives for this one pass of the loop, so the overrun has to be read here, right after
        // Init.
        InputStream stream(machines[i].data);
        vexor.Init(withData ? &stream : nullptr);
        if (stream.overrun) Log("song data ended " + std::to_string(stream.overrun) + " bytes early");
    }
    HWND prompt = nullptr;
    if (!o.console.empty()) {
        // The prompt is looked up after Init, under the name of the first instance; other machines
        // get no typed lines.
        prompt = FindConsolePrompt(frame.hwnd(), rack.Instance(0)->self->name);
        if (!prompt) Log("the machine has no console prompt; --console lines dropped");
        for (const std::string& line : o.console)
            if (prompt && !TypeLine(prompt, line))
                Log("a --console line of " + std::to_string(line.size()) + " characters is longer than the prompt " +
                    "takes (" + std::to_string(SendMessageA(prompt, EM_GETLIMITTEXT, 0, 0)) + "); it was cut there");
    }

    if (!o.gui && !o.ticksGiven)
        Log("playing " + std::to_string(kDefaultTicks) +
            " ticks, as every run without --ticks N (--gui plays until the window is closed)");
    // Manual reset: once set it stays set, so the audio thread sees it whenever it next looks.
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    AudioJob job{&rack, song.get(), o.gui ? -1 : o.ticks, o.fast, stop, o.tempos, o.values};
    if (!o.gui) {
        // These two reset themselves when a wait succeeds, so each request and each answer counts
        // once. With --gui both stay null, which turns the waiting off on both sides.
        job.catchUp = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        job.caughtUp = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        job.awaitConsole = prompt != nullptr;
    }
    // The flag makes the size the reserved stack, that is, the limit the thread can grow to;
    // without it the number would only set the memory committed at the start.
    HANDLE audio = CreateThread(nullptr, kThreadStack, &RunAudio, &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!audio) return Fail("cannot start the audio thread");
    if (o.gui) {
        PumpUntilClosed(closed);
        SetEvent(stop);
    }
    // Also needed after the window was closed: the last tick may still send a message to a window
    // of this thread, and would hang if nobody answered it.
    PumpUntil(audio, job.catchUp, job.caughtUp, [prompt] { return !ConsoleBusy(prompt); });
    CloseHandle(audio);
    CloseHandle(stop);
    for (HANDLE h : {job.catchUp, job.caughtUp})
        if (h) CloseHandle(h);
    // The audio thread has ended by now, and the save below comes after the removals.
    rack.RunRemovals();

    int result = 0;
    if (!o.save.empty()) {
        const std::vector<uint8_t> bytes = PackSongFile(rack.Save());
        if (WriteFileBytes(o.save, bytes))
            Log("saved " + std::to_string(bytes.size()) + " bytes to " + o.save);
        else
            result = Fail("cannot write " + o.save);
    }
    rack.DestroyAll();
    std::fflush(stdout);
    return result;
}

}  // namespace

// The order matters: help is answered before the module is loaded, so it works without one. Errors
// in the options print the message and the usage text, while a module that cannot be loaded prints
// the message alone; both exit with 2.
int main(int argc, char** argv) {
    Options o;
    std::string error;
    if (!ParseOptions(argc, argv, o, error)) {
        Fail(error);
        WriteStd(STD_ERROR_HANDLE, stderr, kUsage);
        return 2;
    }
    if (o.help) {
        WriteStd(STD_OUTPUT_HANDLE, stdout, kUsage);
        return 0;
    }
    MachineModule module;
    if (!module.Load(o.module, error)) return Fail(error);
    return o.command == "info" ? Info(module) : Run(module, o);
}
