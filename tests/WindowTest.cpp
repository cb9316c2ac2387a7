// The machine's window objects at their windows' end: whichever way a window
// goes, its class's base procedure sees WM_NCDESTROY, where a system control
// frees what it keeps for the window.
#include "tests/gtest.h"
#include "ui/Window.h"

#include <vector>

namespace {

// What the base procedure of the test's superclass saw.
std::vector<UINT> g_baseSaw;

LRESULT CALLBACK RecordingBase(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DESTROY || message == WM_NCDESTROY) g_baseSaw.push_back(message);
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

// A class standing in for a system control, found by name as EDIT is.
const char kBaseClass[] = "VexorTestRecordingBase";

class RecordingWindow : public Tamsic::Window {
public:
    HWND Create() {
        static constexpr char kKind[] = "RecordingWindow";
        return Window::Create(0, Tamsic::RegisterSuperclass(kKind, kBaseClass, base_), "", WS_POPUP, nullptr);
    }
    std::vector<UINT> saw;

private:
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_DESTROY || message == WM_NCDESTROY) saw.push_back(message);
        return Default(message, wParam, lParam);
    }
};

class WindowEnd : public testing::Test {
protected:
    static void SetUpTestSuite() {
        WNDCLASSA wc{};
        wc.style = CS_GLOBALCLASS;
        wc.lpfnWndProc = RecordingBase;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = kBaseClass;
        RegisterClassA(&wc);
    }
    void SetUp() override { g_baseSaw.clear(); }
};

TEST_F(WindowEnd, DestroyShowsTheHandlerAndTheBaseEveryEndMessage) {
    RecordingWindow window;
    HWND made = window.Create();
    ASSERT_NE(nullptr, made);
    window.Destroy();
    EXPECT_FALSE(IsWindow(made));
    EXPECT_EQ(nullptr, window.hwnd());
    EXPECT_EQ((std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}), window.saw);
    EXPECT_EQ((std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}), g_baseSaw);
}

TEST_F(WindowEnd, AnObjectGoneFirstLeavesTheEndToTheBase) {
    HWND made;
    {
        RecordingWindow window;
        made = window.Create();
        ASSERT_NE(nullptr, made);
    }
    EXPECT_FALSE(IsWindow(made));
    EXPECT_EQ((std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}), g_baseSaw);
}

}  // namespace
