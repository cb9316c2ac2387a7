// Messages between machines: a value posted by one machine's script reaches
// another's OnMessage at its next tick, in order, as a copy; what cannot be
// sent is refused at the post, and nothing is lost to a full queue, a handler
// that went away or a reload.
#include "tests/AudioThread.h"
#include "tests/ScriptTestSupport.h"

#include <string>

namespace {

// post(name, value) says what came of a post; the receiver keeps what it got.
const char kSender[] =
    "import buzz\n"
    "def post(name, value):\n"
    "    try:\n"
    "        buzz.PostMessage(name, value)\n"
    "        return 'posted'\n"
    "    except Exception as e:\n"
    "        return '%s: %s' % (type(e).__name__, e)\n";
const char kReceiver[] =
    "import buzz\n"
    "got = []\n"
    "def on_message(sender, value):\n"
    "    got.append((sender, value))\n"
    "buzz.SetEventTarget('OnMessage', on_message)\n";

class TwoMachines : public ScriptedMachine {
public:
    void SetUp() override {
        ScriptedMachine::SetUp();
        sender = StartAs("Sender", kSender);
        receiver = StartAs("Receiver", kReceiver);
    }

    Tamsic::Vexor* StartAs(const char* name, const std::string& script) {
        Tamsic::Vexor* machine = Create(nullptr, name);
        machine->SetScriptText(script);
        Tick(machine);
        Tick(machine);
        Console(machine);
        return machine;
    }
    // What the sender's post of the expression gave.
    std::string Post(const std::string& name, const std::string& value) {
        return RunLines(sender, {("import Sender; print(Sender.post(" + name + ", " + value + "))").c_str()});
    }
    // The receiver's expression printed, before the tick that RunLines gives it.
    std::string Received(const std::string& expression = "Receiver.got") {
        return RunLines(receiver, {("import Receiver; print(" + expression + ")").c_str()});
    }

    Tamsic::Vexor* sender = nullptr;
    Tamsic::Vexor* receiver = nullptr;
};

}  // namespace

TEST_F(TwoMachines, ValuesArriveAtTheNextTickInOrderAsCopiesWithTheSendersName) {
    struct Case {
        const char* value;
        const char* arrives;  // repr at the receiver
    };
    const Case cases[] = {
        {"None", "None"},
        {"True", "True"},
        {"2**100", "1267650600228229401496703205376"},
        {"-1.5", "-1.5"},
        {"2j", "2j"},
        {"'\\u4e2d'", "'\\u4e2d'"},
        {"b'\\x00x'", "b'\\x00x'"},
        {"bytearray(b'ab')", "b'ab'"},  // marshal carries it as bytes
        {"(1, [2, {'k': {3}}], frozenset({4}))", "(1, [2, {'k': {3}}], frozenset({4}))"},
    };
    for (const Case& c : cases) EXPECT_EQ(Post("'Receiver'", c.value), "posted\n") << c.value;
    EXPECT_EQ(Received(), "[]\n");  // nothing before the receiver's tick
    std::string expected = "[";
    for (const Case& c : cases)
        expected += std::string(expected.size() > 1 ? ", " : "") + "('Sender', " + c.arrives + ")";
    EXPECT_EQ(Received("ascii(Receiver.got)"), expected + "]\n");

    // A copy: shared and self-containing parts stay so, and the sender's
    // object is not the receiver's.
    RunLines(sender, {"import Sender; Sender.mine = [1]; Sender.mine.append(Sender.mine)"});
    EXPECT_EQ(Post("'Receiver'", "Sender.mine"), "posted\n");
    RunLines(receiver, {"import Receiver; Receiver.got.clear()"});
    EXPECT_EQ(Received("Receiver.got[0][1][1] is Receiver.got[0][1]"), "True\n");
    EXPECT_EQ(Post("'Sender'", "'to myself'"),
              "RuntimeError: PostMessage(): machine 'Sender' has no OnMessage handler; nothing was sent\n");
}

TEST_F(TwoMachines, WhatCannotBeSentIsRefusedAtThePostAndNothingIsQueued) {
    Tamsic::Vexor* gone = StartAs("Gone", kReceiver);
    Destroy(gone);
    struct Case {
        const char* name;
        const char* value;
        const char* said;
    };
    const Case cases[] = {
        {"'Nobody'", "1", "LookupError: PostMessage(): no Vexor machine named 'Nobody' is in the song"},
        {"'Synth'", "1", "LookupError: PostMessage(): no Vexor machine named 'Synth' is in the song"},
        {"'Gone'", "1", "LookupError: PostMessage(): no Vexor machine named 'Gone' is in the song"},
        {"'Receiver'", "lambda: 0", "TypeError: PostMessage() cannot send a value of type 'function'"},
        {"'Receiver'", "compile('1', 'x', 'eval')", "TypeError: PostMessage() cannot send a value of type 'code'"},
        {"'Receiver'", "[1, {2: (Sender.post.__code__,)}]",
         "TypeError: PostMessage() cannot send a value of type 'code'"},
        {"'Receiver'", "type('I', (int,), {})(3)", "TypeError: PostMessage() cannot send a value of type '"},
        {"'Receiver'", "{1: object()}", "TypeError: PostMessage() cannot send a value of type 'object'"},
        {"'Receiver'", "...", "TypeError: PostMessage() cannot send a value of type 'ellipsis'"},
        {"'Receiver'", "eval('[' * 101 + ']' * 101)",
         "ValueError: PostMessage() value is nested deeper than 100 levels"},
        {"'Receiver'", "b'x' * (1 << 20)",
         "ValueError: PostMessage() value takes 1048581 bytes, more than the 1048576 a machine's queue holds"},
        {"1", "1", "TypeError: PostMessage() argument 1 must be str, not int"},
        {"'Recei\\0ver'", "1", "ValueError:"},
    };
    for (const Case& c : cases) {
        const std::string said = Post(c.name, c.value);
        EXPECT_EQ(said.rfind(c.said, 0), 0u) << c.name << ", " << c.value << ": " << said;
    }
    EXPECT_EQ(receiver->Messages().Waiting(), 0u);
    EXPECT_EQ(Received(), "[]\n");
    // A refusal of plain Python does not undo: the check is made in C.
    RunLines(sender, {"import marshal; marshal.dumps = lambda *a, **k: b'\\xe3'"});
    EXPECT_EQ(Post("'Receiver'", "lambda: 0").rfind("TypeError", 0), 0u);
}

TEST_F(TwoMachines, AFullQueueRefusesThePostAndKeepsWhatWaits) {
    EXPECT_EQ(RunLines(sender, {"import Sender; print({Sender.post('Receiver', i) for i in range(10000)})"}),
              "{'posted'}\n");
    EXPECT_EQ(Post("'Receiver'", "10000"),
              "OverflowError: PostMessage(): the message queue of 'Receiver' is full (10000 messages or 1048576 bytes "
              "wait for its next tick); nothing was sent\n");
    Received();
    EXPECT_EQ(Received("Receiver.got == [('Sender', i) for i in range(10000)]"), "True\n");
    // The byte bound as well.
    RunLines(receiver, {"import Receiver; Receiver.got.clear()"});
    EXPECT_EQ(Post("'Receiver'", "b'x' * 600000"), "posted\n");
    EXPECT_EQ(Post("'Receiver'", "b'y' * 600000").rfind("OverflowError", 0), 0u);
    EXPECT_EQ(Post("'Receiver'", "'small'"), "posted\n");
    Received();
    EXPECT_EQ(Received("[(s, v[:1]) for s, v in Receiver.got]"), "[('Sender', b'x'), ('Sender', 's')]\n");
}

// A handler that raises is emptied; what waits behind its message stays for
// the next handler, and posts meanwhile are refused.
TEST_F(TwoMachines, MessagesWaitForAHandlerThatWentAway) {
    RunLines(receiver, {"import Receiver, buzz; buzz.SetEventTarget('OnMessage', lambda s, v: 1 / v)"});
    for (const char* value : {"0", "1", "2"}) EXPECT_EQ(Post("'Receiver'", value), "posted\n");
    Tick(receiver);
    EXPECT_NE(Console(receiver).find("ZeroDivisionError"), std::string::npos);
    EXPECT_EQ(receiver->Messages().Waiting(), 2u);
    EXPECT_EQ(Post("'Receiver'", "3").rfind("RuntimeError: PostMessage(): machine 'Receiver' has no OnMessage", 0), 0u);
    RunLines(receiver, {"import Receiver, buzz; buzz.SetEventTarget('OnMessage', Receiver.on_message)"});
    EXPECT_EQ(Received(), "[('Sender', 1), ('Sender', 2)]\n");
}

// Both machines tick on an audio thread, the sender posting a numbered run
// each tick, while this thread reloads one and then the other. The numbers
// live in files, which both scripts' every generation reaches.
TEST_F(TwoMachines, AHundredThousandArriveInOrderWhileBothReload) {
    const std::string files = "import buzz, os\nPATH = '/tmp/vexor-messages-%d' % os.getpid()\nTOTAL = 100000\n";
    const std::string sender = files +
                               "def on_tick():\n"
                               "    fd = os.open(PATH + '.next', os.O_RDWR | os.O_CREAT)\n"
                               "    n = int(os.read(fd, 20) or b'0')\n"
                               "    try:\n"
                               "        while n < TOTAL and n % 250 != 249:\n"
                               "            buzz.PostMessage('Receiver', n)\n"
                               "            n += 1\n"
                               "        if n < TOTAL:\n"
                               "            buzz.PostMessage('Receiver', n)\n"
                               "            n += 1\n"
                               "    finally:\n"
                               "        os.lseek(fd, 0, 0)\n"
                               "        os.write(fd, b'%20d' % n)\n"
                               "        os.close(fd)\n"
                               "buzz.SetEventTarget('OnTick', on_tick)\n";
    const std::string receiver =
        files +
        "got = os.open(PATH + '.got', os.O_WRONLY | os.O_APPEND | os.O_CREAT)\n"
        "buzz.SetEventTarget('OnMessage', lambda sender, value: os.write(got, b'%d\\n' % value))\n"
        "def check():\n"
        "    with open(PATH + '.got') as f: numbers = [int(line) for line in f]\n"
        "    for end in ('.got', '.next'): os.remove(PATH + end)\n"
        "    return len(numbers), numbers == list(range(TOTAL))\n";
    this->receiver->SetScriptText(receiver);
    ASSERT_TRUE(this->receiver->LoadScript());
    this->sender->SetScriptText(sender);
    int reloads = 0;
    {
        AudioThread audio({this->sender, this->receiver});
        ASSERT_TRUE(this->sender->LoadScript());
        // The sender needs 400 ticks; a reload takes a few.
        for (; audio.ticks() < 600 || reloads < 4; ++reloads) {
            Tamsic::Vexor* machine = reloads % 2 ? this->sender : this->receiver;
            ASSERT_TRUE(machine->LoadScript());
        }
    }
    // Ticks the audio thread's rounds may have left to do.
    for (int i = 0; i < 400; ++i) {
        Tick(this->sender);
        Tick(this->receiver);
    }
    EXPECT_EQ(Console(this->sender), "");
    EXPECT_EQ(RunLines(this->receiver, {"import Receiver; print(Receiver.check())"}), "(100000, True)\n");
}
