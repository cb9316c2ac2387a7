// The --gui stand-in host's MIDI panel, which it shows when Wine offers no
// MIDI input device (the tests' Wine prefix has none), used with the mouse:
// the host runs as a child process and the clicks are real input.
#include "tests/ChildProcess.h"
#include "tests/DesktopInput.h"
#include "tests/TempFile.h"
#include "tests/WaitUntil.h"
#include "tests/WinThread.h"
#include "tests/gtest.h"

#include <atomic>
#include <string>

namespace {

struct Search {
    DWORD process;
    const char* className;
    const char* text;  // null: any
    HWND found = nullptr;
};

bool Matches(HWND window, const Search& search) {
    char name[64] = {}, text[64] = {};
    GetClassNameA(window, name, sizeof name);
    GetWindowTextA(window, text, sizeof text);
    return std::string(name) == search.className && (!search.text || std::string(text) == search.text);
}

BOOL CALLBACK FindChild(HWND window, LPARAM param) {
    auto& search = *reinterpret_cast<Search*>(param);
    if (!Matches(window, search)) return TRUE;
    search.found = window;
    return FALSE;
}

BOOL CALLBACK FindTop(HWND window, LPARAM param) {
    auto& search = *reinterpret_cast<Search*>(param);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process != search.process) return TRUE;
    if (Matches(window, search)) search.found = window;
    if (!search.found) EnumChildWindows(window, &FindChild, param);
    return !search.found;
}

// A window of the child process, top-level or not; null after 30 s.
HWND WaitForWindow(DWORD process, const char* className, const char* text = nullptr) {
    Search search{process, className, text};
    WaitUntil(
        [&] {
            EnumWindows(&FindTop, reinterpret_cast<LPARAM>(&search));
            return search.found != nullptr;
        },
        30000);
    return search.found;
}

TEST(MidiPanel, ItsSliderAndKeysReachTheScriptsMidiHandlers) {
    // The script (of the machine's own CPython, which sees the Unix paths)
    // says through files that it runs and that the key's release arrived.
    const std::string tag = "/tmp/vexor-midi-panel-" + std::to_string(GetCurrentProcessId());
    const std::string loadedFile = "Z:" + tag + "-loaded", releasedFile = "Z:" + tag + "-released";
    const std::string script = WriteTempFile("midi_panel.py",
                                             "import buzz\n"
                                             "open('" +
                                                 tag +
                                                 "-loaded', 'w').close()\n"
                                                 "def on_note(channel, note, velocity):\n"
                                                 "    print('OnMidiNote', channel, note, velocity)\n"
                                                 "    if velocity == 0:\n"
                                                 "        open('" +
                                                 tag +
                                                 "-released', 'w').close()\n"
                                                 "buzz.SetEventTarget('OnMidiNote', on_note)\n"
                                                 "buzz.SetEventTarget('OnMidiControlChange', lambda cc, channel, "
                                                 "value: print('OnMidiControlChange', cc, channel, value))\n");
    ChildResult r;
    std::atomic<DWORD> child{0};
    WinThread runner([&] {
        r = RunHostsim({"run", "--gui", "--answer", "yes", script}, 120000, [&child](DWORD id) { child = id; });
    });
    WaitUntil([&] { return child != 0; }, 30000);
    HWND frame = WaitForWindow(child, "AfxFrameOrView", "Stand-in host");
    HWND slider = WaitForWindow(child, "msctls_trackbar32");
    HWND key = WaitForWindow(child, "HostsimMidiKey", "E4");
    const bool loaded = WaitForFile(loadedFile, 30000);
    if (frame && slider && key && loaded) {
        // A click on the slider's track right of its thumb moves it a page up.
        RECT track{};
        GetWindowRect(slider, &track);
        desktop::Click({track.left + (track.right - track.left) * 3 / 4, (track.top + track.bottom) / 2});
        desktop::Click(desktop::CentreOf(key));
        EXPECT_TRUE(WaitForFile(releasedFile, 10000));
    }
    if (frame) PostMessageA(frame, WM_CLOSE, 0, 0);
    runner.join();
    DeleteFileA(loadedFile.c_str());
    DeleteFileA(releasedFile.c_str());
    ASSERT_NE(frame, nullptr);
    ASSERT_NE(slider, nullptr) << "no MIDI panel: " << r.err;
    ASSERT_NE(key, nullptr);
    ASSERT_TRUE(loaded) << r.out << r.err;
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_NE(r.err.find("midi in: Wine offers no device; the MIDI panel sends"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("OnMidiControlChange 1 0 16\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("OnMidiNote 0 64 100\nOnMidiNote 0 64 0\n"), std::string::npos) << r.out << r.err;
}

}  // namespace
