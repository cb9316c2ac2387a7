// The buzz module driven from script code in a real instance whose host is the
// stand-in host: the method table and constants, the output path, event
// targets, host queries, peer controllers, own parameters and argument errors.
#include "hostsim/StandInHost.h"
#include "machine/Vexor.h"
#include "runtime/Garvish.h"
#include "runtime/Guards.h"
#include "tests/WaitUntil.h"
#include "tests/WinThread.h"
#include "tests/gtest.h"
#include "ui/MachineWindows.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using Tamsic::InterpreterEntry;
using Tamsic::PyRef;

namespace {

// An expression and the repr of its value (or its exception).
struct Case {
    // Both members are borrowed pointers, so the strings behind them must live until the case has
    // been evaluated. The expected text is what Eval returns, so a Python string keeps its quotes:
    // the name Synth is expected as 'Synth' with them.
    const char* expression;
    const char* expected;
};

// An instance of the machine in the default song, its console drained of the
// banner, with `m` bound to Synth's handle in __main__.
class BuzzInSong : public ::testing::Test {
protected:
    // Called once for the whole suite, ahead of the first SetUp and so before a machine is made.
    static void SetUpTestSuite() { Tamsic::OnProcessAttach("C:\\Gear\\Vexor.dll"); }

    // The order matters: the host is built on the song and on the Vexor entry in it, and the
    // machine is handed raw pointers to the host and to the song's master record before Init runs.
    // Pieces() then throws away what start-up wrote, so that a test sees its own output. The names
    // buzz and m that the last line defines stay in __main__ for every later Run and Eval.
    void SetUp() override {
        song = hostsim::DefaultSong(&Tamsic::Vexor::info);
        host = std::make_unique<hostsim::StandInHost>(*song, song->Find("Vexor"));
        vexor = std::make_unique<Tamsic::Vexor>(Tamsic::MakeMachineWindows);
        vexor->pCB = host.get();
        vexor->pMasterInfo = &song->master;
        vexor->Init(nullptr);
        Pieces();
        Run("import buzz\nm = buzz.GetMachine('Synth')");
    }

    // The machine goes first because its pCB points at the host without owning it. The song, which
    // the host refers to, outlives both and is freed with the fixture.
    void TearDown() override {
        vexor.reset();
        host.reset();
    }

    // Runs statements in __main__ of the instance's interpreter.
    void Run(const std::string& code) {
        // Declared outside the inner block so that the interpreter has been left by the time the
        // result is checked.
        int failed;
        {
            InterpreterEntry entry(vexor->Interpreter());
            // The buzz functions act on the machine that is current on the calling thread; with
            // none set they raise RuntimeError, as the last test shows.
            Tamsic::t_current = vexor.get();
            failed = PyRun_SimpleString(code.c_str());
        }
        // PyRun_SimpleString prints the traceback and answers -1 when the code raises, so the
        // console text added here holds the Python error. A fatal assertion returns from Run
        // alone: the test that called it goes on.
        ASSERT_EQ(failed, 0) << code << "\n" << Console();
    }

    // The repr of an expression's value in __main__, or "TypeName: message"
    // for the exception it raised.
    std::string Eval(const std::string& expression) {
        // Takes a single expression, because Py_eval_input accepts no statements; those go through
        // Run. Evaluation uses the dictionary of __main__ as both globals and locals, so it sees
        // the names that Run defined there. The expression's side effects last, and several tests
        // build on that from one case to the next.
        InterpreterEntry entry(vexor->Interpreter());
        Tamsic::t_current = vexor.get();
        // Both calls return borrowed references, so nothing is released here.
        PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        PyRef value(PyRun_String(expression.c_str(), Py_eval_input, globals, globals));
        if (!value) {
            // Fetching the exception also clears the interpreter's error indicator, so the next
            // evaluation starts without a pending error.
            PyRef raised(PyErr_GetRaisedException());
            PyRef text(PyObject_Str(raised.get()));
            return std::string(Py_TYPE(raised.get())->tp_name) + ": " + (text ? PyUnicode_AsUTF8(text.get()) : "?");
        }
        PyRef repr(PyObject_Repr(value.get()));
        return repr ? PyUnicode_AsUTF8(repr.get()) : "?";
    }

    // Every text waiting in the console output queue, in order.
    std::vector<std::string> Pieces() {
        std::vector<std::string> pieces;
        // An empty text marks the end of the queue. This works because empty writes are dropped
        // before they are queued; otherwise the loop would stop early at one. Reading also
        // removes, so a second call returns just what was written since.
        for (std::string text; !(text = vexor->Console().PopText()).empty();) pieces.push_back(text);
        return pieces;
    }

    // Cases run in the order given and share the interpreter, so a case may rely on what an
    // earlier one set. A mismatch is recorded with its expression and the remaining cases still
    // run.
    void ExpectAll(const std::vector<Case>& cases) {
        for (const Case& c : cases) EXPECT_EQ(Eval(c.expression), c.expected) << c.expression;
    }

    // Empties the queue like Pieces, losing the borders between texts. Tests also call it for that
    // effect alone, to discard the output of their preparation before they check for silence.
    std::string Console() {
        std::string all;
        for (const std::string& piece : Pieces()) all += piece;
        return all;
    }

    // Refers to the live entry in the song, so a change made through it is seen by the host's next
    // answer.
    hostsim::StandInMachine& Synth() { return *song->Find("Synth"); }

    // Declared in order of dependence: members are destroyed in reverse, so even without TearDown
    // the machine would go before the host and the host before the song.
    std::unique_ptr<hostsim::Song> song;
    std::unique_ptr<hostsim::StandInHost> host;
    std::unique_ptr<Tamsic::Vexor> vexor;
};

}  // namespace

TEST_F(BuzzInSong, MethodTableHasTheFixedOrderThenTheMachinesOwnFunctions) {
    // A module's dictionary keeps insertion order, so comparing the whole list pins the order as
    // well as the names: a function added, renamed or moved in the table fails here.
    EXPECT_EQ(Eval("[n for n, v in vars(buzz).items() if type(v).__name__ == 'builtin_function_or_method']"),
              "['write', 'SetEventTarget', 'GetEventTarget', 'GetMachineNames', 'GetMachine', "
              "'GetThisMachine', 'GetMachineName', 'GetMachineInfo', 'UnpackMachineInfo', "
              "'GetPeerCtrlTarget', 'SetPeerCtrlTarget', 'SendPeerCtrlChange', "
              "'SendPeerCtrlChangeNextTick', 'GetMasterInfo', 'GetPeerCtrlName', 'SetPeerCtrlName', "
              "'GetParameter', 'GetParameterValue', 'GetTrackCount', 'ClearPeerCtrlTarget', "
              "'AreMachinesEqual', 'GetPeerCtrlValue', 'GetMachineTrackCount', 'GetMachineMaxTracks', "
              "'GetMachineMinTracks', 'GetSongPosition', 'SetSongPosition', 'GetLoopStart', 'GetLoopEnd', "
              "'GetSongEnd', 'Play', 'Stop', 'Dump', 'GetMachinePosition', 'SetMachinePosition', "
              "'SetNumberOfTracks', 'CreatePattern', 'GetPattern', 'GetPatternName', 'RenamePattern', "
              "'DeletePattern', 'GetPatternData', 'SetPatternData', 'SchedulePeerCtrlChange', "
              "'ClearScheduledPeerCtrlChanges', 'GetScheduledPeerCtrlChangeCount', 'SetTimeBudget', 'PostMessage', "
              "'GetSkippedTicks', 'flush']");
}

TEST_F(BuzzInSong, FiftyTwoIntegerConstantsInOrderThenTheMachinesOwn) {
    // The test on the exact type leaves out bools and the module's strings. PI is in the list
    // because the module defines it as the integer 3, not as a float.
    EXPECT_EQ(Eval("[(n, v) for n, v in vars(buzz).items() if type(v) is int]"),
              "[('MI_VERSION', 53), ('PI', 3), ('MAX_BUFFER_LENGTH', 256), ('MT_MASTER', 0), "
              "('MT_GENERATOR', 1), ('MT_EFFECT', 2), ('NOTE_NO', 0), ('NOTE_OFF', 255), ('NOTE_MIN', 1), "
              "('NOTE_MAX', 156), ('SWITCH_OFF', 0), ('SWITCH_ON', 1), ('SWITCH_NO', 255), ('WAVE_MIN', 1), "
              "('WAVE_MAX', 200), ('WAVE_NO', 0), ('MPF_WAVE', 1), ('MPF_STATE', 2), ('MPF_TICK_ON_EDIT', 4), "
              "('MIF_MONO_TO_STEREO', 1), ('MIF_PLAYS_WAVES', 2), ('MIF_USES_LIB_INTERFACE', 4), "
              "('MIF_USES_INSTRUMENTS', 8), ('MIF_DOES_INPUT_MIXING', 16), ('MIF_NO_OUTPUT', 32), "
              "('MIF_CONTROL_MACHINE', 64), ('MIF_INTERNAL_AUX', 128), ('WM_NOIO', 0), ('WM_READ', 1), "
              "('WM_WRITE', 2), ('WM_READWRITE', 3), ('SF_PLAYING', 1), ('SF_RECORDING', 2), ('pt_note', 0), "
              "('pt_switch', 1), ('pt_byte', 2), ('pt_word', 3), ('WF_LOOP', 1), ('WF_STEREO', 8), "
              "('WF_BIDIR_LOOP', 16), ('OWF_SINE', 0), ('OWF_SAWTOOTH', 1), ('OWF_PULSE', 2), "
              "('OWF_TRIANGLE', 3), ('OWF_NOISE', 4), ('OWF_303_SAWTOOTH', 5), ('EIF_SUSTAIN', 1), "
              "('EIF_LOOP', 2), ('P_GLOBAL', 1), ('P_TRACK', 2), ('VEXOR_VERSION', 5), "
              "('MAX_PEERCTRLS', 256), ('MAX_SCHEDULED_CHANGES', 4096)]");
}

// The stub that editors read names what the module has, with the arguments
// that the functions' own signatures (their docstrings' first lines) give.
TEST_F(BuzzInSong, TheStubAndTheModuleAgree) {
    // The stub is parsed, not imported, so nothing in it is run. The path sits in a raw Python
    // string so that backslashes in it survive. inspect.signature can read a built-in function
    // only if its docstring starts with a signature line, so a function lacking one makes this Run
    // fail.
    Run("import ast, inspect\n"
        "stub = ast.parse(open(r'" VEXOR_BUZZ_STUB
        "').read())\n"
        "stub_functions = {f.name: [a.arg for a in f.args.posonlyargs + f.args.args]\n"
        "                  for f in stub.body if isinstance(f, ast.FunctionDef)}\n"
        "stub_constants = {a.target.id for a in stub.body if isinstance(a, ast.AnnAssign)}\n"
        "functions = {n: list(inspect.signature(f).parameters) for n, f in vars(buzz).items()\n"
        "             if type(f).__name__ == 'builtin_function_or_method'}\n"
        "constants = {n for n, v in vars(buzz).items() if type(v) is int}\n"
        "undocumented = [n for n in functions if not getattr(buzz, n).__doc__]");
    // The symmetric difference holds names found on one side only, so the empty list proves both
    // directions at once: nothing missing from the stub and nothing in it that the module lacks.
    EXPECT_EQ(Eval("sorted(set(functions) ^ set(stub_functions))"), "[]");
    // Parameter names are compared as lists, so their order counts too. A function absent from the
    // stub gives None, which equals no list.
    EXPECT_EQ(Eval("[n for n in functions if functions[n] != stub_functions.get(n)]"), "[]");
    EXPECT_EQ(Eval("sorted(constants ^ stub_constants)"), "[]");
    EXPECT_EQ(Eval("undocumented"), "[]");
}

TEST_F(BuzzInSong, PrintArrivesAsTextThenLineFeedAndEmptyTextsAreDropped) {
    // print writes its text and its line end separately, hence two pieces from one call. The two
    // empty writes after it must leave no piece at all.
    Run("print('hello')\nbuzz.write('')\nprint('', end='')");
    EXPECT_EQ(Pieces(), (std::vector<std::string>{"hello", "\n"}));
}

TEST_F(BuzzInSong, ConsoleTextIsCodePageBytesAndNeverFails) {
    // The doubled backslashes leave the escapes for Python to decode. Byte 0x81 has no character
    // in cp1252, so it is carried as U+DC81, that is 0xDC00 + 0x81, and is written back as 0x81.
    // U+D800 lies outside the range used for such bytes and becomes a question mark.
    const Case cases[] = {
        {"buzz.write('plain')", "plain"},   {"buzz.write('a\\u4e2db')", "a?b"},  // not in the code page
        {"buzz.write('\\u20ac')", "\x80"},                                       // the euro sign's cp1252 byte
        {"buzz.write('\\udc81')", "\x81"},   // an escaped host byte goes back unchanged
        {"buzz.write('x\\ud800y')", "x?y"},  // a lone surrogate
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Eval(c.expression), "None") << c.expression;
        // Reading the console empties it, so each case is compared with its own output alone.
        EXPECT_EQ(Console(), c.expected) << c.expression;
    }
}

TEST_F(BuzzInSong, TracebacksGoToTheConsole) {
    Run("try:\n    1/0\nexcept ZeroDivisionError:\n    import traceback; traceback.print_exc()");
    EXPECT_NE(Console().find("ZeroDivisionError: division by zero"), std::string::npos);
}

TEST_F(BuzzInSong, EventTargetsAreMatchedExactlyAndNoneSwitchesOff) {
    Run("def f(): pass");
    // The cases form one sequence: OnTick is set, read back, survives the refused lower-case name,
    // and is cleared at the end. An unknown name answers 0 and raises nothing.
    ExpectAll({
        {"buzz.SetEventTarget('OnTick', f)", "1"},
        {"buzz.GetEventTarget('OnTick') is f", "True"},
        {"buzz.SetEventTarget('ontick', f)", "0"},
        {"buzz.GetEventTarget('ontick')", "None"},
        {"buzz.SetEventTarget('OnWork', 5)", "1"},  // callability is not checked
        {"buzz.GetEventTarget('OnWork')", "5"},
        {"buzz.GetEventTarget('OnStop')", "None"},
        {"buzz.SetEventTarget('OnTick', None)", "1"},
        {"buzz.GetEventTarget('OnTick')", "None"},
    });
    // The machine's own slots must agree with what the script sees. None leaves a null pointer,
    // not a reference to the None object, while OnWork still holds the 5 stored above.
    EXPECT_EQ(vexor->Slot(Tamsic::kOnTick).callable, nullptr);
    EXPECT_NE(vexor->Slot(Tamsic::kOnWork).callable, nullptr);
}

TEST_F(BuzzInSong, MachinesAndDescriptions) {
    // Each call makes a new handle object, so two handles of one machine differ under the is
    // operator. AreMachinesEqual is the way for a script to compare the machines behind them.
    ExpectAll({
        {"buzz.GetMachine('Nobody')", "None"},
        {"buzz.GetMachineNames()", "['Master', 'Synth', 'Delay', 'Vexor']"},
        {"buzz.GetThisMachine() is buzz.GetThisMachine()", "False"},
        {"buzz.AreMachinesEqual(buzz.GetThisMachine(), buzz.GetThisMachine())", "1"},
        {"buzz.AreMachinesEqual(buzz.GetThisMachine(), m)", "0"},
        {"buzz.GetMachineName(buzz.GetThisMachine())", "'Vexor'"},
        {"buzz.GetMachineName(m)", "'Synth'"},
        {"buzz.GetMachineTrackCount(m)", "4"},
        {"buzz.GetMachineMinTracks(m)", "1"},
        {"buzz.GetMachineMaxTracks(m)", "16"},
    });
}

// A handle of one kind is refused where another is wanted, before its
// pointer is read as something it is not; any kind can be dumped, and a null
// handle (Synth has no attributes) passes as any.
TEST_F(BuzzInSong, HandlesOfTheWrongKindAreRefusedNamingTheKindWanted) {
    // The attribute handle is taken from Delay because item 9 of Synth's description is a null
    // handle, which would pass as any kind and so could not be refused.
    Run("d = buzz.GetMachineInfo(m)\na = buzz.UnpackMachineInfo(buzz.GetMachineInfo(buzz.GetMachine('Delay')))[9]");
    Console();
    // The refused SetPeerCtrlTarget is followed by a read of the same slot: None shows that the
    // wrong handle was rejected before anything was bound.
    ExpectAll({
        {"buzz.UnpackMachineInfo(buzz.GetThisMachine())",
         "TypeError: UnpackMachineInfo() argument must be a description handle, not a machine handle"},
        {"buzz.GetMachineMaxTracks(d)",
         "TypeError: GetMachineMaxTracks() argument must be a machine handle, not a description handle"},
        {"buzz.GetMachineInfo(d)",
         "TypeError: GetMachineInfo() argument must be a machine handle, not a description handle"},
        {"buzz.SetPeerCtrlTarget(0, d, 1, 2)",
         "TypeError: SetPeerCtrlTarget() argument must be a machine handle, not a description handle"},
        {"buzz.GetPeerCtrlTarget(0)", "None"},
        {"buzz.AreMachinesEqual(m, a)",
         "TypeError: AreMachinesEqual() argument must be a machine handle, not an attribute handle"},
        {"buzz.DeletePattern(m, m)",
         "TypeError: DeletePattern() argument must be a pattern handle, not a machine handle"},
        {"buzz.Dump(d, 0, 0)", "None"},
        {"buzz.AreMachinesEqual(m, buzz.UnpackMachineInfo(d)[9])", "0"},
        {"repr(d).startswith('<buzz description handle ')", "True"},
    });
    // Neither the refusals nor a Dump of zero bytes may write to the console.
    EXPECT_EQ(Console(), "");
}

TEST_F(BuzzInSong, HostNamesCrossInTheCodePage) {
    Synth().name = "Synth\x80\x81";
    // A name must survive the round trip from host bytes to Python text and back, or a script
    // could not look up a machine by a name it was given. Where buzz.write puts a question mark
    // for an unknown character, a lookup raises, since a replaced character could match another
    // machine.
    ExpectAll({
        {"buzz.GetMachineName(m)", "'Synth€\\udc81'"},
        {"buzz.AreMachinesEqual(buzz.GetMachine('Synth€\\udc81'), m)", "1"},
        {"buzz.GetMachine('Synth\\u4e2d')", "ValueError: GetMachine() argument cannot be written in code page 1252"},
        {"buzz.GetMachine('Synth\\0')", "ValueError: GetMachine() argument contains a null character"},
    });
}

TEST_F(BuzzInSong, UnpackMachineInfoOfSynth) {
    Run("info = buzz.UnpackMachineInfo(buzz.GetMachineInfo(m))");
    // Item 9 is a handle, whose repr is not a fixed text, so it is cut out of the comparison and
    // checked by type below. The slices account for all 14 items: nine before it and four after
    // it.
    EXPECT_EQ(Eval("len(info), info[:9], info[10:]"),
              "(14, [1, 53, 0, 1, 16, 3, 2, "
              "[[2, 'Volume', 'Volume', 0, 254, 255, 2, 128], "
              "[2, 'Cutoff', 'Filter cutoff', 0, 127, 255, 2, 64], "
              "[2, 'Resonance', 'Filter resonance', 0, 127, 255, 2, 32], "
              "[0, 'Note', 'Note', 1, 156, 0, 0, 0], "
              "[2, 'Velocity', 'Note velocity', 0, 127, 255, 2, 100]], 0], "
              "['Stand-in Synth', 'Synth', 'Stand-in host', None])");
    EXPECT_EQ(Eval("type(info[9]) is type(m)"), "True");
}

TEST_F(BuzzInSong, GetMasterInfoReadsTheLiveRecord) {
    // Assigning into the existing object keeps the machine's pMasterInfo pointer valid. The last
    // three fields given here are not part of the tuple that the script gets.
    song->master = CMasterInfo{140, 6, 48000, 3428, 17, 14.0f, 1, 0, nullptr};
    EXPECT_EQ(Eval("buzz.GetMasterInfo()"), "(140, 6, 48000, 3428, 17, 14.0)");
    // Changed with no call into the machine: the next read must show 90, which a copy taken
    // earlier would not.
    song->master.BeatsPerMin = 90;
    EXPECT_EQ(Eval("buzz.GetMasterInfo()[0]"), "90");
}

TEST_F(BuzzInSong, SongPositionTransportAndMachinePositions) {
    ExpectAll({
        {"buzz.SetSongPosition(12)", "None"},
        {"buzz.GetSongPosition()", "12"},
        {"(buzz.GetLoopStart(), buzz.GetLoopEnd(), buzz.GetSongEnd())", "(0, 16, 16)"},
        {"buzz.Play()", "None"},
        {"buzz.SetMachinePosition(m, 1.5, -2.0)", "None"},
        {"buzz.GetMachinePosition(m)", "(1.5, -2.0)"},
    });
    // Checked in the song itself, so that a position merely remembered on the script's side would
    // not pass. Playing is checked before Stop is evaluated, as each needs its own moment.
    EXPECT_EQ(song->songPosition, 12);
    EXPECT_TRUE(song->playing);
    EXPECT_EQ(Eval("buzz.Stop()"), "None");
    EXPECT_FALSE(song->playing);
}

TEST_F(BuzzInSong, DumpWritesHexAndColumnInSixteenByteLines) {
    // The first 20 bytes of Synth's description, in memory order.
    CMachineInfo& info = Synth().info;
    // The fields are stored little-endian, so 0x64636261 lies in memory as 61 62 63 64 and shows
    // as abcd. The values are chosen to cover the borders of the text column: 1F and 00 become
    // dots, 20 stays a space, and 7F, 80 and 81 pass through as they are.
    info.Type = 0x64636261;       // a b c d
    info.Version = 0x00201F41;    // A, unit separator, space, zero
    info.Flags = 0x7E7F8081;      // 81 80 7F ~
    info.minTracks = 0x0A0D0948;  // H, tab, return, line feed
    info.maxTracks = 0x34333231;  // 1 2 3 4
    Run("d = buzz.GetMachineInfo(m)");
    EXPECT_EQ(Eval("buzz.Dump(d, 0, 20)"), "None");
    // Twenty bytes make a full line of 16 and a rest of 4, each a text of its own. The full line
    // ends in a line feed and the last, short one does not.
    EXPECT_EQ(Pieces(),
              (std::vector<std::string>{"61 62 63 64 41 1F 20 00 81 80 7F 7E 48 09 0D 0A   abcdA. .\x81\x80\x7F~H...\n"
                                        "31 32 33 34   1234"}));
    EXPECT_EQ(Eval("buzz.Dump(d, 16, 4)"), "None");
    EXPECT_EQ(Console(), "31 32 33 34   1234");
}

TEST_F(BuzzInSong, DumpOfNothingOrOfUnreadableMemory) {
    Run("d = buzz.GetMachineInfo(m)\np = buzz.GetPattern(m, 0)");  // the stand-in has no patterns
    // GetPattern is a disabled function and writes its notice, which would otherwise fail the
    // check for an empty console at the end.
    Pieces();
    // A length of zero or less is no error and writes nothing. The last two cases fail for
    // different reasons: p holds a null pointer, while d is valid but the range of 0x7fffffff
    // bytes runs far beyond what can be read.
    ExpectAll({
        {"buzz.Dump(d, 0, 0)", "None"},
        {"buzz.AreMachinesEqual(m, buzz.UnpackMachineInfo(d)[9])", "0"},
        {"buzz.Dump(d, 0, -1)", "None"},
        {"buzz.Dump(p, 0, 4)", "ValueError: Dump() range is not readable memory"},
        {"buzz.Dump(d, 0, 0x7fffffff)", "ValueError: Dump() range is not readable memory"},
    });
    // The oversized range starts in readable memory, so the empty console shows that the range is
    // checked before the first line is written.
    EXPECT_EQ(Console(), "");
}

TEST_F(BuzzInSong, DisabledFunctionsWriteTheirNoticeAndAnswer) {
    const struct {
        const char* call;
        const char* name;
        const char* result;
    } cases[] = {
        {"buzz.SetNumberOfTracks(m, 2)", "SetNumberOfTracks", "None"},
        {"buzz.CreatePattern(m, 'p', 16)", "CreatePattern", "None"},
        {"type(buzz.GetPattern(m, 7)) is type(m)", "GetPattern", "True"},
        {"buzz.GetPatternName(m, p)", "GetPatternName", "'FIXME'"},
        {"buzz.RenamePattern(p, 'a', 'b')", "RenamePattern", "None"},
        {"buzz.DeletePattern(m, p)", "DeletePattern", "None"},
        {"buzz.GetPatternData(m, p, 0, 0, 0, 0)", "GetPatternData", "None"},
        {"buzz.SetPatternData(m, p, 0, 0, 0, 0, 0)", "SetPatternData", "None"},
    };
    Run("p = buzz.GetPattern(m, 7)");
    Console();
    // Cleared after p was made, so that the GetPattern call of the preparation is not counted with
    // the one in the table.
    host->calls.clear();
    for (const auto& c : cases) {
        EXPECT_EQ(Eval(c.call), c.result) << c.call;
        EXPECT_EQ(Console(), std::string("Function disabled due to hackiness: ") + c.name + "()\n");
    }
    // Of the GetPattern calls just the one in the table is left, with its index 7: the function
    // writes its notice and still asks the host.
    const std::vector<hostsim::CallRecord> patterns = host->CallsTo(19);
    ASSERT_EQ(patterns.size(), 1u);
    EXPECT_EQ(patterns[0].args, std::vector<intptr_t>{7});
}

// A disabled function refuses its arguments as it always did, each handle
// checked for its own kind, and writes no notice then. The host has no
// patterns: p is a null handle, which passes as any kind.
TEST_F(BuzzInSong, DisabledFunctionsRefuseWrongArgumentsWithoutTheNotice) {
    Run("p = buzz.GetPattern(m, 7)\nd = buzz.GetMachineInfo(m)");
    Console();
    // These are tails of messages: the loop puts the function's name in front of them, so one text
    // serves every function that wants that kind of handle.
    const char* const machineWanted = "() argument must be a machine handle, not a description handle";
    const char* const patternWanted = "() argument must be a pattern handle, not a machine handle";
    const std::string cases[][2] = {
        {"SetNumberOfTracks(d, 2)", machineWanted},
        {"SetNumberOfTracks(m, 'x')", "() argument: 'str' object cannot be interpreted as an integer"},
        {"CreatePattern(d, 'a', 16)", machineWanted},
        {"CreatePattern(m, 5, 16)", "() argument 2 must be str, not int"},
        {"GetPattern(d, 7)", machineWanted},
        {"GetPatternName(d, p)", machineWanted},
        {"GetPatternName(m, m)", patternWanted},
        {"RenamePattern(m, 'a', 'b')", patternWanted},
        {"RenamePattern(p, 'a', 2)", "() argument 3 must be str, not int"},
        {"DeletePattern(d, p)", machineWanted},
        {"GetPatternData(m, m, 0, 0, 0, 0)", patternWanted},
        {"GetPatternData(m, p, 0, 0, 0)", "() takes exactly 6 arguments (5 given)"},
        {"SetPatternData(d, p, 0, 0, 0, 0, 0)", machineWanted},
        {"SetPatternData(m, p, 0, 0, 0, 0, 'v')", "() argument: 'str' object cannot be interpreted as an integer"},
    };
    for (const auto& [call, error] : cases) {
        // The name is the call's text up to the parenthesis: "GetPattern(d, 7)" gives GetPattern,
        // and the expected result becomes "TypeError: GetPattern() argument must be a machine
        // handle, not a description handle".
        const std::string function = call.substr(0, call.find('('));
        EXPECT_EQ(Eval("buzz." + call), "TypeError: " + function + error) << call;
    }
    EXPECT_EQ(Console(), "");
}

TEST_F(BuzzInSong, ArgumentErrorsNameTheFunction) {
    const struct {
        const char* call;
        const char* named;
    } cases[] = {
        {"buzz.write(5)", "write"},
        {"buzz.write()", "write"},
        {"buzz.SetEventTarget(1, None)", "SetEventTarget"},
        {"buzz.GetMachine(b'Synth')", "GetMachine"},
        {"buzz.GetMachineName('Synth')", "GetMachineName"},
        {"buzz.UnpackMachineInfo(None)", "UnpackMachineInfo"},
        {"buzz.GetMasterInfo(1)", "GetMasterInfo"},
        {"buzz.SetSongPosition('1')", "SetSongPosition"},
        {"buzz.Dump(m, 'a', 1)", "Dump"},
        {"buzz.SetMachinePosition(m, 'x', 1.0)", "SetMachinePosition"},
        {"buzz.GetPatternName(m, 1)", "GetPatternName"},
        {"buzz.SetPeerCtrlTarget(0, None, 1, 2)", "SetPeerCtrlTarget"},
        {"buzz.SendPeerCtrlChange(0, 1)", "SendPeerCtrlChange"},
        {"buzz.SendPeerCtrlChange(0, 'x', 1)", "SendPeerCtrlChange"},
        {"buzz.SendPeerCtrlChangeNextTick(0, 1.5, 1)", "SendPeerCtrlChangeNextTick"},
        {"buzz.SetPeerCtrlName(0, 5)", "GetPeerCtrlName"},
        {"buzz.AreMachinesEqual(m, 'm')", "AreMachinesEqual"},
        {"buzz.GetParameter(0.5, 0)", "GetParameter"},
        {"buzz.GetTrackCount(1)", "GetTrackCount"},
        {"buzz.SetTimeBudget('250')", "SetTimeBudget"},
        {"buzz.SetTimeBudget(2.5)", "SetTimeBudget"},
        {"buzz.SetTimeBudget()", "SetTimeBudget"},
    };
    for (const auto& c : cases) {
        const std::string result = Eval(c.call);
        // Searching backwards from position 0 can match at the very start only, so this is a test
        // for a prefix. The wording after the parentheses is left free.
        EXPECT_EQ(result.rfind(std::string("TypeError: ") + c.named + "()", 0), 0u) << c.call << " -> " << result;
    }
    EXPECT_EQ(Eval("buzz.SetPeerCtrlName(0, 'a\\u4e2d')"),
              "ValueError: GetPeerCtrlName() argument cannot be written in code page 1252");
    // A text with a NUL is refused whole, not cut at the NUL.
    EXPECT_EQ(Eval("buzz.write('cut\\x00here')"), "ValueError: write() argument: embedded null character");
    // A negative budget and one too large for the C type are told apart: -1 is a ValueError, while
    // 2**40 needs 41 bits and overflows in the conversion.
    EXPECT_EQ(Eval("buzz.SetTimeBudget(-1)"), "ValueError: SetTimeBudget() argument must not be negative");
    EXPECT_EQ(Eval("buzz.SetTimeBudget(2**40)").rfind("OverflowError: SetTimeBudget() argument: ", 0), 0u);
    // A send's ints beyond the inline path's reach still meet the parser's checks.
    EXPECT_EQ(Eval("buzz.SendPeerCtrlChange(0, 0, 2**40)").rfind("OverflowError: ", 0), 0u);
    EXPECT_EQ(Console(), "");
}

TEST_F(BuzzInSong, SlotNumbersOutsideZeroTo255AnswerNone) {
    std::vector<Case> cases;
    std::vector<std::string> texts;
    // All four numbers fit a 32-bit int, 2**30 included, so they get past argument parsing and
    // meet the check of the slot range. With eight calls for each, 32 expressions are tried.
    for (const char* slot : {"256", "-1", "1000000", "2**30"}) {
        for (const char* pattern :
             {"buzz.GetPeerCtrlTarget(%s)", "buzz.SetPeerCtrlTarget(%s, m, 1, 2)", "buzz.SendPeerCtrlChange(%s, 0, 1)",
              "buzz.SendPeerCtrlChangeNextTick(%s, 0, 1)", "buzz.GetPeerCtrlName(%s)", "buzz.SetPeerCtrlName(%s, 'x')",
              "buzz.ClearPeerCtrlTarget(%s)", "buzz.GetPeerCtrlValue(%s, 0)"}) {
            char text[128];
            std::snprintf(text, sizeof text, pattern, slot);
            texts.push_back(text);
        }
    }
    // The cases point into the strings, so they are built once texts is complete: a push_back that
    // moved the vector's elements would leave earlier pointers dangling.
    for (const std::string& text : texts) cases.push_back({text.c_str(), "None"});
    ExpectAll(cases);
    // None alone could also hide a call that was made and ignored, so the host's record must show
    // that none of these reached it.
    EXPECT_TRUE(host->CallsTo(35).empty());
    EXPECT_TRUE(host->CallsTo(86).empty());
}

TEST_F(BuzzInSong, UnboundControllersAnswerNoneAndSendNothing) {
    // Slot 255 is the highest valid one, so it answers with the name of an unnamed controller
    // where 256 answers None.
    ExpectAll({
        {"buzz.GetPeerCtrlTarget(0)", "None"},
        {"buzz.GetPeerCtrlValue(0, 0)", "None"},
        {"buzz.SendPeerCtrlChange(0, -1, 100)", "None"},
        {"buzz.ClearPeerCtrlTarget(5)", "None"},
        {"buzz.GetPeerCtrlName(255)", "'Unnamed'"},
    });
    EXPECT_TRUE(host->CallsTo(86).empty());
}

TEST_F(BuzzInSong, BindReadSendAndClearAController) {
    // The steps depend on each other: the slot is bound to Synth's third global parameter, read at
    // its default of 32, set to 100 and read again. The target's handle is compared through
    // AreMachinesEqual because every call returns a new one.
    ExpectAll({
        {"buzz.SetPeerCtrlTarget(0, m, buzz.P_GLOBAL, 2)", "1"},
        {"buzz.GetPeerCtrlTarget(0)[1:]", "(1, 2)"},
        {"buzz.AreMachinesEqual(buzz.GetPeerCtrlTarget(0)[0], m)", "1"},
        {"buzz.GetPeerCtrlTarget(0)[0] is buzz.GetPeerCtrlTarget(0)[0]", "False"},
        {"buzz.GetPeerCtrlValue(0, 0)", "32"},  // Resonance's default
        {"buzz.SendPeerCtrlChange(0, -1, 100)", "None"},
        {"buzz.GetPeerCtrlValue(0, 0)", "100"},
    });
    EXPECT_EQ(Synth().globalValues[2], 100);

    // A send for the next tick goes into the song's queue instead of being applied at once. The
    // size is asserted, not just expected, because the next line reads the first element.
    EXPECT_EQ(Eval("buzz.SendPeerCtrlChangeNextTick(0, -1, 7)"), "None");
    ASSERT_EQ(song->queued.size(), 1u);
    EXPECT_EQ(song->queued[0].value, 7);

    ExpectAll({
        {"buzz.ClearPeerCtrlTarget(0)", "None"},
        {"buzz.GetPeerCtrlTarget(0)", "None"},
        // A handle of a null pointer binds nothing.
        {"buzz.SetPeerCtrlTarget(1, buzz.UnpackMachineInfo(buzz.GetMachineInfo(m))[9], 1, 0)", "0"},
        {"buzz.GetPeerCtrlTarget(1)", "None"},
    });
}

TEST_F(BuzzInSong, RenamingAControllerStoresCodePageBytes) {
    ExpectAll({
        {"buzz.SetPeerCtrlName(3, 'Cut\\u20ac')", "None"},
        {"buzz.GetPeerCtrlName(3)", "'Cut€'"},
    });
    // The controller keeps the name in the host's encoding, where the euro sign is the single byte
    // 0x80; the script gets it decoded again.
    EXPECT_EQ(vexor->Peer(3)->GetName(), "Cut\x80");
}

TEST_F(BuzzInSong, OwnTrackParametersWithinTheTrackCount) {
    // The test writes straight into the block that the machine reads its track values from. Using
    // the last track makes the offset of a whole track count as well as the offset inside it.
    auto* values = static_cast<uint8_t*>(vexor->TrackVals);
    const int last = vexor->NumTracks() - 1;
    const int trackSize = Tamsic::Vexor::trackSize;
    values[last * trackSize + 0] = 49;    // note
    values[last * trackSize + 1] = 69;    // byte
    // The low byte comes first: 0x34 + 0x12 * 256 is 0x1234, the 4660 expected below.
    values[last * trackSize + 2] = 0x34;  // word, little-endian
    values[last * trackSize + 3] = 0x12;
    const std::string t = std::to_string(last);
    const std::string count = std::to_string(last + 1);
    // The pointers from c_str() on temporary strings stay valid because temporaries live until the
    // end of the full expression, which here is the whole ExpectAll call. Storing these cases in a
    // variable first would leave them dangling.
    ExpectAll({
        {"buzz.GetTrackCount()", count.c_str()},
        {("buzz.GetParameter(" + t + ", 0)").c_str(), "49"},
        {("buzz.GetParameter(" + t + ", 1)").c_str(), "69"},
        {("buzz.GetParameter(" + t + ", 2)").c_str(), "4660"},
        {("buzz.GetParameter(" + count + ", 0)").c_str(), "None"},
        {"buzz.GetParameter(-1, 0)", "None"},
        {"buzz.GetParameter(0, 3)", "None"},
        {"buzz.GetParameter(0, -1)", "None"},
        {("buzz.GetParameterValue(" + count + ", 0)").c_str(), "None"},
        {"buzz.GetParameterValue(0, 3)", "None"},
    });
    // GetParameter is answered from the machine's own block, and the two GetParameterValue calls
    // out of range are refused before the host is asked.
    EXPECT_TRUE(host->CallsTo(80).empty());

    // The value does not matter here, only how the request reaches the host: this machine, group 2
    // (which is P_TRACK), track 1, parameter 2.
    Eval("buzz.GetParameterValue(1, 2)");
    const std::vector<hostsim::CallRecord> reads = host->CallsTo(80);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].args, (std::vector<intptr_t>{reinterpret_cast<intptr_t>(vexor->ThisMachine()), 2, 1, 2}));

    // With three tracks the valid indexes are 0 to 2, so 3 is the first to be refused.
    vexor->SetNumTracks(3);
    ExpectAll({{"buzz.GetTrackCount()", "3"}, {"buzz.GetParameter(3, 0)", "None"}});
    // A track count beyond the value block's tracks still reads only inside it.
    vexor->SetNumTracks(100000);
    EXPECT_EQ(Eval("buzz.GetParameter(99999, 0)"), "None");
}

// A thread of the interpreter that a script started prints and calls the
// host while another thread holds the machine's lock and the process lock
// and waits for nothing: the print needs neither lock, and the call waits
// only for the process lock, which no holder keeps while it waits for a GIL.
TEST_F(BuzzInSong, AThreadsPrintNeedsNoLockAndItsHostCallWaitsOnlyForTheProcessLock) {
    // Fetched in a scope of its own, so that the entry has been left before the locks are taken
    // below and the new thread can get the GIL.
    PyInterpreterState* interpreter = nullptr;
    {
        InterpreterEntry entry(vexor->Interpreter());
        interpreter = PyThreadState_Get()->interp;
    }
    HANDLE printed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> called{false};
    // Declared outside the block that holds the locks, because the thread can finish only after
    // that block has ended.
    std::unique_ptr<WinThread> scriptThread;
    {
        Tamsic::MachineLockHeld machineLock(vexor->Lock());
        Tamsic::ProcessLock lock;
        scriptThread = std::make_unique<WinThread>([&] {
            // A new thread has no state in this interpreter: it makes one and attaches with it,
            // which takes the GIL without going through the machine's lock.
            PyThreadState* state = PyThreadState_New(interpreter);
            PyEval_RestoreThread(state);
            // The current machine is kept per thread, so the new thread must name it before it
            // uses buzz.
            Tamsic::CurrentInstance current(vexor.get());
            PyRun_SimpleString("import buzz\nbuzz.write('from a thread')");
            SetEvent(printed);
            PyRun_SimpleString("buzz.write(' %d' % buzz.GetMachineTrackCount(m))");
            called = true;
            PyThreadState_Clear(state);
            // Deletes the attached state and releases the GIL in one step; clearing it on the line
            // before still needs the GIL.
            PyThreadState_DeleteCurrent();
        });
        EXPECT_EQ(WaitForSingleObject(printed, 10000), static_cast<DWORD>(WAIT_OBJECT_0)) << "the print waited";
        // Gives the thread time to reach its host call. Had that call not needed the process lock,
        // it would be done by now and the check below would fail.
        Sleep(50);
        EXPECT_FALSE(called) << "the host call did not wait for the process lock";
    }
    // Joined after both locks are released: joining inside the block would wait forever for a
    // thread that itself waits for the process lock.
    scriptThread->join();
    EXPECT_TRUE(called);
    CloseHandle(printed);
    EXPECT_EQ(Console(), "from a thread 4");
}

// The machine a function acts on is the one current on the calling thread: a
// thread with the GIL alone and no machine current is refused.
TEST_F(BuzzInSong, AFunctionCalledWhereNoMachineIsCurrentActsOnNoMachine) {
    {
        Tamsic::InterpreterWithoutLock entry(vexor->Interpreter());
        Tamsic::CurrentInstance none(nullptr);
        PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        // Evaluated directly and not through Eval, which would make the machine current on this
        // thread first.
        PyRef value(PyRun_String("buzz.GetMachineName(m)", Py_eval_input, globals, globals));
        EXPECT_FALSE(value);
        EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_RuntimeError));
        // The raised error is dropped before the entry is left, so that it is not still pending
        // when Eval enters the interpreter.
        PyErr_Clear();
    }
    EXPECT_EQ(Eval("buzz.GetMachineName(m)"), "'Synth'") << "with the machine current it acts";
}
