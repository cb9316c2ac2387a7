// The run-scripts question: a real message box, asked once per process until
// an instance is destroyed; no script runs before it is answered Yes.
#include "hostsim/DialogWatcher.h"
#include "tests/ScriptTestSupport.h"
#include "tests/TrustFolder.h"
#include "tests/WinThread.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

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

// Takes the first load gate posted to `target` off this thread's queue and
// drops it, as a modal loop that ends as it takes a message does.
class DroppedGate {
public:
    explicit DroppedGate(HWND target) {
        s_target = target;
        hook_ = SetWindowsHookExA(WH_GETMESSAGE, &DroppedGate::Hook, nullptr, GetCurrentThreadId());
    }
    ~DroppedGate() { UnhookWindowsHookEx(hook_); }
    DroppedGate(const DroppedGate&) = delete;
    DroppedGate& operator=(const DroppedGate&) = delete;
    bool Dropped() const { return !s_target; }

private:
    static LRESULT CALLBACK Hook(int code, WPARAM removing, LPARAM message) {
        MSG* msg = reinterpret_cast<MSG*>(message);
        if (code == HC_ACTION && removing == PM_REMOVE && s_target && msg->hwnd == s_target &&
            msg->message == Tamsic::MachineWindows::WM_RUNLOADGATE) {
            msg->message = WM_NULL;
            s_target = nullptr;
        }
        return CallNextHookEx(nullptr, code, removing, message);
    }
    static inline HWND s_target = nullptr;
    HHOOK hook_;
};

}  // namespace

// The gates of both machines are posted in one tick; the second one's is
// lost while the first one asks. The answer still loads both.
TEST_F(Question, AGateLostWhileTheQuestionIsOpenRunsAtTheAnswer) {
    hostsim::DialogWatcher watcher([](const std::string&, const std::string&) { return IDYES; });
    Tamsic::Vexor* a = Scripted("A");
    Tamsic::Vexor* b = Scripted("B");
    Tick(a);
    Tick(b);
    song->TickMachines();
    a->Tick();
    b->Tick();
    DroppedGate dropped(b->ConsoleWindow());
    WaitUntil([&] {
        Pump();
        return dropped.Dropped() && watcher.Seen().size() == 1 && a->ScriptModule() && b->ScriptModule();
    });
    EXPECT_TRUE(dropped.Dropped());
    EXPECT_NE(Console(a).find("ran A"), std::string::npos);
    EXPECT_NE(Console(b).find("ran B"), std::string::npos);
    EXPECT_EQ(watcher.Seen().size(), 1u);
}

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

// The question waits on the windows' thread: the song keeps ticking, the
// machine that asks runs no script until the answer, then its script.
TEST_F(Question, TheSongTicksWhileTheQuestionWaits) {
    Tamsic::g_askBeforeRunning = false;
    Tamsic::Vexor* playing = Start(
        "import buzz\nticks = 0\n"
        "def tick():\n    global ticks\n    ticks += 1\n"
        "buzz.SetEventTarget('OnTick', tick)\n");
    Tamsic::g_askBeforeRunning = true;  // as after a destruction
    Tamsic::Vexor* asking = Create(nullptr, "B");
    asking->SetScriptText("import buzz\nbuzz.SetEventTarget('OnTick', lambda: print('B ticks'))\n");
    Tick(asking);

    std::atomic<int> ticks{0};
    std::atomic<bool> stop{false};
    WinThread audio([&] {
        while (!stop) {
            playing->Tick();
            asking->Tick();
            ++ticks;
            Sleep(1);  // the host's pace
        }
    });
    // The watcher answers once the song has ticked 20 times with the
    // question open, or after 3 s when it has not.
    int ticksWhileAsked = 0;
    std::string printedWhileAsked;
    int seenAt = -1;
    DWORD seenMs = 0;
    hostsim::DialogWatcher watcher([&](HWND, const hostsim::SeenDialog&) {
        if (seenAt < 0) {
            seenAt = ticks;
            seenMs = GetTickCount();
        }
        ticksWhileAsked = ticks - seenAt;
        if (ticksWhileAsked < 20 && GetTickCount() - seenMs < 3000) return -1;  // asked again shortly
        printedWhileAsked = asking->Console().PopText();
        return IDYES;
    });
    std::string printed;
    WaitUntil([&] {
        Pump();
        printed += Console(asking);
        return printed.find("B ticks") != std::string::npos;
    });
    stop = true;
    audio.join();
    EXPECT_GE(ticksWhileAsked, 20) << "the audio thread waited for the question";
    EXPECT_EQ(printedWhileAsked.find("B ticks"), std::string::npos);
    EXPECT_NE(printed.find("B ticks"), std::string::npos);
    EXPECT_EQ(watcher.Seen().size(), 1u);
}

// A script the person trusted through the menu loads without the question;
// every other script of the song is asked about as before, once.
TEST_F(Question, OnlyScriptsNotTrustedAreAskedAbout) {
    const std::string first = "print('ran', __name__)\n";
    const std::string second = "print('ran', __name__, 'too')\n";
    // Trusts (8) or forgets (9) a text through the menu of a machine that
    // then leaves the song, which arms the question again.
    const auto command = [this](const std::string& text, int index) {
        Tamsic::Vexor* machine = Create(nullptr, "Trusting");
        machine->SetScriptText(text);
        machine->Command(index);
        Destroy(machine);
    };
    const std::string damaged = "# trusted\n" + Tamsic::Sha256Hex(first) + "\nnot a digest\n";
    struct Case {
        const char* what;
        std::function<void(TrustFolder&)> prepare;
        std::vector<std::string> scripts;  // the song's machines A, B
        int answer;
        size_t asked;
        std::vector<bool> ran;
    };
    const Case cases[] = {
        {"trusted", [&](TrustFolder&) { command(first, 8); }, {first}, IDNO, 0, {true}},
        {"changed since it was trusted", [&](TrustFolder&) { command(first, 8); }, {first + "\n"}, IDNO, 1, {false}},
        {"trusted, then forgotten",
         [&](TrustFolder&) {
             command(first, 8);
             command(first, 9);
         },
         {first},
         IDNO,
         1,
         {false}},
        {"a damaged file trusts nothing", [&](TrustFolder& trust) { trust.Write(damaged); }, {first}, IDNO, 1, {false}},
        {"the trusted one first", [&](TrustFolder&) { command(first, 8); }, {first, second}, IDNO, 1, {true, false}},
        {"the trusted one after a No",
         [&](TrustFolder&) { command(first, 8); },
         {second, first},
         IDNO,
         1,
         {false, true}},
        {"an untrusted one answered Yes",
         [&](TrustFolder&) { command(first, 8); },
         {second, first},
         IDYES,
         1,
         {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TrustFolder trust("vexor_trust_question");
        c.prepare(trust);
        const std::string before = trust.Text();
        Tamsic::g_askBeforeRunning = true;
        hostsim::DialogWatcher watcher([&c](const std::string&, const std::string&) { return c.answer; });
        std::vector<Tamsic::Vexor*> song;
        for (size_t i = 0; i < c.scripts.size(); ++i) {
            song.push_back(Create(nullptr, i == 0 ? "A" : "B"));
            song.back()->SetScriptText(c.scripts[i]);
        }
        for (int tick = 0; tick < 2; ++tick)
            for (Tamsic::Vexor* machine : song) Tick(machine);
        const std::vector<hostsim::SeenDialog> seen = watcher.Seen();
        ASSERT_EQ(seen.size(), c.asked);
        for (const hostsim::SeenDialog& question : seen) EXPECT_EQ(question.text, kQuestionText);
        for (size_t i = 0; i < song.size(); ++i) {
            EXPECT_EQ(Console(song[i]).find(i == 0 ? "ran A" : "ran B") != std::string::npos, c.ran[i]) << i;
        }
        EXPECT_EQ(trust.Text(), before) << "a load never writes the file";
        for (Tamsic::Vexor* machine : song) Destroy(machine);
    }
}

// A damaged file is said once, with its path, and kept as it is.
TEST_F(Question, ADamagedTrustFileIsReportedOnceAndKept) {
    TrustFolder trust("vexor_trust_damaged");
    const std::string damaged = std::string(64, 'a') + "\n" + std::string(63, 'b') + "\n";
    trust.Write(damaged);
    hostsim::DialogWatcher watcher([](const std::string&, const std::string&) { return IDYES; });
    Tamsic::Vexor* a = Scripted("A");
    Tamsic::Vexor* b = Scripted("B");
    for (int tick = 0; tick < 2; ++tick) {
        Tick(a);
        Tick(b);
    }
    const std::string said = "Vexor: the trust file " + trust.path + " is damaged (line 2 is not a SHA-256 digest)";
    EXPECT_NE(Console(a).find(said), std::string::npos);
    EXPECT_EQ(Console(b).find("damaged"), std::string::npos) << "said once";
    EXPECT_EQ(watcher.Seen().size(), 1u);
    EXPECT_EQ(trust.Text(), damaged);
}
