// Text in the system's ANSI code page. CTest runs this program in a Russian
// locale, where Wine's code page is 1251: there "\xb8" is a small letter
// whose capital is "\xa8", and the euro sign is "\x88" (in 1252 they are a
// cedilla with no capital, and "\x80").
#include "tests/ScriptTestSupport.h"

namespace {

class CodePage1251 : public ScriptedMachine {
public:
    void SetUp() override {
        ScriptedMachine::SetUp();
        ASSERT_EQ(GetACP(), 1251u) << "run through CTest, which sets the locale";
    }
};

}  // namespace

TEST_F(CodePage1251, ScriptSongHostAndConsoleBytesAreInIt) {
    song->Insert("\xb8\xe6", Tamsic::Vexor::info);  // a machine named in the code page's letters
    const std::string script =
        "import buzz\n"
        "word = '\xb8\xe6'\n"  // no coding declaration: the code page's bytes
        "print(word, len(word), hex(ord(word[0])), '\\u20ac')\n"
        "print([hex(ord(name[0])) for name in buzz.GetMachineNames() if not name.isascii()])\n"
        "buzz.SetPeerCtrlTarget(0, buzz.GetMachine(word), 1, 0)\n"
        "buzz.SetPeerCtrlName(1, word.upper())\n"
        "print(hex(ord(buzz.GetPeerCtrlName(1)[0])))\n"
        "try:\n"
        "    buzz.GetMachine('\\u4e2d')\n"
        "except ValueError as error:\n"
        "    print(error)\n";
    const std::vector<uint8_t> data = hostsim::ScriptSongData(script, "");
    Tamsic::Vexor* machine = Create(&data);
    Tick(machine);
    Tick(machine);
    EXPECT_EQ(Console(machine),
              "\xb8\xe6 2 0x451 \x88\n"
              "['0x451']\n"
              "0x401\n"
              "GetMachine() argument cannot be written in code page 1251\n");
    EXPECT_EQ(machine->Peer(1)->GetName(), "\xa8\xc6");
    // The binding travels in the song under the machine's own bytes.
    const std::vector<uint8_t> saved = Save(machine);
    EXPECT_NE(std::string(saved.begin(), saved.end()).find(std::string("\xb8\xe6\0", 3)), std::string::npos);
    // A typed line that is not UTF-8 is read in the code page too.
    EXPECT_EQ(RunLines(machine, {"print(hex(ord('\xb8')))"}), "0x451\n");
}
