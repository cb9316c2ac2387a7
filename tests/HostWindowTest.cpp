// Finding the host's main frame among the process's top-level windows.
#include "hostwin/HostMainWindow.h"
#include "tests/gtest.h"

#include <vector>

namespace {

// Checks which top-level window FindHostMainWindow returns, by making windows whose class name and
// style bits differ in one respect at a time and comparing handles. The fixture destroys each
// test's windows, so none is left to be found by the next.
constexpr DWORD kFrameStyle = 0x04CF0000;
constexpr DWORD kFrameExStyle = 0x00000110;

// Top-level windows made by the test; destroyed with the fixture.
class TopLevelWindows : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, since registering a class name twice in one
    // module fails.
    static void SetUpTestSuite() {
        for (const char* name : {"AfxFrameOrView", "AfxOther", "HostFrame"}) {
            WNDCLASSA wc = {};
            wc.lpfnWndProc = DefWindowProcA;
            wc.hInstance = GetModuleHandleA(nullptr);
            wc.lpszClassName = name;
            RegisterClassA(&wc);
        }
    }
    ~TopLevelWindows() override {
        for (HWND w : windows_) DestroyWindow(w);
    }

    HWND Make(const char* className, DWORD style, DWORD exStyle) {
        HWND w = CreateWindowExA(exStyle, className, "", style, 0, 0, 100, 100, nullptr, nullptr,
                                 GetModuleHandleA(nullptr), nullptr);
        // Some styles are adjusted on creation; the test wants exactly these.
        SetWindowLongA(w, GWL_STYLE, static_cast<LONG>(style));
        SetWindowLongA(w, GWL_EXSTYLE, static_cast<LONG>(exStyle));
        windows_.push_back(w);
        return w;
    }

    // Changes only the z-order: position, size and activation stay as they are.
    static void BringToTop(HWND w) { SetWindowPos(w, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE); }

private:
    std::vector<HWND> windows_;
};

}  // namespace

TEST_F(TopLevelWindows, NoneQualifies) {
    // Each window misses by one condition alone, so a null result shows that all three are
    // checked.
    Make("HostFrame", kFrameStyle, kFrameExStyle);                        // class name
    Make("AfxFrameOrView", kFrameStyle & ~WS_THICKFRAME, kFrameExStyle);  // style
    Make("AfxFrameOrView", kFrameStyle, kFrameExStyle | WS_EX_TOPMOST);   // one more ex bit
    EXPECT_EQ(Tamsic::FindHostMainWindow(), nullptr);
}

TEST_F(TopLevelWindows, MoreStyleBitsThanTheMaskQualify) {
    // The style becomes 0x16CF0000, which still holds every bit of 0x04CF0000; the extended style
    // gets no such leeway, as 0x118 fails above.
    HWND frame = Make("AfxFrameOrView", kFrameStyle | WS_VISIBLE | WS_CLIPCHILDREN, kFrameExStyle);
    EXPECT_EQ(Tamsic::FindHostMainWindow(), frame);
}

TEST_F(TopLevelWindows, FirstInEnumerationOrderWins) {
    HWND a = Make("AfxFrameOrView", kFrameStyle, kFrameExStyle);
    HWND b = Make("AfxOther", kFrameStyle, kFrameExStyle);
    BringToTop(a);
    EXPECT_EQ(Tamsic::FindHostMainWindow(), a);
    // Both windows qualify throughout, so only their order can change the answer from a to b.
    BringToTop(b);
    EXPECT_EQ(Tamsic::FindHostMainWindow(), b);
}
