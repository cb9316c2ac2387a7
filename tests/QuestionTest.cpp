// The run-scripts question: a real message box, asked once per process until
// an instance is destroyed; no script runs before it is answered Yes.
#include "hostsim/DialogWatcher.h"
#include "tests/ScriptTestSupport.h"

namespace {

const char kQuestionText[] =
    "WARNING!\n\nYou are about to load a Machine that\nmight possibly contain malicious code.\n\n"
    "Do want to proceed script execution?";

class Question : public ScriptedMachine {
public:
    void SetUp() override {
        ScriptedMachine::SetUp();
        Tamsic::g_askBeforeRunning = true;
    }
    Tamsic::Vexor* Scripted(const char* name) {
        Tamsic::Vexor* machine = Create(nullptr, name);
        machine->SetScriptText("print('ran', __name__)\n");
        return machine;
    }
    void TwoTicks(Tamsic::Vexor* machine) {
        Tick(machine);
        Tick(machine);
    }
};

}  // namespace

TEST_F(Question, AskedOnceAndTheAnswerHoldsForEveryInstance) {
    for (int answer : {IDYES, IDNO}) {
        SCOPED_TRACE(answer == IDYES ? "yes" : "no");
        Tamsic::g_askBeforeRunning = true;
        hostsim::DialogWatcher watcher([answer](const std::string&, const std::string&) { return answer; });
        Tamsic::Vexor* a = Scripted("A");
        Tamsic::Vexor* b = Scripted("B");
        Tick(a);
        Tick(b);
        EXPECT_EQ(Console(a).find("ran"), std::string::npos);  // nothing runs before the answer
        Tick(a);
        Tick(b);
        const std::vector<hostsim::SeenDialog> seen = watcher.Seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].caption, "Vexor");
        EXPECT_EQ(seen[0].text, kQuestionText);
        const bool ran = answer == IDYES;
        EXPECT_EQ(Console(a).find("ran A") != std::string::npos, ran);
        EXPECT_EQ(Console(b).find("ran B") != std::string::npos, ran);
        // The consoles work either way.
        EXPECT_EQ(RunLines(b, {"print('typed')"}), "typed\n");
        Destroy(b);
        Destroy(a);
    }
}

TEST_F(Question, DestroyingAnInstanceAsksAgain) {
    hostsim::DialogWatcher watcher([](const std::string&, const std::string&) { return IDNO; });
    Tamsic::Vexor* first = Scripted("A");
    TwoTicks(first);
    Tamsic::Vexor* unscripted = Create(nullptr, "C");
    TwoTicks(unscripted);  // an empty script never asks
    Destroy(unscripted);
    Tamsic::Vexor* second = Scripted("B");
    TwoTicks(second);
    EXPECT_EQ(watcher.Seen().size(), 2u);
}
