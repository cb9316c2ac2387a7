// The console and peer tool windows on screen: the frame's placement and
// messages, the output pane's appends and the prompt's keys, and the
// double-click handler, all on real windows under Xvfb.
#include "hostsim/MainFrame.h"
#include "tests/ScriptTestSupport.h"
#include "tests/WinThread.h"
#include "ui/Messages.h"

#include <algorithm>
#include <sstream>

namespace {

class ConsoleWindow : public ScriptedMachine {
public:
    // The host frame is made after the base set-up and destroyed after the base tear-down, so it
    // still exists while the base class cleans up.
    void SetUp() override {
        ScriptedMachine::SetUp();
        host = std::make_unique<hostsim::MainFrame>(true);
    }
    void TearDown() override {
        ScriptedMachine::TearDown();
        host.reset();
    }

    static std::string TextOf(HWND window) {
        // One character more than the length, because GetWindowTextA also writes a terminating
        // zero. Its result leaves that zero out, so the resize cuts it off again; an empty title
        // goes from size 1 to 0.
        std::string text(GetWindowTextLengthA(window) + 1, '\0');
        text.resize(GetWindowTextA(window, text.data(), static_cast<int>(text.size())));
        return text;
    }
    static std::string Pane(Tamsic::Vexor* machine) { return ConsoleOf(*machine).OutputText(); }
    static HWND Prompt(Tamsic::Vexor* machine) { return ConsoleOf(*machine).PromptWindow(); }

    // Types a line at the prompt and presses Enter there.
    static void Enter(Tamsic::Vexor* machine, const char* line) {
        SetWindowTextA(Prompt(machine), line);
        // SendMessageA returns only after the prompt has handled the key, so callers can check the
        // effect at once.
        SendMessageA(Prompt(machine), WM_CHAR, '\r', 0);
    }
    // Returns the prompt's own answer to the key, which lets a test check that the key was
    // consumed (0).
    static LRESULT Key(Tamsic::Vexor* machine, WPARAM key) { return SendMessageA(Prompt(machine), WM_KEYDOWN, key, 0); }

    std::unique_ptr<hostsim::MainFrame> host;
};

RECT WindowRect(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    return r;
}

RECT ClientRect(HWND window) {
    RECT r{};
    GetClientRect(window, &r);
    return r;
}

// The work area is the monitor without taskbars. cbSize must be filled in before the call, or
// GetMonitorInfoA fails; taking the nearest monitor gives an answer even for a window that lies
// off the screen.
RECT WorkArea(HWND window) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    GetMonitorInfoA(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info);
    return info.rcWork;
}

// A top-level window to centre on, and a notify target that answers WM_NOTIFY.
class PlainWindow {
public:
    PlainWindow(int x, int y, int w, int h, bool visible = true) {
        WNDCLASSA wc{};
        wc.lpfnWndProc = &PlainWindow::Procedure;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "TestPlainWindow";
        // From the second object on this fails because the class name is taken; the result is
        // ignored and the class registered first is used.
        RegisterClassA(&wc);
        // A bare popup has no border or caption, so its rectangle is exactly the one passed in.
        hwnd = CreateWindowExA(0, wc.lpszClassName, "plain", WS_POPUP | (visible ? WS_VISIBLE : 0), x, y, w, h, nullptr,
                               nullptr, wc.hInstance, nullptr);
    }
    ~PlainWindow() { DestroyWindow(hwnd); }
    static LRESULT CALLBACK Procedure(HWND h, UINT m, WPARAM w, LPARAM l) {
        // A number that tests can recognise: getting 1234 back proves that the message reached
        // this window and that its answer was returned.
        return m == WM_NOTIFY ? 1234 : DefWindowProcA(h, m, w, l);
    }
    HWND hwnd;
};

}  // namespace

// ---- The frames ----------------------------------------------------------

TEST_F(ConsoleWindow, InitCreatesTheConsoleHiddenWithItsStylesAndSize) {
    Tamsic::Vexor* machine = Create();
    HWND frame = ConsoleFrameOf(*machine).hwnd();
    ASSERT_NE(frame, nullptr);
    EXPECT_FALSE(IsWindowVisible(frame));
    EXPECT_EQ(GetWindow(frame, GW_OWNER), host->hwnd());
    EXPECT_EQ(TextOf(frame), "Vexor");
    // The mask drops the low word, which belongs to the window class. WS_VISIBLE and
    // WS_MAXIMIZEBOX lie in the part that is compared, so both must be off.
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongA(frame, GWL_STYLE)) & 0xFFFF0000u, 0x06CE0000u);
    // Mask and expected value are the same, so these bits must all be set while any others are
    // left open.
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongA(frame, GWL_EXSTYLE)) & 0x00010180u, 0x00010180u);
    const RECT client = ClientRect(frame);
    EXPECT_EQ(client.right, 640);
    EXPECT_EQ(client.bottom, 100);
    // The pane above a 20-pixel prompt.
    const RECT pane = ClientRect(ConsoleOf(*machine).OutputWindow());
    const RECT prompt = WindowRect(Prompt(machine));
    EXPECT_EQ(prompt.bottom - prompt.top, 20);
    // The prompt takes 20 of the 100 pixels, which leaves at most 80 for the pane; a bound of 40
    // leaves room for borders.
    EXPECT_GT(pane.bottom, 40);
    EXPECT_EQ(PeerFrameOf(*machine).hwnd(), nullptr);  // made at its first showing
}

TEST_F(ConsoleWindow, ShowingAgainActivatesRetitlesAndKeepsThePlace) {
    Tamsic::Vexor* machine = Create();
    machine->Command(6);
    HWND frame = ConsoleFrameOf(*machine).hwnd();
    EXPECT_TRUE(IsWindowVisible(frame));
    EXPECT_EQ(TextOf(frame), "Vexor Console");
    EXPECT_EQ(GetFocus(), Prompt(machine));
    // A place and size unlike those from creation, so a second showing that centred or resized the
    // frame again would be noticed below.
    SetWindowPos(frame, nullptr, 100, 120, 700, 200, SWP_NOZORDER);
    const RECT before = WindowRect(frame);
    // Moves the focus away first; otherwise the last focus check would pass even if ShowConsole
    // did not set it.
    SetFocus(host->hwnd());
    song->Find("Vexor")->name = "Renamed";
    EXPECT_EQ(TextOf(frame), "Vexor Console");  // not before the next showing
    machine->ShowConsole(false);
    const RECT after = WindowRect(frame);
    EXPECT_EQ(TextOf(frame), "Renamed Console");
    EXPECT_EQ(std::make_pair(after.left, after.top), std::make_pair(before.left, before.top));
    EXPECT_EQ(after.right - after.left, before.right - before.left);
    EXPECT_EQ(GetFocus(), Prompt(machine));

    machine->Command(3);
    HWND peers = PeerFrameOf(*machine).hwnd();
    EXPECT_TRUE(IsWindowVisible(peers));
    EXPECT_EQ(TextOf(peers), "Renamed Peers");
    const RECT client = ClientRect(peers);
    EXPECT_EQ(std::make_pair(client.right, client.bottom), std::make_pair(242L, 562L));
    // Without WS_THICKFRAME the person cannot drag the peer frame to another size, unlike the
    // console frame, whose style bits include it.
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongA(peers, GWL_STYLE)) & WS_THICKFRAME, 0u);
}

TEST_F(ConsoleWindow, FramesHideOnCloseAnswerKeepForegroundAndPassNotifyOn) {
    Tamsic::Vexor* machine = Create();
    machine->ShowConsole(false);
    HWND frame = ConsoleFrameOf(*machine).hwnd();
    // WM_CLOSE must only hide the frame: the window handle stays valid, and the next ShowConsole
    // shows the same window.
    EXPECT_EQ(SendMessageA(frame, WM_CLOSE, 0, 0), 0);
    EXPECT_TRUE(IsWindow(frame));
    EXPECT_FALSE(IsWindowVisible(frame));
    machine->ShowConsole(false);
    // The host is made active first, so that the frame being active afterwards is the work of the
    // message.
    SetActiveWindow(host->hwnd());
    EXPECT_EQ(SendMessageA(frame, Tamsic::UWM_KEEPFOREGROUND, 0, 0), 0);
    EXPECT_EQ(GetActiveWindow(), frame);

    EXPECT_EQ(SendMessageA(frame, WM_NOTIFY, 0, 0), 0);  // the stand-in host's frame answers 0
    // A hidden window is enough, since SendMessageA reaches a window whether it is visible or not.
    PlainWindow target(0, 0, 10, 10, false);
    ConsoleFrameOf(*machine).notifyTarget = target.hwnd;
    EXPECT_EQ(SendMessageA(frame, WM_NOTIFY, 0, 0), 1234);
}

TEST_F(ConsoleWindow, TheViewFollowsTheConsoleFrameWhenItIsResized) {
    Tamsic::Vexor* machine = Create();
    HWND frame = ConsoleFrameOf(*machine).hwnd();
    // SWP_NOMOVE makes the two zeros meaningless. 900 by 300 is the outer size, so the client area
    // is measured below and not assumed.
    SetWindowPos(frame, nullptr, 0, 0, 900, 300, SWP_NOMOVE | SWP_NOZORDER);
    const RECT client = ClientRect(frame);
    const RECT view = ClientRect(machine->ConsoleWindow());
    EXPECT_EQ(std::make_pair(view.right, view.bottom), std::make_pair(client.right, client.bottom));
    RECT prompt = WindowRect(Prompt(machine));
    // Turns screen coordinates into the view's own; the count of 2 treats the RECT as its two
    // corner points.
    MapWindowPoints(nullptr, machine->ConsoleWindow(), reinterpret_cast<POINT*>(&prompt), 2);
    EXPECT_EQ(prompt.bottom, client.bottom);
    // The prompt keeps its 20 pixels at the bottom, so added height goes to the pane.
    EXPECT_EQ(prompt.top, client.bottom - 20);
    EXPECT_EQ(prompt.right - prompt.left, client.right);
}

TEST_F(ConsoleWindow, CentringKeepsTheFrameInsideTheWorkArea) {
    Tamsic::Vexor* machine = Create();
    auto& frame = ConsoleFrameOf(*machine);
    const RECT area = WorkArea(frame.hwnd());
    const RECT size = WindowRect(frame.hwnd());
    const int w = size.right - size.left, h = size.bottom - size.top;

    // Centred on the desktop at creation.
    const RECT placed = WindowRect(frame.hwnd());
    // One pixel of tolerance, because halving odd sizes can round either way.
    EXPECT_NEAR(placed.left, (area.left + area.right) / 2 - w / 2, 1);

    struct Case {
        const char* what;
        int x, y;
        LONG expectLeft, expectTop;
    };
    // In the first case the reference is 100 wide and starts 60 before the right edge, so its
    // centre is 10 before that edge. A frame centred there would stick out by w / 2 - 10, hence
    // the expected left of area.right - w. In the second case the centre lies 350 outside the left
    // and top edges, so the frame ends up at the corner.
    const Case cases[] = {
        {"near the bottom right: pushed back by the right and bottom edges", area.right - 60, area.bottom - 60,
         area.right - w, area.bottom - h},
        {"beyond the top left: pushed back by the left and top edges", area.left - 400, area.top - 400, area.left,
         area.top},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlainWindow reference(c.x, c.y, 100, 100);
        frame.CenterOn(reference.hwnd);
        const RECT r = WindowRect(frame.hwnd());
        EXPECT_EQ(r.left, c.expectLeft);
        EXPECT_EQ(r.top, c.expectTop);
        EXPECT_EQ(r.right - r.left, w);
    }
    // A hidden reference counts as none: centred in the work area.
    PlainWindow hidden(0, 0, 100, 100, false);
    // If the hidden window did count, its centre at (50, 50) would pull the frame towards the top
    // left corner, far from the place expected here on a work area that starts at (0, 0).
    frame.CenterOn(hidden.hwnd);
    const RECT r = WindowRect(frame.hwnd());
    EXPECT_EQ(r.left, (area.left + area.right) / 2 - w / 2);
    EXPECT_EQ(r.top, (area.top + area.bottom) / 2 - h / 2);
}

TEST_F(ConsoleWindow, DoubleClickOpensPeersWithCtrlAndTheConsoleWithAlt) {
    struct Case {
        bool ctrl, alt;
        bool handled, console, peers;
    };
    const Case cases[] = {
        {false, false, false, false, false},
        {true, false, true, false, true},
        {false, true, true, true, false},
        {true, true, true, false, true},  // Ctrl is looked at first
    };
    Tamsic::Vexor* machine = Create();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ctrl ? "ctrl " : "") + (c.alt ? "alt" : ""));
        BYTE keys[256] = {};
        // The high bit, 0x80, marks a key as held down in the thread's keyboard state.
        keys[VK_CONTROL] = c.ctrl ? 0x80 : 0;
        keys[VK_MENU] = c.alt ? 0x80 : 0;
        SetKeyboardState(keys);
        EXPECT_EQ(song->DoubleClick(song->Find("Vexor")->handle()), c.handled);
        EXPECT_EQ(IsWindowVisible(ConsoleFrameOf(*machine).hwnd()) != FALSE, c.console);
        // The peer frame has no window until it is first shown, so the handle is tested before its
        // visibility.
        EXPECT_EQ(PeerFrameOf(*machine).hwnd() && IsWindowVisible(PeerFrameOf(*machine).hwnd()), c.peers);
        // Both frames are hidden again so that a case cannot pass on a window left open by the one
        // before.
        ShowWindow(ConsoleFrameOf(*machine).hwnd(), SW_HIDE);
        if (PeerFrameOf(*machine).hwnd()) ShowWindow(PeerFrameOf(*machine).hwnd(), SW_HIDE);
    }
    // Releases the keys, or Ctrl and Alt would still count as held in this thread after the last
    // case.
    BYTE none[256] = {};
    SetKeyboardState(none);
}

// ---- The output pane -------------------------------------------------------

TEST_F(ConsoleWindow, TextFromBeforeTheWindowComesFirstAndInOrder) {
    Tamsic::g_askBeforeRunning = true;  // the banner is written while Init builds the module
    // The callback's text is added before the console window exists, so it has to wait in the
    // queue and still come out ahead of the banner.
    Tamsic::Vexor* machine = Create(nullptr, "Vexor", [](Tamsic::Vexor* m) { m->AddText("queued before Init\n"); });
    machine->AddText("after Init\n");
    Pump();
    const std::string pane = Pane(machine);
    // Position 0 means that the pane starts with this text, with nothing in front of it.
    EXPECT_EQ(pane.find("queued before Init\r\nOstrel Vexor 1.5\r\n"), 0u) << pane;
    const std::string end = "\r\n\r\nafter Init\r\n";
    // Compares the last match with the place where a suffix would start, so anything printed after
    // it fails the check.
    EXPECT_EQ(pane.rfind(end), pane.size() - end.size()) << pane;
}

// `length` characters of the pane in lines of 100, each ended by CR LF.
std::string PaneLines(size_t length) {
    // In each hundred, positions 0 to 97 are 'f', 98 is CR and 99 is LF. A length of 16,000 is a
    // multiple of 100 and therefore ends with a complete line end.
    std::string text;
    while (text.size() < length) text += text.size() % 100 < 98 ? 'f' : text.size() % 100 == 98 ? '\r' : '\n';
    return text;
}

TEST_F(ConsoleWindow, AppendsConvertLineEndsAndEmptyAFullPaneFirst) {
    const std::string justFull = PaneLines(16000);
    // 16,001 characters, one past the limit: the smallest pane that the next text empties.
    const std::string full = justFull + "f";
    std::string big, bigShown;
    // The 120 lines come to 11,770 characters, or 11,890 once each line feed has become CR LF.
    // After the first copy the pane is still under 16,000, so the second is added without emptying
    // it and 23,780 characters stay.
    for (int i = 0; i < 120; ++i) {
        const std::string line = "line " + std::to_string(i) + std::string(90, '.');
        big += line + "\n";
        bigShown += line + "\r\n";
    }
    struct Case {
        const char* what;
        std::string before;
        std::vector<std::string> texts;
        std::string shown;
    };
    // The limit is looked at before a text is added, not after. In the case with "a" and "b", the
    // pane holds exactly 16,000, so "a" is kept and makes 16,001; "b" then finds the pane over the
    // limit, empties it and stands alone.
    const Case cases[] = {
        {"line feeds become CR LF", "", {"a\nb"}, "a\r\nb"},
        {"carriage returns are dropped", "", {"x\r\ny\r", "\r"}, "x\r\ny"},
        {"more than 16,000 characters: emptied first", full, {"new"}, "new"},
        {"16,000 characters: kept", justFull, {"new"}, justFull + "new"},
        {"each text is looked at on its own", justFull, {"a", "b"}, "b"},
        {"texts larger than the staging buffer together: all of them", "", {big, big}, bigShown + bigShown},
    };
    Tamsic::Vexor* machine = Create();
    Tamsic::ConsoleView& console = ConsoleOf(*machine);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sets the starting text afresh for each of the two routes, first direct appends and then
        // the queue, so that both are measured from the same state.
        console.SetOutputText(c.before);
        for (const std::string& text : c.texts) console.AppendText(text.c_str());
        EXPECT_EQ(Pane(machine), c.shown);
        // The same texts printed in one batch show the same.
        console.SetOutputText(c.before);
        for (const std::string& text : c.texts) machine->AddText(text.c_str());
        Pump();
        EXPECT_EQ(Pane(machine), c.shown);
    }
}

// Digits that tell every position apart: the end of a text is recognised.
std::string Digits(size_t length) {
    std::string text(length, '0');
    // Each row of ten starts one digit higher than the last: 0, 7, 4, 1 and so on, then 1, 8, 5,
    // 2. A text cut a few characters off its proper place therefore does not compare equal.
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('0' + (i * 7 + i / 10) % 10);
    return text;
}

// A text longer than the pane keeps shows its last 16,000 characters, in
// lines short enough for the edit control to draw at once.
TEST_F(ConsoleWindow, ALongTextShowsItsEndInLinesThePaneDrawsQuickly) {
    const long limit = Tamsic::CPlainTextView::kLimit;
    const std::string million = Digits(1000000), piece = Digits(300);
    std::string pieces;
    // 40 pieces of 300 make 12,000 characters, below the limit: nothing may be dropped, yet the
    // single long line must still be broken up.
    for (int i = 0; i < 40; ++i) pieces += piece;
    const std::string outside(1000, 'o');
    struct Case {
        const char* what;
        std::string before;
        std::vector<std::string> texts;
        std::string shown;  // without the line ends the pane puts into long lines
        size_t longestLine;
    };
    // In the last case the 1,000 characters set from outside are not broken up, so that line's own
    // length is the longest one allowed.
    const Case cases[] = {
        {"one write of 1,000,000 characters on one line",
         "before\r\n",
         {million},
         million.substr(million.size() - limit),
         Tamsic::CPlainTextView::kLongestLine},
        {"one line in many writes", "", std::vector<std::string>(40, piece), pieces,
         Tamsic::CPlainTextView::kLongestLine},
        {"a line set from outside is continued on a line of its own",
         outside,
         {"new"},
         outside + "new",
         outside.size()},
    };
    Tamsic::Vexor* machine = Create();
    Tamsic::ConsoleView& console = ConsoleOf(*machine);
    // Takes the line ends out again and joins the rest, so the content can be compared without
    // knowing where the pane broke the lines. For "ab\r\ncd" the longest line is 2 and the joined
    // text is "abcd".
    auto check = [&](const Case& c) {
        const std::string pane = Pane(machine);
        std::string unbroken;
        size_t lineStart = 0, longest = 0;
        for (size_t at = pane.find("\r\n"); at != std::string::npos; at = pane.find("\r\n", lineStart)) {
            longest = std::max(longest, at - lineStart);
            unbroken += pane.substr(lineStart, at - lineStart);
            lineStart = at + 2;
        }
        unbroken += pane.substr(lineStart);
        // The part after the last line end is a line too and is not measured in the loop.
        EXPECT_LE(std::max(longest, pane.size() - lineStart), c.longestLine);
        EXPECT_EQ(unbroken.size(), c.shown.size());
        // Compared inside EXPECT_TRUE, so a failure does not print two texts of up to 16,000
        // characters.
        EXPECT_TRUE(unbroken == c.shown);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        console.SetOutputText(c.before);
        for (const std::string& text : c.texts) console.AppendText(text.c_str());
        check(c);
        console.SetOutputText(c.before);
        for (const std::string& text : c.texts) machine->AddText(text.c_str());
        Pump();
        check(c);
    }
}

// print writes the text, then the line end: the line end must not empty the
// pane that the text alone has filled, nor may the queue drop the text for it.
TEST_F(ConsoleWindow, APrintLongerThanThePaneKeepsShowsItsEndAndTheLineEnd) {
    Tamsic::Vexor* machine = Start("");
    for (const char* length : {"20000", "1000000"}) {
        SCOPED_TRACE(length);
        // The expression makes exactly `length` characters: 20,000 - 3 times 'x' and then "end".
        // It is queued directly and not typed at the prompt, so no echo joins it in the pane.
        machine->Console().QueueInput((std::string("print('x' * (") + length + " - 3) + 'end')").c_str());
        SettleConsole(machine);
        Pump();
        const std::string pane = Pane(machine);
        // Stops the test on a shorter pane, where size() - 5 would wrap around and make substr
        // throw.
        ASSERT_GE(pane.size(), 5u);
        EXPECT_EQ(pane.substr(pane.size() - 5), "end\r\n");
        // The kept part of the text is kLimit characters with "end" among them, which leaves
        // kLimit - 3 of 'x'; the line end comes on top and costs none of them.
        EXPECT_EQ(std::count(pane.begin(), pane.end(), 'x'), Tamsic::CPlainTextView::kLimit - 3);
    }
}

TEST_F(ConsoleWindow, ThePaneScrollsToItsEnd) {
    Tamsic::Vexor* machine = Create();
    HWND pane = ConsoleOf(*machine).OutputWindow();
    // Rows added to what the pane shows, and rows after a text that empties it.
    for (const std::string& before : {std::string(), std::string(17000, 'x') + "\n"}) {
        SCOPED_TRACE(before.size());
        if (!before.empty()) machine->AddText(before.c_str());
        for (int i = 0; i < 60; ++i) machine->AddText(("row " + std::to_string(i) + "\n").c_str());
        Pump();
        const LRESULT lines = SendMessageA(pane, EM_GETLINECOUNT, 0, 0);
        const LRESULT first = SendMessageA(pane, EM_GETFIRSTVISIBLELINE, 0, 0);
        EXPECT_GT(first, 0);
        // The last printed line is in view.
        const LRESULT lastStart = SendMessageA(pane, EM_LINEINDEX, lines - 2, 0);
        const LRESULT position = SendMessageA(pane, EM_POSFROMCHAR, lastStart, 0);
        // The high word holds the y position as a signed number; without the cast to short, a line
        // above the pane would look like a large positive value.
        EXPECT_LT(static_cast<short>(HIWORD(position)), ClientRect(pane).bottom);
        EXPECT_GE(static_cast<short>(HIWORD(position)), 0);
    }
}

// Text that arrives while the person has scrolled up leaves the pane where it
// was, the selection too; scrolled back to the end, the pane follows again.
TEST_F(ConsoleWindow, ThePaneKeepsThePlaceAPersonScrolledTo) {
    Tamsic::Vexor* machine = Create();
    HWND pane = ConsoleOf(*machine).OutputWindow();
    for (int i = 0; i < 60; ++i) machine->AddText(("row " + std::to_string(i) + "\n").c_str());
    Pump();
    SendMessageA(pane, WM_VSCROLL, SB_TOP, 0);
    // Three lines down from the top, a place that is neither end of the text.
    SendMessageA(pane, EM_LINESCROLL, 0, 3);
    SendMessageA(pane, EM_SETSEL, 4, 9);
    const LRESULT place = SendMessageA(pane, EM_GETFIRSTVISIBLELINE, 0, 0);
    // Makes sure that the pane really is away from its end, since otherwise the test would say
    // nothing about keeping the place.
    ASSERT_LT(place, 40);
    // All 80 rows take less than 700 characters, so the pane is not emptied and character
    // positions 4 to 9 still mean the same text.
    for (int i = 60; i < 80; ++i) machine->AddText(("row " + std::to_string(i) + "\n").c_str());
    Pump();
    EXPECT_EQ(SendMessageA(pane, EM_GETFIRSTVISIBLELINE, 0, 0), place);
    DWORD start = 0, end = 0;
    SendMessageA(pane, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    EXPECT_EQ(start, 4u);
    EXPECT_EQ(end, 9u);

    // Back at the end the pane must follow again, so the new last row has to be in view.
    SendMessageA(pane, WM_VSCROLL, SB_BOTTOM, 0);
    machine->AddText("the last row\n");
    Pump();
    const LRESULT lines = SendMessageA(pane, EM_GETLINECOUNT, 0, 0);
    const LRESULT position = SendMessageA(pane, EM_POSFROMCHAR, SendMessageA(pane, EM_LINEINDEX, lines - 2, 0), 0);
    EXPECT_GE(static_cast<short>(HIWORD(position)), 0);
    EXPECT_LT(static_cast<short>(HIWORD(position)), ClientRect(pane).bottom);
}

TEST_F(ConsoleWindow, AFloodKeepsTheQueueBoundedAndShowsItsLastLinesWhole) {
    Tamsic::Vexor* machine = Create();
    // There is no Pump in the loop, so the texts pile up in the queue and the older ones have to
    // be dropped.
    for (int i = 0; i < 100000; ++i) machine->AddText(("flood " + std::to_string(i) + "\n").c_str());
    // The longest line, "flood 99999\n", has 12 characters and fits into the allowance of 16 above
    // 64 KB.
    EXPECT_LE(machine->Console().OutputBacklogBytes(), 64u * 1024 + 16);
    Pump();
    EXPECT_EQ(machine->Console().OutputBacklogBytes(), 0u);
    const std::string pane = Pane(machine);
    EXPECT_LE(pane.size(), 16000u + 64 * 1024);
    std::istringstream lines(pane);
    std::string line;
    // Stays -1 until the first line is read: where the kept part begins is left open, but from
    // there on the numbers must run without a gap.
    int expected = -1;
    while (std::getline(lines, line)) {
        ASSERT_EQ(line.rfind("flood ", 0), 0u) << line;
        // getline cuts at the LF and leaves the CR. The check before it has already ruled out an
        // empty line, on which back() would be undefined.
        ASSERT_EQ(line.back(), '\r');
        const int n = std::stoi(line.substr(6));
        if (expected >= 0) {
            ASSERT_EQ(n, expected);
        }
        expected = n + 1;
    }
    // Shows that the newest line, 99999, was kept; an empty pane fails here too, as expected would
    // still be -1.
    EXPECT_EQ(expected, 100000);
}

// ---- The prompt ------------------------------------------------------------

TEST_F(ConsoleWindow, EnterEchoesQueuesAndEmptiesThePrompt) {
    Tamsic::Vexor* machine = Create();
    Enter(machine, "x = 1");
    Enter(machine, "");
    // Read without a Pump: the echo is in the pane as soon as Enter has been handled, and an empty
    // line is echoed as well.
    EXPECT_EQ(Pane(machine), ">>> x = 1\r\n>>> \r\n");
    EXPECT_EQ(TextOf(Prompt(machine)), "");
    EXPECT_EQ(machine->Console().PopInput(), "x = 1");
    EXPECT_EQ(machine->Console().PopInput(), "");  // the empty line, like the end of the queue
    // A long line is cut to 1,024 characters.
    const std::string longLine(1500, 'L');
    Enter(machine, longLine.c_str());
    EXPECT_EQ(machine->Console().PopInput(), std::string(1024, 'L'));
}

TEST_F(ConsoleWindow, HistoryKeysBrowseFromTheNewestAndStopAtBothEnds) {
    Tamsic::Vexor* machine = Create();
    EXPECT_EQ(Key(machine, VK_UP), 0);  // an empty history: consumed, nothing else
    EXPECT_EQ(TextOf(Prompt(machine)), "");
    for (const char* line : {"one", "two", "three"}) Enter(machine, line);
    SetWindowTextA(Prompt(machine), "typing");
    Key(machine, VK_DOWN);  // not browsing: nothing
    EXPECT_EQ(TextOf(Prompt(machine)), "typing");

    struct Step {
        WPARAM key;
        const char* shown;
    };
    // Up goes from the newest line to the oldest and stays there. Down goes back only as far as
    // the newest line: the last step still shows "three" and does not bring back "typing" or an
    // empty prompt.
    const Step steps[] = {{VK_UP, "three"}, {VK_UP, "two"},     {VK_UP, "one"},    {VK_UP, "one"},
                          {VK_DOWN, "two"}, {VK_DOWN, "three"}, {VK_DOWN, "three"}};
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.key == VK_UP ? "up" : "down") + " to " + step.shown);
        EXPECT_EQ(Key(machine, step.key), 0);
        EXPECT_EQ(TextOf(Prompt(machine)), step.shown);
    }
    // Start values that differ from the expected pair, so a message that fills in nothing fails
    // the check.
    DWORD start = 1, end = 0;
    SendMessageA(Prompt(machine), EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    EXPECT_EQ(std::make_pair(start, end), std::make_pair(0ul, 5ul));  // selected: typing replaces it

    // Editing a recalled line does not end browsing; Enter does.
    Key(machine, VK_UP);
    SetWindowTextA(Prompt(machine), "two, edited");
    // Browsing goes by position in the history, not by the text at the prompt: the edited "two"
    // still leads up to "one".
    Key(machine, VK_UP);
    EXPECT_EQ(TextOf(Prompt(machine)), "one");
    SetWindowTextA(Prompt(machine), "one, edited");
    Key(machine, VK_DOWN);
    // The original line and not "two, edited", so edits to a recalled line do not change the
    // history.
    EXPECT_EQ(TextOf(Prompt(machine)), "two");
    Enter(machine, "four");
    // Enter has ended browsing, so Up starts again at the newest line, although the prompt was at
    // "two" before.
    Key(machine, VK_UP);
    EXPECT_EQ(TextOf(Prompt(machine)), "four");
}

TEST_F(ConsoleWindow, LinesTypedBeforeTheSecondTickRunTogetherThenInOrder) {
    Tamsic::Vexor* machine = Create();
    // The handler would print "tick"; the final output has none, so the tick that loads the script
    // does not also call the handler it sets.
    machine->SetScriptText("import buzz\nbuzz.SetEventTarget('OnTick', lambda: print('tick'))\n");
    Enter(machine, "print('first')");
    Tick(machine);
    Enter(machine, "print('second')");
    // After one tick there are only the echoes: neither line has run yet.
    EXPECT_EQ(Console(machine), ">>> print('first')\n>>> print('second')\n");
    Tick(machine);  // loads the script; the lines run after it, in order
    SettleConsole(machine);
    EXPECT_EQ(Console(machine), "first\nsecond\n");
}

TEST_F(ConsoleWindow, RealKeysAtThePromptRunAtTheNextTick) {
    Tamsic::Vexor* machine = Start("");
    machine->ShowConsole(false);
    Pump();
    // SendInput delivers to whichever window has the focus, so the test stops here if that is not
    // the prompt.
    ASSERT_EQ(GetFocus(), Prompt(machine));
    // Characters as the keyboard layout makes them, then the Enter key.
    std::vector<INPUT> keys;
    // Adds a press and its release for one key. With KEYEVENTF_UNICODE the character travels in
    // wScan and wVk must be 0; Enter is sent as a virtual key instead. The ten characters and
    // Enter make 22 events.
    auto add = [&keys](WORD vk, WORD scan, DWORD flags) {
        INPUT in{};
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = vk;
        in.ki.wScan = scan;
        in.ki.dwFlags = flags;
        keys.push_back(in);
        in.ki.dwFlags = flags | KEYEVENTF_KEYUP;
        keys.push_back(in);
    };
    for (char c : std::string("print(6*7)")) add(0, static_cast<WORD>(c), KEYEVENTF_UNICODE);
    add(VK_RETURN, 0, 0);
    SendInput(static_cast<UINT>(keys.size()), keys.data(), sizeof(INPUT));
    // SendInput only queues the events, so the loop pumps for up to about two seconds. The pane
    // stays empty until Enter echoes the line, so text in it means that the whole line has been
    // typed.
    for (int i = 0; i < 200 && Pane(machine).empty(); ++i) {
        Pump();
        Sleep(10);
    }
    // Passes no lines of its own; the result comes from the line typed above.
    EXPECT_EQ(RunLines(machine, {}), ">>> print(6*7)\n42\n");
}
