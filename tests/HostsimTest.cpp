// The stand-in host: its song and callbacks in-process, and the hostsim
// program as a child process with the machine module.
#include "hostsim/MachineView.h"
#include "hostsim/MainFrame.h"
#include "hostsim/StandInHost.h"
#include "hostsim/Streams.h"
#include "machine/Files.h"
#include "machine/Trust.h"
#include "tests/ChildProcess.h"
#include "tests/DesktopInput.h"
#include "tests/GuiRun.h"
#include "tests/TempFile.h"
#include "tests/WaitUntil.h"
#include "tests/WinThread.h"
#include "tests/gtest.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

using namespace hostsim;

namespace {

// ---- the library ----

TEST(MainFrame, HasTheStylesAndClassOfTheHostFrame) {
    MainFrame frame(false);
    ASSERT_NE(frame.hwnd(), nullptr);
    char cls[256] = {};
    GetClassNameA(frame.hwnd(), cls, sizeof cls);
    // Only the first three characters are compared, so the rest of the class name may vary. On a
    // mismatch the whole name is printed.
    EXPECT_EQ(std::strncmp(cls, "Afx", 3), 0) << cls;
    const DWORD style = GetWindowLongA(frame.hwnd(), GWL_STYLE);
    // The mask ignores style bits outside it, so those may differ. The extended style on the next
    // line has no mask and must match bit for bit.
    EXPECT_EQ(style & 0x04CF0000u, 0x04CF0000u);
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongA(frame.hwnd(), GWL_EXSTYLE)), 0x110u);
}

TEST(InputStream, ReadsPastTheEndAsZerosAndCountsThem) {
    InputStream in({1, 2, 3});
    uint8_t buffer[6];
    // The filler is not zero, so the zeros expected below must have been written by Read and
    // cannot be left over in the buffer.
    std::memset(buffer, 0xAA, sizeof buffer);
    in.Read(buffer, 2);
    // One byte is left when four are asked for: the 3 is delivered, three zeros follow, and
    // overrun becomes 3.
    in.Read(buffer + 2, 4);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 6), (std::vector<uint8_t>{1, 2, 3, 0, 0, 0}));
    EXPECT_EQ(in.overrun, 3u);
    // The stream is already used up, so both bytes count. The counter adds up over reads: 3 + 2 =
    // 5.
    in.Read(buffer, 2);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(in.overrun, 5u);
}

// Gives each test a fresh default song and a host that stands for the machine named "Vexor" in it.
// Tests change machines through the host and check the effect on the song, or the other way round.
class DefaultSongHost : public testing::Test {
protected:
    DefaultSongHost() : song(DefaultSong(nullptr)), host(*song, song->Find("Vexor")) {}
    // The name must be that of a machine now in the song, because the result of Find is used
    // without a check. Tests that expect a machine to be absent ask host.GetMachine instead.
    CMachine* Handle(const char* name) { return song->Find(name)->handle(); }

    // The song has to be declared before the host: members are built in this order, and the host's
    // initializer dereferences the song. Destruction runs in reverse, so the host goes while its
    // song still exists.
    std::unique_ptr<Song> song;
    StandInHost host;
};

TEST_F(DefaultSongHost, ListsItsMachinesOneWriteEach) {
    OutputStream names;
    host.GetMachineNames(&names);
    // One write per name, each with its closing zero. A list sent as a single block would hold the
    // same bytes but fail here.
    EXPECT_EQ(names.writes, 4);
    const char expected[] = "Master\0Synth\0Delay\0Vexor";
    // sizeof counts the zero that ends the literal, which serves as the terminator of "Vexor". The
    // whole list is 7 + 6 + 6 + 6 = 25 bytes, with no extra zero after the last name.
    EXPECT_EQ(names.bytes, std::vector<uint8_t>(expected, expected + sizeof expected));
    EXPECT_EQ(host.GetMachine("Synth"), Handle("Synth"));
    // Names are matched with regard to case, and an unknown name gives null.
    EXPECT_EQ(host.GetMachine("synth"), nullptr);
    EXPECT_STREQ(host.GetMachineName(Handle("Delay")), "Delay");
    EXPECT_EQ(host.GetThisMachine(), Handle("Vexor"));
    EXPECT_EQ(host.GetMachineInfo(Handle("Master"))->Type, MT_MASTER);
    EXPECT_EQ(song->master.SamplesPerTick, 5250);
}

TEST_F(DefaultSongHost, ImmediateChangesLandAtOnceQueuedOnesAtTheNextTick) {
    CMachine* synth = Handle("Synth");
    // The track comes before the parameter index: 0, 1 means parameter 1 on track 0, as the log
    // line checked below spells out.
    host.SetParameterNow(synth, P_GLOBAL, 0, 1, 100);
    host.FlushControlChanges(synth);
    EXPECT_EQ(host.ReadParameterValue(synth, P_GLOBAL, 0, 1), 100);
    EXPECT_EQ(song->logLines.back(), "value Synth global 1 track 0 = 100");

    // Here the order gives track 3, parameter 0. An attribute change goes through the same queue
    // under its own group, with the value again last.
    host.QueueControlChange(synth, P_TRACK, 3, 0, 60);
    host.QueueControlChange(Handle("Delay"), P_ATTRIBUTE, 0, 0, 32);
    // The queued 60 must not show yet. TickMachines is what applies the queue, for the parameter
    // and for the attribute alike.
    EXPECT_EQ(host.ReadParameterValue(synth, P_TRACK, 3, 0), 0);
    song->TickMachines();
    EXPECT_EQ(host.ReadParameterValue(synth, P_TRACK, 3, 0), 60);
    EXPECT_EQ(song->Find("Delay")->attributeValues[0], 32);

    // Unlike the queued 32 above, this value is in place without a tick: the log line is checked
    // before any further TickMachines.
    host.SetAttribute(Handle("Delay"), 0, 8);
    host.NotifyAttributesChanged(Handle("Delay"));
    EXPECT_EQ(song->logLines.back(), "value Delay attribute 0 = 8");
    // A read of global parameter 7 gives -1, which differs from the 0 that the track parameter
    // gave before its change landed.
    EXPECT_EQ(host.ReadParameterValue(synth, P_GLOBAL, 0, 7), -1);
    EXPECT_EQ(host.CallsTo(86).size(), 1u);
    // The recorded arguments count from 0 and begin with the machine: synth, group, track, index,
    // value. So args[4] is the 100 passed to SetParameterNow, which this test calls once.
    EXPECT_EQ(host.CallsTo(86)[0].args[4], 100);
}

// The context registered with a handler. It adds the event type, which the handler is not told,
// and points to a list shared by the sinks, so that the order across types can be checked. The
// list is not owned and must outlive the events.
struct EventSink {
    int type;
    std::vector<std::pair<int, void*>>* events;
};

// Handlers are called thiscall: the registered context arrives in ECX.
bool HOSTCALL RecordEvent(void* context, void* datum) {
    auto* sink = static_cast<EventSink*>(context);
    sink->events->push_back({sink->type, datum});
    return true;
}

TEST_F(DefaultSongHost, MachineEventsReachTheHandlersOfTheirType) {
    std::vector<std::pair<int, void*>> events;
    // The host is given the addresses of these elements, so the array must stay in place for as
    // long as machines are added or removed.
    EventSink sinks[] = {{1, &events}, {2, &events}, {4, &events}};
    // Each sink is registered twice on purpose. Six calls must leave three handlers, since the
    // same type, function and context count as one registration; otherwise each event below would
    // be recorded twice.
    for (EventSink& s : sinks)
        for (int twice = 0; twice < 2; ++twice) host.SetMachineEventHandler(Handle("Vexor"), s.type, &RecordEvent, &s);
    EXPECT_EQ(host.eventHandlers.size(), 3u);

    CMachine* delay = Handle("Delay");
    ASSERT_TRUE(song->RemoveMachine("Delay"));
    EXPECT_EQ(host.GetMachine("Delay"), nullptr);
    ASSERT_TRUE(song->RestoreMachine("Delay"));
    // Restoring brings back the same handle, not a new machine under the old name, so pointers
    // held from before the removal are valid for it again.
    EXPECT_EQ(host.GetMachine("Delay"), delay);
    CMachineInfo info{};
    StandInMachine* added = song->AddMachine("Echo", info);
    // Removal raises type 1, restoring raises type 4 and adding a new machine raises type 2. A
    // restored machine is therefore not reported as an added one, and each datum is the handle of
    // the machine concerned.
    const std::vector<std::pair<int, void*>> expected = {{1, delay}, {4, delay}, {2, added->handle()}};
    EXPECT_EQ(events, expected);
}

// ---- the program ----

std::vector<uint8_t> FileBytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // A file that cannot be opened gives an empty vector, just as an empty file does. Callers have
    // to check the size before they read at an offset.
    if (file == INVALID_HANDLE_VALUE) return bytes;
    bytes.resize(GetFileSize(file, nullptr));
    DWORD read = 0;
    ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
    CloseHandle(file);
    return bytes;
}

TEST(HostsimProgram, InfoPrintsTheMachineDescriptionAsJson) {
    const ChildResult r = RunHostsim({"info"});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    // The fragments are looked for one by one, so their order and the text between them are not
    // checked. A doubled backslash stands for a backslash and an n in the output, as JSON writes a
    // line break within a string.
    const char* const fragments[] = {
        "{\"type\": 1, \"version\": 53, \"flags\": 97, \"minTracks\": 16, \"maxTracks\": 256, "
        "\"numGlobalParameters\": 1, \"numTrackParameters\": 3, ",
        "{\"type\": 3, \"name\": \"Dummy\", \"description\": \"Dummy\", \"min\": 0, \"max\": "
        "32768, \"noValue\": 65535, \"flags\": 2, \"default\": 0}",
        "{\"type\": 0, \"name\": \"Note\", \"description\": \"Note Parameter\", \"min\": 1, "
        "\"max\": 156, \"noValue\": 0, \"flags\": 0, \"default\": 0}",
        "{\"type\": 2, \"name\": \"Byte\", \"description\": \"Byte Parameter\", \"min\": 0, "
        "\"max\": 128, \"noValue\": 255, \"flags\": 2, \"default\": 0}",
        "{\"type\": 3, \"name\": \"Word\", \"description\": \"Word Parameter\", \"min\": 0, "
        "\"max\": 32768, \"noValue\": 65535, \"flags\": 2, \"default\": 0}",
        "\"numAttributes\": 0, \"name\": \"Ostrel Vexor\", \"shortName\": \"Vexor\", "
        "\"author\": \"Ostrel\", ",
        "\"commands\": \"&Import Python Script...\\nE&xport Python Script...\\n&Update "
        "Import\\nShow Peer Controllers\\nImport State...\\nExport State...\\nShow Console\\n&Watch Import\\n"
        "&Trust This Script\\n&Forget Trust in This Script\\n\"}",
    };
    for (const char* f : fragments) EXPECT_NE(r.out.find(f), std::string::npos) << f << "\n" << r.out;
    // If the first line break is also the last character, the output is a single finished line.
    // The menu's own line breaks do not count, because they are printed as escapes.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
}

TEST(HostsimProgram, RunWithoutScriptTicksAndExitsCleanly) {
    const ChildResult r = RunHostsim({"run", "--ticks", "3", "--fast"});
    ASSERT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    // Tick 3 present and tick 4 absent pin the count from both sides. With no script to load there
    // is nothing to ask about, hence no question either.
    EXPECT_NE(r.err.find("hostsim: tick 3\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("tick 4"), std::string::npos);
    EXPECT_EQ(r.err.find("question"), std::string::npos);
}

TEST(HostsimProgram, BadCommandLinesFailWithAMessage) {
    // Each entry breaks one rule, often just past a limit: channel 16, where 15 is the highest
    // used elsewhere in these tests, note 128, velocity -1, tempo 15 and 501. Ticks count from 1,
    // so @0 is refused, and so is @5 in a run of 4 ticks. Others lack the tick or have text after
    // it, as in 140@3x.
    const std::vector<std::vector<std::string>> cases = {
        {"run", "--ticks", "many"},
        {"run", "--answer", "maybe"},
        {"run", "--bogus"},
        {"dance"},
        {"run", "--midi", "cc 1 7 64"},
        {"run", "--midi", "pitch 1 7 64 @3"},
        {"run", "--midi", "cc 16 7 64 @3"},
        {"run", "--midi", "note 0 128 100 @3"},
        {"run", "--midi", "note 0 60 -1 @3"},
        {"run", "--midi", "cc 0 7 64 @0"},
        {"run", "--midi", "cc 0 7 64 @x"},
        {"run", "--ticks", "4", "--midi", "cc 0 7 64 @5"},
        {"run", "--tempo", "140"},
        {"run", "--tempo", "15@3"},
        {"run", "--tempo", "501@3"},
        {"run", "--tempo", "140@0"},
        {"run", "--tempo", "140@3x"},
        {"run", "--ticks", "4", "--tempo", "140@5"},
        {"run", "--console"},
        {"run", "--value", "Vexor track 0 0"},
        {"run", "--value", "Vexor bar 0 0 1 @3"},
        {"run", "--value", "Vexor global 0 1 @0"},
        {"run", "--value", "Vexor global 0 1 @3 more"},
        {"run", "--value", "Vexor track -1 0 1 @3"},
        {"run", "--ticks", "4", "--value", "Vexor global 0 1 @5"},
        {"run", "-x"},
    };
    for (const auto& args : cases) {
        const ChildResult r = RunHostsim(args);
        // The last argument differs from case to case, so it is enough to name the failing one.
        SCOPED_TRACE(args.back());
        EXPECT_EQ(r.exitCode, 2u);
        EXPECT_NE(r.err.find("hostsim: "), std::string::npos);
        EXPECT_NE(r.err.find("\nusage: hostsim [--module PATH] info\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // A file that is not there is no mistake of the command line.
    const ChildResult missing = RunHostsim({"run", "Z:\\no\\such\\script.py"});
    EXPECT_EQ(missing.exitCode, 2u);
    // The comparison is exact, so the usage text must not follow the message. The exit code alone
    // would not tell this from a bad command line, since both give 2.
    EXPECT_EQ(missing.err, "hostsim: cannot read script Z:\\no\\such\\script.py\n");
}

TEST(HostsimProgram, HelpPrintsTheUsageAndRunsNothing) {
    for (const char* help : {"--help", "-h"}) {
        // The help option stands between run and an otherwise valid option, and still wins over
        // both. The usage goes to standard output with exit code 0, while the same text after a
        // mistake goes to the error output with 2.
        const ChildResult r = RunHostsim({"run", help, "--ticks", "3"});
        EXPECT_EQ(r.exitCode, 0u) << r.err;
        EXPECT_EQ(r.out.find("usage: hostsim [--module PATH] info\n"), 0u) << r.out;
        EXPECT_EQ(r.err.find("tick"), std::string::npos) << r.err;
    }
}

// A tempo change reaches the machines before its tick, as a change of the
// master info, and the song goes at the new tempo from there.
TEST(HostsimProgram, TempoOfTheCommandLineChangesTheMasterInfoBeforeItsTick) {
    const std::string script = WriteTempFile("hostsim_tempo.py",
                                             "import buzz\n"
                                             "buzz.SetEventTarget('OnMasterInfoChange',\n"
                                             "    lambda: print('tempo', buzz.GetMasterInfo()[0]))\n");
    const ChildResult r = RunHostsim({"run", script, "--tempo", "140@4", "--tempo", "90@6", "--ticks", "7", "--fast"});
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    // Everything from the first "tempo" to the end must be these two lines, so a further change or
    // a repeated notice fails. Output before them is allowed.
    EXPECT_EQ(r.out.substr(r.out.find("tempo")), "tempo 140\ntempo 90\n") << r.out;
    // The log names the tick first and then the change given for it, so "@4" shows directly after
    // the line of tick 4.
    EXPECT_NE(r.err.find("hostsim: tick 4\nhostsim: tempo 140 BPM\n"), std::string::npos) << r.err;
}

// The question comes on the second tick, is answered by the watcher, and
// decides whether the script runs; the saved song carries the script back in.
TEST(HostsimProgram, ScriptRunsOnlyWhenTheQuestionIsAnsweredYes) {
    const std::string script = WriteTempFile("hostsim_question.py", "print('script ran')\r\nx = 1\r\n");
    // Creates an empty file just to have a path that the child can save to.
    const std::string saved = WriteTempFile("hostsim_question.song", "");
    const ChildResult no = RunHostsim({"run", script, "--answer", "no", "--ticks", "3", "--fast"});
    EXPECT_EQ(no.exitCode, 0u) << no.err;
    EXPECT_NE(no.err.find("question \"Vexor\": WARNING!\\n\\nYou are about to load a Machine"), std::string::npos)
        << no.err;
    EXPECT_EQ(no.out.find("script ran"), std::string::npos);

    // No --answer is given here, and the script runs: the question is answered yes unless the
    // command line says otherwise.
    const ChildResult yes = RunHostsim({"run", script, "--ticks", "3", "--fast", "--save", saved});
    EXPECT_EQ(yes.exitCode, 0u) << yes.err;
    EXPECT_NE(yes.out.find("script ran"), std::string::npos) << yes.out << yes.err;

    const std::vector<uint8_t> song = FileBytes(saved);
    // The script file has CRLF line ends, but the song holds it with bare line feeds. These 26
    // bytes are therefore shorter than the file.
    const std::string text = "print('script ran')\nx = 1\n";
    // Makes sure that every offset read below lies inside the file. The layout is an int, the text
    // length, the text, the path length and the path, each int taking 4 bytes. More data may
    // follow, hence "at least".
    ASSERT_GE(song.size(), 8 + text.size() + 4 + script.size());
    EXPECT_EQ(IntAt(song, 0), 258);
    EXPECT_EQ(IntAt(song, 4), static_cast<int>(text.size()));
    EXPECT_EQ(std::string(song.begin() + 8, song.begin() + 8 + text.size()), text);
    EXPECT_EQ(IntAt(song, 8 + text.size()), static_cast<int>(script.size()));
    // Three ints come before the path: two ahead of the text and the path length after it. With 26
    // bytes of text the path length is at 34 and the path at 38.
    const size_t pathAt = 12 + text.size();
    EXPECT_EQ(std::string(song.begin() + pathAt, song.begin() + pathAt + script.size()), script);

    // No script is named, so the text that runs can only come from the saved song.
    const ChildResult again = RunHostsim({"run", "--song", saved, "--ticks", "3", "--fast"});
    EXPECT_EQ(again.exitCode, 0u) << again.err;
    EXPECT_NE(again.out.find("script ran"), std::string::npos) << again.out << again.err;
}

// Typed lines run once the script has loaded (tick 2), in order, and the
// song waits for them: a Python line has run before the next tick, however
// long it takes, and a command line reaches OnCommand at the first tick by
// which the line before it has run, before that tick's OnTick.
TEST(HostsimProgram, ConsoleLinesRunInOrderAndTheSongWaitsForThem) {
    const std::string script = WriteTempFile("hostsim_console_order.py",
                                             "import buzz\n"
                                             "ticks = 0\n"
                                             "def on_tick():\n"
                                             "    global ticks\n"
                                             "    ticks += 1\n"
                                             "buzz.SetEventTarget('OnTick', on_tick)\n"
                                             "buzz.SetEventTarget('OnCommand', lambda line: print(line, ticks))\n");
    const ChildResult r = RunHostsim(
        {"run", script, "--console", "import time; time.sleep(0.5); print('slept', script.ticks)", "--console", "/a",
         "--console", "print('then')", "--console", "/b", "--console", "/c", "--ticks", "8", "--fast"});
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    // The line reads script.ticks after sleeping for half a second. A count of 0 shows that no
    // OnTick ran in the meantime, although the song runs with --fast.
    const size_t first = r.out.find("slept 0\n");
    ASSERT_NE(first, std::string::npos) << r.out;
    // "/b" and "/c" come at tick 3 or 4, as soon as the line before them has run.
    const std::string rest = r.out.substr(first);
    // "/a" must see 0 ticks, as it comes before the first OnTick. "/b" waits for the print before
    // it, which may or may not have run by that tick, hence 0 or 1. "/c" follows a command and not
    // a Python line, so it always shares the count of "/b".
    EXPECT_TRUE(rest == "slept 0\n/a 0\nthen\n/b 0\n/c 0\n" || rest == "slept 0\n/a 0\nthen\n/b 1\n/c 1\n") << rest;
}

// MIDI reaches the machine as a host sends it: on the audio thread, which
// ticks it, before the tick it is given for and in the order given.
TEST(HostsimProgram, MidiOfTheCommandLineReachesTheHandlersOnTheAudioThreadBeforeItsTick) {
    // on_tick notes the thread it runs on, and report compares its own thread with that. Before
    // the first tick the noted thread is None, so an event that came too early would be reported
    // as "elsewhere" after 0 ticks.
    const std::string script = WriteTempFile(
        "hostsim_midi.py",
        "import buzz, threading\n"
        "seen = {'ticks': 0, 'thread': None}\n"
        "def on_tick():\n"
        "    seen['ticks'] += 1\n"
        "    seen['thread'] = threading.get_ident()\n"
        "def report(*words):\n"
        "    where = 'on the audio thread' if threading.get_ident() == seen['thread'] else 'elsewhere'\n"
        "    print(*words, 'after', seen['ticks'], 'ticks', where)\n"
        "buzz.SetEventTarget('OnTick', on_tick)\n"
        "buzz.SetEventTarget('OnMidiNote', lambda channel, note, velocity: report('note', channel, note, velocity))\n"
        "buzz.SetEventTarget('OnMidiControlChange', lambda cc, channel, value: report('cc', cc, channel, value))\n");
    // The script loads after the second tick and ticks from the third on.
    const ChildResult r = RunHostsim({"run", script, "--ticks", "6", "--fast", "--midi", "note 2 60 100 @4", "--midi",
                                      "cc 3 7 64 @4", "--midi", "note 2 60 0 @6", "--midi", "cc 15 127 0 @5"});
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    // The script's first tick is number 3, so an event for tick 4 comes after 1 tick, for 5 after
    // 2 and for 6 after 3. The cc for tick 5 precedes the note for tick 6 although it was given
    // later. The command line puts the channel first, while the handler gets the controller first:
    // "cc 3 7 64" prints as "cc 7 3 64".
    const std::string expected =
        "note 2 60 100 after 1 ticks on the audio thread\n"
        "cc 7 3 64 after 1 ticks on the audio thread\n"
        "cc 127 15 0 after 2 ticks on the audio thread\n"
        "note 2 60 0 after 3 ticks on the audio thread\n";
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("hostsim: tick 4\nhostsim: midi note 2 60 100\nhostsim: midi cc 3 7 64\n"), std::string::npos)
        << r.err;
}

// The Tempo menu changes the song's tempo as the song plays; the script hears
// it as a change of the master info.
TEST(HostsimProgram, GuiTempoMenuChangesTheTempo) {
    const std::string tag = "/tmp/vexor-gui-tempo-" + std::to_string(GetCurrentProcessId());
    const std::string heard = "Z:" + tag;
    // A marker left behind under the same process id would end the wait below at once, without any
    // tempo change.
    DeleteFileA(heard.c_str());
    const std::string script = WriteTempFile("gui_tempo.py",
                                             "import buzz\ndef change():\n    print('tempo', buzz.GetMasterInfo()[0])\n"
                                             "    if buzz.GetMasterInfo()[0] == 140: open('" +
                                                 tag +
                                                 "', 'w').close()\n"
                                                 "buzz.SetEventTarget('OnMasterInfoChange', change)\n"
                                                 "open('" +
                                                 tag + ".loaded', 'w').close()\n");
    ASSERT_NE(hostsim::TempoMenuId(140), 0);
    const GuiRun run = RunGui({script}, [&](DWORD, HWND frame) {
        // The script makes this file in its last statement, after it has set its handler. A tempo
        // change posted earlier could go unheard.
        EXPECT_TRUE(WaitForFile(heard + ".loaded")) << "the script did not load";
        PostMessageA(frame, WM_COMMAND, hostsim::TempoMenuId(140), 0);
        // Posting does not wait for the command to be handled, so the marker is what shows that
        // the change arrived. The script makes it only when the tempo reads 140.
        EXPECT_TRUE(WaitForFile(heard)) << "no change to 140 BPM heard";
    });
    EXPECT_TRUE(run.ended);
    EXPECT_NE(run.result.err.find("hostsim: tempo menu: 140 BPM\n"), std::string::npos) << run.result.err;
    EXPECT_NE(run.result.out.find("tempo 140\n"), std::string::npos) << run.result.out;
    DeleteFileA(heard.c_str());
    DeleteFileA((heard + ".loaded").c_str());
}

TEST(HostsimProgram, GuiRunsUntilTheMainWindowIsClosedAndItsMenusRunCommands) {
    // The script (of the child's CPython, which sees the Unix paths) makes a
    // file at a tick that a run without a window never reaches.
    const std::string tag = "/tmp/vexor-gui-ticks-" + std::to_string(GetCurrentProcessId());
    const std::string ticked = "Z:" + tag;
    DeleteFileA(ticked.c_str());
    const std::string script = WriteTempFile("gui_ticks.py",
                                             "import buzz\nn = 0\ndef tick():\n    global n\n    n += 1\n"
                                             "    if n == 12: open('" +
                                                 tag + "', 'w').close()\nbuzz.SetEventTarget('OnTick', tick)\n");
    const GuiRun run = RunGui({script, "--console", "print('typed at the prompt')"}, [&](DWORD process, HWND frame) {
        EXPECT_TRUE(WaitForFile(ticked)) << "no twelfth tick";
        EXPECT_NE(ShowConsoleOf(process, frame), nullptr);
    });
    DeleteFileA(ticked.c_str());
    EXPECT_TRUE(run.ranUntilClosed);
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.result.exitCode, 0u) << run.result.err;
    EXPECT_NE(run.result.out.find("typed at the prompt\n"), std::string::npos) << run.result.out;
    // Showing the console goes through the machine's menu, where it is command 6, so the same step
    // also proves that menu commands reach the machine.
    EXPECT_NE(run.result.err.find("hostsim: command 6 of Vexor"), std::string::npos) << run.result.err;
}

// "&Trust This Script" (line 8) in the program's menu writes the user's own
// trust file; the next run of that script is not asked about, and runs
// though the answer would be No. The file is given back as it was.
TEST(HostsimProgram, AScriptTrustedFromTheMenuRunsWithoutTheQuestionNextTime) {
    // The process id makes the text, and with it the digest, differ between runs. A trust entry
    // from an earlier run thus cannot satisfy the wait below.
    const std::string text = "print('trusted ran', " + std::to_string(GetCurrentProcessId()) + ")\n";
    const std::string script = WriteTempFile("hostsim_trusted.py", text);
    const std::string path = Tamsic::UserTrust().Path();
    std::string before;
    // Keeps the contents for putting them back, reading at most 1 << 20 bytes (1 MiB). The result
    // tells a missing file from an empty one, which decides how it is restored.
    const bool existed = Tamsic::ReadFileBytes(path, before, 1 << 20);
    const std::string digest = Tamsic::Sha256Hex(text);
    const GuiRun run = RunGui({script}, [&](DWORD, HWND frame) {
        PostMessageA(frame, WM_COMMAND, CommandMenuId(0, 8), 0);
        // The menu command is only posted, so the file is read again and again until the digest of
        // the script's text turns up in it.
        EXPECT_TRUE(WaitUntil([&] {
            std::string bytes;
            return Tamsic::ReadFileBytes(path, bytes, 1 << 20) && bytes.find(digest) != std::string::npos;
        })) << path;
    });
    EXPECT_TRUE(run.ended);
    const ChildResult again = RunHostsim({"run", script, "--answer", "no", "--ticks", "3", "--fast"});
    // The second run needs the new entry, so the file is restored only after it, and before the
    // checks. A file that did not exist is deleted, not left behind empty.
    if (existed)
        Tamsic::WriteFileBytes(path, before);
    else
        DeleteFileA(path.c_str());
    EXPECT_EQ(again.exitCode, 0u) << again.err;
    EXPECT_EQ(again.err.find("question"), std::string::npos) << again.err;
    EXPECT_NE(again.out.find("trusted ran"), std::string::npos) << again.out << again.err;
}

// Stores the first child window whose class name contains "ConsolePane" and returns FALSE to stop
// the enumeration there. If none matches, the caller's handle stays as it was, so it must start
// out null.
BOOL CALLBACK FindConsolePane(HWND window, LPARAM param) {
    char name[128] = {};
    GetClassNameA(window, name, sizeof name);
    if (!std::strstr(name, "ConsolePane")) return TRUE;
    *reinterpret_cast<HWND*>(param) = window;
    return FALSE;
}

// The long text is being drawn (or has been) when the close arrives. Both
// prints may reach the pane in one batch; the second then empties it of the
// first, which filled it.
TEST(HostsimProgram, GuiEndsOnCloseAfterALongPrint) {
    const GuiRun run =
        RunGui({"--console", "print('x' * 2000000)", "--console", "print('printed')"}, [](DWORD process, HWND frame) {
            HWND console = ShowConsoleOf(process, frame);
            // A failed ASSERT returns from this lambda only; the checks on how the program ended,
            // after RunGui, still run.
            ASSERT_NE(console, nullptr);
            HWND pane = nullptr;
            EnumChildWindows(console, &FindConsolePane, reinterpret_cast<LPARAM>(&pane));
            ASSERT_NE(pane, nullptr);
            // Up to 300 rounds with a pause of 100 ms, so at least 30 seconds pass before the test
            // gives up.
            for (int i = 0; i < 300; ++i) {
                DWORD_PTR length = 0;
                // A pane that does not answer within 200 ms is taken to be busy with the long
                // text, and 16000 characters or more mean that the text has arrived. Either way it
                // is time for the close. The time limit also keeps a busy pane from blocking the
                // test.
                if (!SendMessageTimeoutA(pane, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, 200, &length) || length >= 16000)
                    return;
                char text[256] = {};
                DWORD_PTR copied = 0;
                const std::string last = "printed\r\n";
                // The other outcome is a pane that holds only a short text ending in the second
                // print. The size check on copied comes before the pointer arithmetic, which would
                // otherwise start in front of the buffer when fewer than 9 characters came back.
                if (length < sizeof text &&
                    SendMessageTimeoutA(pane, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text), SMTO_NORMAL, 200,
                                        &copied) &&
                    copied >= last.size() && std::string(text + copied - last.size()) == last)
                    return;
                Sleep(100);
            }
            ADD_FAILURE() << "nothing printed";
        });
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.result.exitCode, 0u) << run.result.err;
    EXPECT_NE(run.result.out.find("printed\n"), std::string::npos);
}

// A tool window destroyed from outside lets go of its view; showing it again
// makes it anew, and nothing is left bound to the machine once it is gone.
TEST(HostsimProgram, AToolFrameDestroyedFromOutsideEndsCleanly) {
    // One way of losing a tool window: which menu line shows it, the caption it is found by, and
    // whether it is asked for again before the program is closed.
    struct Case {
        const char* what;
        int command;  // the menu line that shows the window
        const char* caption;
        bool showAgain;
    };
    const Case cases[] = {
        {"the console, left alone", 6, "Vexor Console", false},
        {"the console, shown again", 6, "Vexor Console", true},
        {"the peer controllers, shown again", 3, "Vexor Peers", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GuiRun run = RunGui({}, [&c](DWORD process, HWND frame) {
            PostMessageA(frame, WM_COMMAND, CommandMenuId(0, c.command), 0);
            HWND tool = WaitForWindowOf(process, c.caption);
            ASSERT_NE(tool, nullptr);
            // Sent, not posted, so the frame has finished its own teardown before the next step.
            SendMessageA(tool, WM_NCDESTROY, 0, 0);
            if (!c.showAgain) return;
            // Without the new caption the wait below could find the old window and pass although
            // no new one was made.
            SetWindowTextA(tool, "lost");  // the window itself is still there
            PostMessageA(frame, WM_COMMAND, CommandMenuId(0, c.command), 0);
            EXPECT_NE(WaitForWindowOf(process, c.caption), nullptr);
        });
        EXPECT_TRUE(run.ended);
        EXPECT_EQ(run.result.exitCode, 0u) << run.result.err;
    }
}

// A close ends the program whatever the window is doing: F10 or Alt puts the
// menu bar in keyboard mode, whose own loop then runs inside the program's.
TEST(HostsimProgram, GuiEndsOnCloseInEveryStateOfItsMenuBar) {
    // enter only posts messages and returns at once, so entered is a separate test that is polled
    // until the program has really reached the state.
    struct Case {
        const char* what;
        std::function<void(HWND frame)> enter;
        std::function<bool(DWORD process, HWND frame)> entered;  // the program is in that state
    };
    const Case cases[] = {
        {"idle", [](HWND) {}, [](DWORD, HWND) { return true; }},
        {"menu bar in keyboard mode", [](HWND frame) { PostMessageA(frame, WM_SYSCOMMAND, SC_KEYMENU, 0); },
         [](DWORD, HWND frame) { return desktop::InMenuLoop(frame); }},
        {"a menu of the bar open",
         [](HWND frame) {
             // The order matters: the first message starts the menu bar's keyboard loop, and the
             // down key then opens a menu from within it.
             PostMessageA(frame, WM_SYSCOMMAND, SC_KEYMENU, 0);
             PostMessageA(frame, WM_KEYDOWN, VK_DOWN, 0);
         },
         [](DWORD process, HWND frame) { return desktop::InMenuLoop(frame) && desktop::OpenMenuOf(process); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GuiRun run = RunGui({}, [&c](DWORD process, HWND frame) {
            c.enter(frame);
            // The state must be reached before this callback returns; a close that came sooner
            // would test the idle program again.
            EXPECT_TRUE(WaitUntil([&] { return c.entered(process, frame); }));
        });
        // Ending is not enough: a program that quit by itself on entering the menu state would
        // also have ended, so it must have run until it was closed.
        EXPECT_TRUE(run.ranUntilClosed);
        EXPECT_TRUE(run.ended);
        EXPECT_FALSE(run.result.timedOut);
        EXPECT_EQ(run.result.exitCode, 0u) << run.result.err;
    }
}

}  // namespace
