// The peer controller window on real windows under Xvfb, driven by real mouse
// input: its bars and banks, binding by dragging a bar onto a slider of the
// stand-in host's parameter windows, the menus that complete a drop (answered
// by a watcher), CTRL chains, unbinding with the other buttons, and the hit
// test that finds the slider, its machine and its parameter.
#include "hostsim/MainFrame.h"
#include "hostsim/ParameterWindow.h"
#include "hostwin/SliderHitTest.h"
#include "tests/DesktopInput.h"
#include "tests/ScriptTestSupport.h"
#include "tests/StormScripts.h"
#include "ui/Messages.h"

#include <algorithm>
#include <tuple>

using desktop::Button;
using desktop::CentreOf;
using desktop::MenuWatcher;
using desktop::MoveTo;
using desktop::SendKey;
using desktop::Settle;
using Tamsic::PeerCtrlView;

namespace {

// Grey is the back of an unbound bar and black that of a bound one. Green and red show on an
// unbound bar during a drag, for a place where a release would bind and one where it would not; a
// bound bar stays black throughout.
constexpr COLORREF kGrey = RGB(225, 225, 225), kBlack = RGB(0, 0, 0);
constexpr COLORREF kGreen = RGB(192, 255, 192), kRed = RGB(255, 192, 192);
// A place on the desktop where no window of the tests lies.
constexpr POINT kNowhere{1200, 1000};

// The buffer has one char more than the text because GetWindowTextA also writes the terminating
// zero. Its return value leaves that zero out, so the resize trims it: for "Bank 0" the buffer
// holds 7 chars and the result 6.
std::string TextOf(HWND window) {
    std::string text(GetWindowTextLengthA(window) + 1, '\0');
    text.resize(GetWindowTextA(window, &text[0], static_cast<int>(text.size())));
    return text;
}

// Fixture with a shown peer window next to the open parameter window of Synth. The helpers go
// through the machine member at every call, so a test that destroys the machine has to create
// another, store it there and show its peer window before it uses them again.
class PeerWindow : public ScriptedMachine {
public:
    // The order matters: the base sets up the song, the parameter windows need both the song and
    // the host's window, and the peer window has to be shown before View can reach it.
    void SetUp() override {
        ScriptedMachine::SetUp();
        host = std::make_unique<hostsim::MainFrame>(true);
        parameters = std::make_unique<hostsim::ParameterWindows>(*song, host->hwnd());
        synth = song->Find("Synth");
        machine = Create();
        machine->ShowPeerCtrls();
        synthWindow = parameters->Open(synth);
        Settle();
    }
    // The base class tears down first, while the host's windows still exist. The parameter windows
    // were made with the host's window handle, so they go before the host.
    void TearDown() override {
        ScriptedMachine::TearDown();
        parameters.reset();
        host.reset();
    }

    // Valid only after ShowPeerCtrls, since the view pointer is followed without a check.
    PeerCtrlView& View() { return *PeerFrameOf(*machine).view; }
    PeerCtrlView::PeerCtrlBar& Bar(int i) { return View().Bar(i); }
    // The banks share the same places on the screen, so the point of bar 32 is also that of bar 0.
    // The bank of the wanted bar must be the one shown before the mouse goes there.
    POINT BarPoint(int i) { return CentreOf(Bar(i).hwnd()); }
    std::string BarText(int i) { return TextOf(Bar(i).hwnd()); }
    HWND Slider(int group, int track, int param) { return parameters->SliderOf(synth, group, track, param); }
    POINT SliderPoint(int group, int track, int param) { return CentreOf(Slider(group, track, param)); }
    CPeerCtrlX* Peer(int i) { return machine->Peer(i); }
    // SendMessageA returns after the view has handled the message, so the bars can be checked on
    // the next line without pumping.
    void Refresh() { SendMessageA(View().hwnd(), Tamsic::UWM_UPDATEPEERS, 0, 0); }
    // A host tick on a thread of its own, as the audio thread makes it.
    static DWORD WINAPI TickThread(void* self) {
        auto* test = static_cast<PeerWindow*>(self);
        test->Tick(test->machine);
        return 0;
    }
    // Comparing handles is enough because LoadCursor returns the same shared handle for a system
    // cursor at every call.
    static bool IsCursor(LPCSTR id) { return GetCursor() == LoadCursor(nullptr, id); }

    std::unique_ptr<hostsim::MainFrame> host;
    std::unique_ptr<hostsim::ParameterWindows> parameters;
    hostsim::StandInMachine* synth = nullptr;
    Tamsic::Vexor* machine = nullptr;
    HWND synthWindow = nullptr;
};

// Callback for EnumChildWindows: the list parameter carries a pointer to the vector, the handles
// are kept in the order of enumeration, and TRUE asks for the next window.
BOOL CALLBACK Collect(HWND window, LPARAM list) {
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
    return TRUE;
}

// A failed ASSERT_TRUE leaves this helper alone, so the target of an unbound controller is not
// read, but the calling test goes on. A track of -1 stands for a binding without a track.
void ExpectTarget(CPeerCtrlX* peer, CMachine* machine, int group, int index, int track) {
    ASSERT_TRUE(peer->IsAssigned());
    EXPECT_EQ(peer->GetTargetMachine(), machine);
    EXPECT_EQ(peer->GetTargetGroup(), group);
    EXPECT_EQ(peer->GetTargetIndex(), index);
    EXPECT_EQ(peer->GetTargetTrack(), track);
}

}  // namespace

// ---- The view --------------------------------------------------------------

TEST_F(PeerWindow, OpensOnBankZeroWithItsBarsLaidOutAndLabelled) {
    EXPECT_EQ(View().CurrentBank(), 0);
    EXPECT_EQ(TextOf(View().BankLabel()), "Bank 0");
    for (int i = 0; i < 256; ++i) ASSERT_EQ(IsWindowVisible(Bar(i).hwnd()) != FALSE, i < 32) << i;
    struct Place {
        int bar;
        RECT rect;  // in the view's client area
    };
    // Bars are 16 pixels high at a step of 17, so bar 31 starts at 18 + 31 * 17 = 545. Bar 32
    // opens the next bank and lies exactly where bar 0 does; it has a place although it is hidden.
    for (const Place& p : {Place{0, {1, 18, 241, 34}}, Place{31, {1, 545, 241, 561}}, Place{32, {1, 18, 241, 34}}}) {
        RECT r{};
        GetWindowRect(Bar(p.bar).hwnd(), &r);
        // A null source window means screen coordinates. The RECT is passed as its two corner
        // points, hence the count of 2.
        MapWindowPoints(nullptr, View().hwnd(), reinterpret_cast<POINT*>(&r), 2);
        EXPECT_EQ(std::make_tuple(r.left, r.top, r.right, r.bottom),
                  std::make_tuple(p.rect.left, p.rect.top, p.rect.right, p.rect.bottom))
            << p.bar;
    }
    EXPECT_EQ(BarText(0), "000:Unnamed| No assign");
    EXPECT_EQ(BarText(255), "255:Unnamed| No assign");
    EXPECT_EQ(Bar(0).backColour, kGrey);
    EXPECT_EQ(Bar(0).textColour, RGB(128, 128, 128));
    // A static control reports mouse input only with SS_NOTIFY, which dragging depends on.
    // SS_NOPREFIX shows an ampersand in a name as it is, and SS_ENDELLIPSIS shortens a text that
    // is too long for the bar.
    const DWORD style = GetWindowLongA(Bar(0).hwnd(), GWL_STYLE);
    EXPECT_EQ(style & (WS_BORDER | SS_NOTIFY | SS_NOPREFIX | SS_ENDELLIPSIS),
              static_cast<DWORD>(WS_BORDER | SS_NOTIFY | SS_NOPREFIX | SS_ENDELLIPSIS));
}

TEST_F(PeerWindow, TheBankButtonsPageThroughEightBanksAndStopAtBothEnds) {
    HWND previous = GetDlgItem(View().hwnd(), PeerCtrlView::kPrevButtonId);
    HWND next = GetDlgItem(View().hwnd(), PeerCtrlView::kNextButtonId);
    EXPECT_EQ(TextOf(previous), "<<");
    EXPECT_EQ(TextOf(next), ">>");
    SendMessageA(previous, BM_CLICK, 0, 0);
    EXPECT_EQ(View().CurrentBank(), 0);
    // Seven presses reach bank 7, and the eighth must leave it there: min(8, 7) is 7.
    for (int press = 1; press <= 8; ++press) {
        SendMessageA(next, BM_CLICK, 0, 0);
        EXPECT_EQ(View().CurrentBank(), std::min(press, 7));
    }
    EXPECT_EQ(TextOf(View().BankLabel()), "Bank 7");
    // Bank 7 holds the bars from 7 * 32 = 224 to 255.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(IsWindowVisible(Bar(i).hwnd()) != FALSE, i >= 224) << i;
    // The buttons work with the mouse as well.
    desktop::Click(CentreOf(previous));
    EXPECT_EQ(View().CurrentBank(), 6);
}

// Controller 40 belongs to bank 1, which is hidden while bank 0 is shown. Its bar must still take
// the new name, target and colours, as paging to it later should not show old text.
TEST_F(PeerWindow, UpdatePeersRefreshesHiddenBarsToo) {
    Peer(40)->SetName("Lead");
    Peer(40)->SetTarget(synth->handle(), P_GLOBAL, 1, -1);
    EXPECT_EQ(BarText(40), "040:Unnamed| No assign");  // bars do not follow by themselves
    Refresh();
    EXPECT_FALSE(IsWindowVisible(Bar(40).hwnd()));
    EXPECT_EQ(BarText(40), "040:Lead| Synth->Cutoff");
    EXPECT_EQ(Bar(40).backColour, kBlack);
    EXPECT_EQ(Bar(40).textColour, RGB(255, 255, 255));
}

// Changes wait for the window in one message, however many there are; the
// bars show them all once it is handled (at a timer when refreshes come fast).
TEST_F(PeerWindow, RenamingEveryControllerInATickPostsOneRefresh) {
    machine->SetScriptText(kRenameStormScript);
    Pump();
    Tick(machine);
    Tick(machine);  // loads the script, which renames at every tick from the next
    for (int tick = 1; tick <= 3; ++tick) {
        SCOPED_TRACE(tick);
        Tick(machine);
        int posted = 0;
        const std::string name = "tick " + std::to_string(tick);
        // Waits for the last bar to show the new name, for at most 200 rounds of 5 ms. The queue
        // is emptied by hand here so that the posted refreshes can be counted; a message that was
        // sent instead of posted would not come out of PeekMessageA.
        for (int i = 0; i < 200 && BarText(255) != "255:" + name + "| No assign"; ++i) {
            MSG msg;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                posted += msg.message == Tamsic::UWM_UPDATEPEERS;
                DispatchMessageA(&msg);
            }
            Sleep(5);
        }
        // The script renames all 256 controllers in the tick, yet a single message may be posted.
        // More would mean that the changes are no longer gathered.
        EXPECT_EQ(posted, 1);
        EXPECT_EQ(BarText(0), "000:" + name + "| No assign");
        EXPECT_EQ(BarText(255), "255:" + name + "| No assign");
    }
}

// ---- Dragging a bar onto a slider -------------------------------------------

TEST_F(PeerWindow, DropsOnRecognisedSlidersBindAndTheValuesSentReachThoseParameters) {
    // The slider's track and the bound track are separate fields because they differ for a global
    // parameter: its slider is looked up on track 0, but the binding carries -1. For a track
    // parameter both are the row of the slider.
    struct Case {
        int bar;
        int group, track, param;  // the slider
        const char* text;
        int boundTrack;
        int value;
    };
    const Case cases[] = {
        {0, P_GLOBAL, 0, 1, "000:Unnamed| Synth->Cutoff", -1, 77},
        {1, P_TRACK, 2, 1, "001:Unnamed| Synth->Velocity", 2, 55},
        {2, P_TRACK, 0, 0, "002:Unnamed| Synth->Note", 0, 30},
    };
    // With no answers prepared, the watcher serves as a check: a drop on a recognised slider must
    // complete without a menu, so its list has to be empty at the end.
    MenuWatcher menus({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        desktop::DragTo(BarPoint(c.bar), SliderPoint(c.group, c.track, c.param));
        ExpectTarget(Peer(c.bar), synth->handle(), c.group, c.param, c.boundTrack);
        EXPECT_EQ(BarText(c.bar), c.text);
        EXPECT_EQ(Bar(c.bar).backColour, kBlack);
        EXPECT_FALSE(View().Dragging());
        EXPECT_EQ(GetCapture(), nullptr);

        // The value has to arrive at the slider the bar was dropped on, so for bar 1 the 55 must
        // be read back from track 2. The song is read at once, the slider on the screen only after
        // Settle.
        Peer(c.bar)->SendChange(-1, c.value);
        EXPECT_EQ(song->ReadValue(synth, c.group, c.track, c.param), c.value);
        Settle();
        EXPECT_EQ(parameters->ShownValue(synth, c.group, c.track, c.param), c.value);  // the slider moved
    }
    EXPECT_TRUE(menus.Seen().empty());
}

TEST_F(PeerWindow, WhileDraggingTheBarTheCursorAndTheFrameShowWhetherAReleaseWouldBind) {
    const HWND resonance = Slider(P_GLOBAL, 0, 2);
    RECT client{};
    GetClientRect(synthWindow, &client);
    POINT margin{4, client.bottom - 4};  // the parameter window, between its sliders
    ClientToScreen(synthWindow, &margin);
    struct Step {
        POINT at;
        const char* text;
        COLORREF back;
        LPCSTR cursor;
        HWND framed;
    };
    // During the drag the bar shows the slider's own label with its row, "3-Note", while a bound
    // bar shows the plain parameter name. Going from one slider to another and then off both also
    // checks that the frame moves along and is taken away.
    const Step steps[] = {
        {SliderPoint(P_GLOBAL, 0, 2), "Synth->Resonance", kGreen, IDC_CROSS, resonance},
        {SliderPoint(P_TRACK, 3, 0), "Synth->3-Note", kGreen, IDC_CROSS, Slider(P_TRACK, 3, 0)},
        {margin, "Synth->???", kRed, IDC_NO, nullptr},
        {kNowhere, "Drag to Parameter Slider", kRed, IDC_NO, nullptr},
    };
    MenuWatcher menus({-1});
    // The drag is made step by step instead of with DragTo, so that the bar can be inspected
    // between the press and the release.
    MoveTo(BarPoint(4));
    Button(MOUSEEVENTF_LEFTDOWN);
    EXPECT_TRUE(View().Dragging());
    // The capture keeps pointer moves coming to the bar after the pointer has left it; without it
    // the bar could not follow the drag over other windows.
    EXPECT_EQ(GetCapture(), Bar(4).hwnd());
    for (const Step& s : steps) {
        SCOPED_TRACE(s.text);
        MoveTo(s.at);
        EXPECT_EQ(BarText(4), s.text);
        EXPECT_EQ(Bar(4).backColour, s.back);
        EXPECT_TRUE(IsCursor(s.cursor));
        EXPECT_EQ(Bar(4).highlighted, s.framed);
    }
    // Released over nothing: the machine menu, dismissed, binds nothing.
    Button(MOUSEEVENTF_LEFTUP);
    EXPECT_EQ(menus.Seen().size(), 1u);
    EXPECT_FALSE(Peer(4)->IsAssigned());
    EXPECT_FALSE(View().Dragging());
    EXPECT_EQ(BarText(4), "004:Unnamed| No assign");
    EXPECT_EQ(Bar(4).backColour, kGrey);
}

TEST_F(PeerWindow, ABoundBarStaysBlackWhileDraggedAndTheReleaseRebindsIt) {
    Peer(5)->SetTarget(synth->handle(), P_GLOBAL, 0, -1);
    Refresh();
    MoveTo(BarPoint(5));
    Button(MOUSEEVENTF_LEFTDOWN);
    EXPECT_EQ(Bar(5).backColour, kBlack);
    // The colour does not change for a bound bar, so the checks after the loop use the flag, the
    // cursor and the frame to see that the last place accepts the drop. The old target, Volume at
    // index 0, is replaced without unbinding first.
    for (POINT at : {kNowhere, SliderPoint(P_GLOBAL, 0, 2)}) {
        MoveTo(at);
        EXPECT_EQ(Bar(5).backColour, kBlack);
    }
    EXPECT_TRUE(Bar(5).dropAllowed);
    EXPECT_TRUE(IsCursor(IDC_CROSS));
    EXPECT_EQ(Bar(5).highlighted, Slider(P_GLOBAL, 0, 2));
    Button(MOUSEEVENTF_LEFTUP);
    ExpectTarget(Peer(5), synth->handle(), P_GLOBAL, 2, -1);
    EXPECT_EQ(BarText(5), "005:Unnamed| Synth->Resonance");
}

TEST_F(PeerWindow, ADropOnAWindowWhoseTitleNamesNoMachineAsksForMachineAndParameter) {
    // The machine is found by the name in the window's title, and the song has no machine called
    // "Renamed". The slider is recognisable, but its machine is not, so the release falls back to
    // the menus.
    SetWindowTextA(synthWindow, "Renamed - Parameters");
    MenuWatcher menus({2, 1});  // Delay, then its Feedback
    MoveTo(BarPoint(6));
    Button(MOUSEEVENTF_LEFTDOWN);
    MoveTo(SliderPoint(P_GLOBAL, 0, 1));
    EXPECT_EQ(BarText(6), "Cannot find machine. Make sure you have not renamed it after opening the parameter window.");
    EXPECT_EQ(Bar(6).backColour, kRed);
    Button(MOUSEEVENTF_LEFTUP);
    const auto seen = menus.Seen();
    ASSERT_EQ(seen.size(), 2u);
    // The answers given to the watcher are positions in these lists: 2 picks Delay in the first
    // menu and 1 picks its Feedback in the second.
    EXPECT_EQ(seen[0].items, (std::vector<std::string>{"Master", "Synth", "Delay", "Vexor"}));
    EXPECT_EQ(seen[1].items, (std::vector<std::string>{"[G] Time", "[G] Feedback"}));
    ExpectTarget(Peer(6), song->Find("Delay")->handle(), P_GLOBAL, 1, -1);
    EXPECT_EQ(BarText(6), "006:Unnamed| Delay->Feedback");
}

TEST_F(PeerWindow, APlainClickOpensTheMachineMenuAndATrackParameterPickedThereHasNoTrack) {
    {
        // While a menu waits for the user, a tick on another thread runs through:
        // nothing that Tick needs is held.
        std::atomic<int> ticksWhileOpen{0};
        // Called once for each of the two menus. If Tick needed something that the open menu
        // holds, the wait would time out after 3 seconds and the count would stay below 2.
        auto tickElsewhere = [this, &ticksWhileOpen] {
            HANDLE audio = CreateThread(nullptr, 0, &PeerWindow::TickThread, this, 0, nullptr);
            if (WaitForSingleObject(audio, 3000) == WAIT_OBJECT_0) ++ticksWhileOpen;
            CloseHandle(audio);
        };
        MenuWatcher menus({1, 3}, tickElsewhere);  // Synth, then [T] Note
        desktop::Click(BarPoint(7));
        EXPECT_EQ(ticksWhileOpen, 2);
        const auto seen = menus.Seen();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].items,
                  (std::vector<std::string>{"[G] Volume", "[G] Cutoff", "[G] Resonance", "[T] Note", "[T] Velocity"}));
        // The menu lists the three globals before the track parameters, so entry 3 is track
        // parameter 3 - 3 = 0. The menu offers no choice of track, hence -1, unlike a drop on a
        // track's slider.
        ExpectTarget(Peer(7), synth->handle(), P_TRACK, 0, -1);
        EXPECT_EQ(BarText(7), "007:Unnamed| Synth->Note");
    }
    {
        MenuWatcher dismissed({-1});
        desktop::Click(BarPoint(8));
        EXPECT_EQ(dismissed.Seen().size(), 1u);
        EXPECT_FALSE(Peer(8)->IsAssigned());
        EXPECT_FALSE(View().Dragging());
    }
    // A machine without parameters: its parameter menu is empty and binds nothing.
    MenuWatcher master({0, -1});
    desktop::Click(BarPoint(11));
    Settle(200);
    ASSERT_GE(master.Seen().size(), 1u);
    EXPECT_EQ(master.Seen()[0].items.size(), 4u);
    // The empty second menu may or may not be recorded by the watcher, so its entries are checked
    // only if it is there.
    if (master.Seen().size() > 1) {
        EXPECT_TRUE(master.Seen()[1].items.empty());
    }
    EXPECT_FALSE(Peer(11)->IsAssigned());
    EXPECT_EQ(BarText(11), "011:Unnamed| No assign");
}

TEST_F(PeerWindow, FortyMachinesFillTheMachineMenuInTwoColumns) {
    const CMachineInfo delayInfo = *song->Find("Delay")->Info();
    // The song starts with 4 machines, so counting from 4 makes each number equal to the machine's
    // place in the menu: Extra35 is entry 35. The 36 additions bring the total to 40.
    for (int i = 4; i < 40; ++i) song->Insert("Extra" + std::to_string(i), delayInfo);
    MenuWatcher menus({35, 0});
    desktop::Click(BarPoint(9));
    const auto seen = menus.Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].items.size(), 40u);
    // A new column starts at entry 32, which leaves 32 entries in the first and 8 in the second.
    EXPECT_EQ(seen[0].columnStarts, std::vector<int>{32});
    EXPECT_EQ(seen[0].items[35], "Extra35");
    ExpectTarget(Peer(9), song->Find("Extra35")->handle(), P_GLOBAL, 0, -1);
}

// The host may remove the machine from the loop of a menu that its peer
// window opened: whatever the answer, nothing of that machine is touched.
TEST_F(PeerWindow, RemovingTheMachineWhileAMenuIsOpenLeavesTheRestAlone) {
    struct Case {
        const char* what;
        std::vector<int> picks;
        size_t removedInMenu;  // 0: the machine menu, 1: the parameter menu
    };
    const Case cases[] = {
        {"machine menu, a machine picked", {1, 0}, 0},
        {"machine menu, dismissed", {-1}, 0},
        {"parameter menu, a parameter picked", {1, 0}, 1},
    };
    const OnUiThread ui;
    // This second machine survives every round. With 256 controllers for each machine, the
    // registry must be down to 256 once the first one is destroyed.
    Tamsic::Vexor* other = Create(nullptr, "Other");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t opened = 0;
        {
            MenuWatcher menus(c.picks, [&] {
                // The callback counts the menus from 0, so the machine is destroyed while the
                // chosen menu is still open. The destruction is passed to the UI thread through
                // ui.Run, as that machine's windows go with it.
                if (opened++ == c.removedInMenu) ui.Run([&] { Destroy(machine); });
            });
            desktop::Click(BarPoint(7));
            EXPECT_EQ(menus.Seen().size(), c.removedInMenu + 1);  // no menu after the removal
        }
        // The song goes on with the other machine's controllers alone.
        EXPECT_EQ(CPeerCtrl::Registry().size(), 256u);
        EXPECT_FALSE(other->Peer(7)->IsAssigned());
        Tick(other);
        // The round has destroyed the machine, so the next one needs a new machine with its window
        // shown before BarPoint can be used again.
        machine = Create();
        machine->ShowPeerCtrls();
        Settle();
    }
}

TEST_F(PeerWindow, AMachineThatLeavesTheSongWhileItsParameterMenuIsOpenIsNotBound) {
    const OnUiThread ui;
    size_t opened = 0;
    {
        MenuWatcher menus({1, 0}, [&] {  // Synth, then its Volume
            // The count is 1 when the second menu opens, so Synth has already been picked and
            // leaves before its parameter is. The pick that follows must not bind to it.
            if (opened++ == 1) ui.Run([&] { song->RemoveMachine("Synth"); });
        });
        desktop::Click(BarPoint(7));
        EXPECT_EQ(menus.Seen().size(), 2u);
    }
    EXPECT_FALSE(Peer(7)->IsAssigned());
    EXPECT_EQ(BarText(7), "007:Unnamed| No assign");
    // Bringing the machine back must not complete the binding that was given up.
    song->RestoreMachine("Synth");
    EXPECT_FALSE(Peer(7)->IsAssigned());
}

TEST_F(PeerWindow, CtrlChainsFromBar31IntoBankOneUntilCtrlIsLetGo) {
    MenuWatcher menus({});
    {
        desktop::HeldKey ctrl(VK_CONTROL);
        desktop::DragTo(BarPoint(31), SliderPoint(P_GLOBAL, 0, 1));
        ExpectTarget(Peer(31), synth->handle(), P_GLOBAL, 1, -1);
        EXPECT_TRUE(View().Dragging());
        // Bar 31 is the last of bank 0 and the next one, 32, is the first of bank 1, so the chain
        // has to turn the page as well as hand the capture to the next bar.
        EXPECT_EQ(View().CurrentBank(), 1);
        EXPECT_EQ(GetCapture(), Bar(32).hwnd());

        // CTRL still down: a release on the next slider binds controller 32.
        // The button goes down first: Wine may read an injected Ctrl as up at
        // a pointer move, and a move with neither down would end the drag.
        ctrl.SeenDown();               // the drag of bar 32 took the focus
        Button(MOUSEEVENTF_LEFTDOWN);  // where the pointer is, over slider 1
        MoveTo(SliderPoint(P_GLOBAL, 0, 2));
        Button(MOUSEEVENTF_LEFTUP);
        ExpectTarget(Peer(32), synth->handle(), P_GLOBAL, 2, -1);
        EXPECT_EQ(BarText(32), "032:Unnamed| Synth->Resonance");
        EXPECT_EQ(GetCapture(), Bar(33).hwnd());
    }
    Settle();
    // Ctrl is up and no button is down, so this move ends the waiting drag of bar 33. It ends
    // without a release, which is why no menu opens although the pointer is over nothing.
    MoveTo(kNowhere);
    EXPECT_FALSE(View().Dragging());
    EXPECT_EQ(GetCapture(), nullptr);
    EXPECT_FALSE(Peer(33)->IsAssigned());
    EXPECT_EQ(BarText(33), "033:Unnamed| No assign");
    EXPECT_TRUE(menus.Seen().empty());
}

TEST_F(PeerWindow, CtrlAtTheLastBarBindsItAndStartsNoFurtherDrag) {
    // Bar 255 must be visible to be dragged, so its bank is selected first. No controller follows
    // it, and the chain has to stop there with the capture given back.
    View().SelectBank(7);
    {
        desktop::HeldKey ctrl(VK_CONTROL);
        desktop::DragTo(BarPoint(255), SliderPoint(P_GLOBAL, 0, 0));
    }
    ExpectTarget(Peer(255), synth->handle(), P_GLOBAL, 0, -1);
    EXPECT_FALSE(View().Dragging());
    EXPECT_EQ(GetCapture(), nullptr);
    EXPECT_EQ(BarText(255), "255:Unnamed| Synth->Volume");
}

TEST_F(PeerWindow, TheRightOrMiddleButtonUnbindsOnlyWhenReleasedOverTheBar) {
    struct Case {
        const char* what;
        DWORD down, up;
        bool releasedOnBar;
    };
    const Case cases[] = {
        {"right, released outside", MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP, false},
        {"right, released inside", MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP, true},
        {"middle, released inside", MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_MIDDLEUP, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Bound anew in every round, since the round before may have unbound it.
        Peer(10)->SetTarget(synth->handle(), P_GLOBAL, 0, -1);
        Refresh();
        MoveTo(BarPoint(10));
        Button(c.down);
        // Bar 12 lies two bars lower, 34 pixels away, so the release falls on another bar of the
        // same view and must leave the binding of bar 10 alone.
        if (!c.releasedOnBar) MoveTo(BarPoint(12));
        Button(c.up);
        EXPECT_EQ(Peer(10)->IsAssigned(), !c.releasedOnBar);
        EXPECT_EQ(Bar(10).backColour, c.releasedOnBar ? kGrey : kBlack);
        EXPECT_EQ(BarText(10), c.releasedOnBar ? "010:Unnamed| No assign" : "010:Unnamed| Synth->Volume");
        EXPECT_EQ(GetCapture(), nullptr);
    }
}

// ---- Finding the slider under a point -----------------------------------------

TEST_F(PeerWindow, TheHitTestReadsTheTitleTheLabelAndTheTrackRow) {
    hostsim::StandInMachine* wide = song->Insert("Wide", *synth->Info());
    // Set before the window is opened, because the cases need a slider on row 9.
    wide->trackCount = 10;
    const HWND window = parameters->Open(wide);
    Settle();
    // Starts every test from a fresh target, so that no result is left over from the one before.
    // The callbacks must be filled in first, as the machine is looked up through them.
    auto hit = [&](POINT at, Tamsic::SliderTarget& target) {
        target = Tamsic::SliderTarget{};
        target.callbacks = &HostOf(machine);
        return Tamsic::HitTestSlider(target, at);
    };
    struct Case {
        const char* title;
        int group, track, param;
        const char* label;
        int expectTrack, expectIndex;
    };
    // The track found is the row plus one, with 0 for a global: "9-Velocity" gives 10. The
    // machine's name may also stand alone in the title, or have more text after the usual ending.
    const Case cases[] = {
        {"Wide - Parameters", P_TRACK, 0, 0, "0-Note", 1, 0},
        {"Wide - Parameters", P_TRACK, 9, 1, "9-Velocity", 10, 1},
        {"Wide - Parameters", P_GLOBAL, 0, 2, "Resonance", 0, 2},
        {"Wide - Parameters - copy", P_GLOBAL, 0, 0, "Volume", 0, 0},
        {"Wide", P_GLOBAL, 0, 1, "Cutoff", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.title) + " " + c.label);
        SetWindowTextA(window, c.title);
        const HWND slider = parameters->SliderOf(wide, c.group, c.track, c.param);
        Tamsic::SliderTarget target;
        ASSERT_TRUE(hit(CentreOf(slider), target));
        EXPECT_EQ(target.machineName, "Wide");
        EXPECT_EQ(target.targetMachine, wide->handle());
        EXPECT_EQ(target.machineInfo, wide->Info());
        EXPECT_EQ(target.slider, slider);
        EXPECT_EQ(target.label, c.label);
        EXPECT_EQ(target.track, c.expectTrack);
        EXPECT_EQ(target.parameterIndex, c.expectIndex);
        ASSERT_NE(target.parameter, nullptr);
        // The array holds the 3 globals first, so Velocity, track parameter 1, is entry 3 + 1 = 4,
        // while parameterIndex stays 1.
        EXPECT_EQ(target.parameter, wide->Info()->Parameters[c.group == P_GLOBAL ? c.param : 3 + c.param]);
        EXPECT_EQ(GetActiveWindow(), window);
    }

    // Between the sliders: the window and its machine, no slider and no parameter.
    RECT client{};
    GetClientRect(window, &client);
    POINT margin{4, client.bottom / 2};
    ClientToScreen(window, &margin);
    Tamsic::SliderTarget target;
    ASSERT_TRUE(hit(margin, target));
    EXPECT_EQ(target.slider, nullptr);
    EXPECT_EQ(target.label, "");
    EXPECT_EQ(target.targetMachine, wide->handle());
    EXPECT_EQ(target.parameter, nullptr);
    EXPECT_EQ(target.track, -1);

    // Nothing there: false, the target untouched.
    target.machineName = "untouched";
    // Called directly, because hit would reset the target and hide a change made to it.
    EXPECT_FALSE(Tamsic::HitTestSlider(target, kNowhere));
    EXPECT_EQ(target.machineName, "untouched");

    // A window moved between two tests is seen where it is now.
    const HWND volume = parameters->SliderOf(wide, P_GLOBAL, 0, 0);
    const POINT before = CentreOf(volume);
    RECT r{};
    GetWindowRect(window, &r);
    // SWP_NOSIZE makes the two zeros for width and height count for nothing; the window only
    // moves.
    SetWindowPos(window, nullptr, r.left - 400, r.top + 300, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ASSERT_TRUE(hit(CentreOf(volume), target));
    EXPECT_EQ(target.slider, volume);
    // Another window may lie at the old place, so a hit there is allowed as long as it is not the
    // volume slider.
    EXPECT_TRUE(!hit(before, target) || target.slider != volume);
}

TEST_F(PeerWindow, OfTwoStackedSlidersTheFirstInEnumerationOrderWins) {
    HWND window = CreateWindowExA(0, "STATIC", "Synth - Stacked", WS_POPUP | WS_VISIBLE, 600, 700, 340, 60,
                                  host->hwnd(), nullptr, GetModuleHandleA(nullptr), nullptr);
    auto child = [window](const char* text, int left, int top, int width) {
        return CreateWindowExA(0, "STATIC", text, WS_CHILD | WS_VISIBLE, left, top, width, 18, window, nullptr,
                               GetModuleHandleA(nullptr), nullptr);
    };
    child("Volume", 0, 10, 100);
    child("Cutoff", 0, 16, 100);
    HWND upper = child("paramslider", 110, 10, 200);
    HWND lower = child("paramslider", 110, 16, 200);
    Settle();
    std::vector<HWND> order;
    // The expected winner is taken from a real enumeration instead of the order of creation.
    // EnumChildWindows also goes down into the children of children, so starting at the desktop it
    // reaches both sliders.
    EnumChildWindows(GetDesktopWindow(), &Collect, reinterpret_cast<LPARAM>(&order));
    const HWND first =
        std::find(order.begin(), order.end(), upper) < std::find(order.begin(), order.end(), lower) ? upper : lower;
    Tamsic::SliderTarget target;
    target.callbacks = &HostOf(machine);
    // Inside the window the point is (200, 20). The sliders cover heights 10 to 28 and 16 to 34
    // from 110 to 310 across, so it lies in both. The label found must belong to the slider that
    // won.
    ASSERT_TRUE(Tamsic::HitTestSlider(target, {600 + 200, 700 + 20}));
    EXPECT_EQ(target.slider, first);
    EXPECT_EQ(target.label, first == upper ? "Volume" : "Cutoff");
    EXPECT_EQ(target.parameterIndex, first == upper ? 0 : 1);
    DestroyWindow(window);
}

// Tests the matching of names alone, without windows. Both "1-Gain" readings would give index 1,
// so the track tells them apart: 0 for the global of that name, 2 if it were taken as row 1 of
// Gain.
TEST(SliderMatch, GlobalNamesComeFirstThenTrackRowsBelowMaxTracks) {
    auto song = hostsim::DefaultSong(nullptr);
    const CMachineParameter parameters[] = {
        {pt_byte, "Volume", "", 0, 100, 255, 0, 0},
        {pt_byte, "1-Gain", "", 0, 100, 255, 0, 0},  // a global named like a track label
        {pt_byte, nullptr, "", 0, 100, 255, 0, 0},   // no name: never matches
        {pt_note, "Note", "", 1, 156, 0, 0, 0},
        {pt_byte, "Gain", "", 0, 100, 255, 0, 0},
    };
    const CMachineParameter* list[] = {&parameters[0], &parameters[1], &parameters[2], &parameters[3], &parameters[4]};
    CMachineInfo info{};
    info.maxTracks = 16;
    info.numGlobalParameters = 3;
    info.numTrackParameters = 2;
    info.Parameters = list;
    hostsim::StandInMachine* tester = song->Insert("Tester", info);
    hostsim::StandInHost host(*song, nullptr);
    struct Case {
        const char* machineName;
        const char* label;
        bool machineFound;
        int track, index;
    };
    // Rows run from 0 to 15 with maxTracks at 16, so "15-Note" gives track 16 and "16-Note"
    // nothing. A leading zero, a negative row and a different case are refused too, but the
    // machine is still reported as found.
    const Case cases[] = {
        {"Tester", "Volume", true, 0, 0},    {"Tester", "1-Gain", true, 0, 1},    {"Tester", "2-Gain", true, 3, 1},
        {"Tester", "0-Note", true, 1, 0},    {"Tester", "9-Note", true, 10, 0},   {"Tester", "15-Note", true, 16, 0},
        {"Tester", "16-Note", true, -1, -1},  // row maxTracks
        {"Tester", "09-Note", true, -1, -1}, {"Tester", "-1-Note", true, -1, -1}, {"Tester", "volume", true, -1, -1},
        {"Tester", "", true, -1, -1},        {"Nobody", "Volume", false, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.machineName) + " " + c.label);
        Tamsic::SliderTarget target;
        target.callbacks = &host;
        Tamsic::MatchSlider(target, c.machineName, c.label);
        EXPECT_EQ(target.targetMachine, c.machineFound ? tester->handle() : nullptr);
        EXPECT_EQ(target.machineInfo != nullptr, c.machineFound);
        EXPECT_EQ(target.track, c.track);
        EXPECT_EQ(target.parameterIndex, c.index);
        EXPECT_EQ(target.parameter != nullptr, c.index >= 0);
    }
}
