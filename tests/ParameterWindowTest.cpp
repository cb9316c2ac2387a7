// The stand-in host's parameter windows: laid out as the host's are, opened
// by a double-click that the machine does not take and by the Machines menu;
// a slider moved with the mouse sets its parameter at the next tick, and a
// value stored in the machine moves its slider.
#include "hostsim/MachineView.h"
#include "hostsim/MainFrame.h"
#include "hostsim/ParameterWindow.h"
#include "tests/DesktopInput.h"
#include "tests/gtest.h"

#include <memory>
#include <string>
#include <vector>

using desktop::CentreOf;
using desktop::Settle;

namespace {

// Copies at most 255 characters and the closing 0 into the buffer, so longer texts come back cut.
// GetWindowTextA returns 0 both for an empty text and on failure, and either way the result is an
// empty string.
std::string TextOf(HWND window) {
    char text[256];
    const int n = GetWindowTextA(window, text, sizeof text);
    return std::string(text, n > 0 ? n : 0);
}

class HostParameterWindows : public ::testing::Test {
protected:
    void SetUp() override {
        song = hostsim::DefaultSong(nullptr);
        song->log = nullptr;
        synth = song->Find("Synth");
        frame = std::make_unique<hostsim::MainFrame>(true);
    }
    // The order matters: the view and the parameter windows were both built with the frame, so
    // they go before it, and the song outlives all three because it is released with the fixture
    // itself. Each test fills just one of view and parameters; resetting the other, which is null,
    // does nothing.
    void TearDown() override {
        view.reset();
        parameters.reset();
        frame.reset();
    }

    std::unique_ptr<hostsim::Song> song;
    // Points into the song, which owns the machine; it must not be used once song is gone.
    hostsim::StandInMachine* synth = nullptr;
    std::unique_ptr<hostsim::MainFrame> frame;
    std::unique_ptr<hostsim::ParameterWindows> parameters;
    std::unique_ptr<hostsim::MachineView> view;
};

// Walks the first child and then its siblings in Z order. Grandchildren are not visited, so a
// control nested inside another would be missed.
std::vector<HWND> DirectChildren(HWND window) {
    std::vector<HWND> children;
    for (HWND c = GetWindow(window, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) children.push_back(c);
    return children;
}

}  // namespace

TEST_F(HostParameterWindows, AreLaidOutAsTheHostsAre) {
    parameters = std::make_unique<hostsim::ParameterWindows>(*song, frame->hwnd());
    const HWND window = parameters->Open(synth);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(TextOf(window), "Synth - Parameters");
    EXPECT_TRUE(IsWindowVisible(window));
    // A window without WS_CHILD that has an owner is a top-level window kept above that owner.
    // GW_OWNER answers with the frame only in this case; a child window would have a parent
    // instead.
    EXPECT_EQ(GetWindowLongA(window, GWL_STYLE) & WS_CHILD, 0);
    EXPECT_EQ(GetWindow(window, GW_OWNER), frame->hwnd());
    EXPECT_EQ(parameters->Open(synth), window);  // one window per machine

    // One row per global parameter, then per track parameter of each of the 4 tracks in use.
    std::vector<std::string> labels;
    const std::vector<HWND> children = DirectChildren(window);
    // Pairs each slider with its label by geometry: the label starts further left, shares the
    // slider's top edge and is exactly 100 pixels wide. Labels are gathered in slider order, so
    // the list compared below also checks the order of the rows.
    for (HWND slider : children) {
        if (TextOf(slider) != "paramslider") continue;
        RECT s{};
        GetWindowRect(slider, &s);
        int found = 0;
        for (HWND other : children) {
            RECT r{};
            GetWindowRect(other, &r);
            if (r.left < s.left && r.top == s.top && r.right - r.left == 100) {
                ++found;
                labels.push_back(TextOf(other));
            }
        }
        // Exactly one match is needed: none means a slider without a label, two would put an extra
        // name in the list.
        EXPECT_EQ(found, 1);
    }
    // Three global rows and two rows for each of tracks 0 to 3 make 3 + 4 * 2 = 11 labels; track
    // rows carry the track number as a prefix.
    EXPECT_EQ(labels, (std::vector<std::string>{"Volume", "Cutoff", "Resonance", "0-Note", "0-Velocity", "1-Note",
                                                "1-Velocity", "2-Note", "2-Velocity", "3-Note", "3-Velocity"}));
}

TEST_F(HostParameterWindows, ASliderMovedWithTheMouseSetsItsParameterAndStoredValuesMoveIt) {
    parameters = std::make_unique<hostsim::ParameterWindows>(*song, frame->hwnd());
    parameters->Open(synth);
    Settle();
    const HWND cutoff = parameters->SliderOf(synth, P_GLOBAL, 0, 1);
    RECT r{};
    GetWindowRect(cutoff, &r);
    // The drag ends 30 pixels beyond the slider's right edge, so the value has to stop at the
    // parameter's maximum, 127, whatever the exact width of the slider.
    desktop::DragTo({r.left + 40, (r.top + r.bottom) / 2}, {r.right + 30, (r.top + r.bottom) / 2});
    EXPECT_EQ(parameters->ShownValue(synth, P_GLOBAL, 0, 1), 127);
    EXPECT_EQ(song->ReadValue(synth, P_GLOBAL, 0, 1), 64);  // lands at the machine's next tick
    song->TickMachines();
    EXPECT_EQ(song->ReadValue(synth, P_GLOBAL, 0, 1), 127);

    // The opposite direction: nothing touches the mouse, and the slider of track 3, parameter 1
    // (the row "3-Velocity") must follow the stored 12.
    song->StoreValue(synth, P_TRACK, 3, 1, 12, "");
    Settle();
    EXPECT_EQ(parameters->ShownValue(synth, P_TRACK, 3, 1), 12);
}

TEST_F(HostParameterWindows, ADoubleClickTheMachineDoesNotTakeAndTheMachinesMenuOpenThem) {
    view = std::make_unique<hostsim::MachineView>(*frame, *song, std::vector<hostsim::MachineInstance*>{});
    Settle();
    RECT box = view->BoxOf("Synth");
    POINT at{(box.left + box.right) / 2, (box.top + box.bottom) / 2};
    ClientToScreen(view->hwnd(), &at);
    desktop::MoveTo(at);
    // BoxOf gives client coordinates, hence the conversion to screen coordinates above. Two press
    // and release pairs at one unmoved spot, with no wait between them, let Windows count them as
    // a double-click.
    for (int click = 0; click < 2; ++click) {
        desktop::SendMouse(MOUSEEVENTF_LEFTDOWN);
        desktop::SendMouse(MOUSEEVENTF_LEFTUP);
    }
    Settle(150);
    EXPECT_NE(view->Parameters().WindowOf(synth), nullptr);

    const HMENU machines = view->MachinesMenu();
    // Windows sends this message just before a popup menu appears. The menu is not really opened
    // here, so the test sends it before reading the items.
    SendMessageA(frame->hwnd(), WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(machines), 0);
    std::vector<std::string> names;
    UINT delayItem = 0;
    for (int i = 0; i < GetMenuItemCount(machines); ++i) {
        char text[64] = {};
        GetMenuStringA(machines, i, text, sizeof text, MF_BYPOSITION);
        names.push_back(text);
        // If no item is called "Delay", delayItem stays 0, the command below names no item found
        // here, and the check for the window fails.
        if (names.back() == "Delay") delayItem = GetMenuItemID(machines, i);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Master", "Synth", "Delay", "Vexor"}));
    SendMessageA(frame->hwnd(), WM_COMMAND, delayItem, 0);
    const HWND delay = view->Parameters().WindowOf(song->Find("Delay"));
    ASSERT_NE(delay, nullptr);
    EXPECT_EQ(TextOf(delay), "Delay - Parameters");
}
