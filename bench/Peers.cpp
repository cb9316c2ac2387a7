// The peer controllers' work on the window thread: renames at every tick,
// and the hit test that finds a slider under the mouse.
#include "bench/Sections.h"

#include "hostsim/ParameterWindow.h"
#include "hostwin/SliderHitTest.h"
#include "tests/StormScripts.h"
#include "ui/Messages.h"

#include <atomic>

namespace bench {

// A script renames all 256 controllers at every tick, at the song's tempo,
// for 5 s while the peer window is shown: the share of the time this, the
// window thread, spends handling messages, and the most refreshes that
// waited for it at once.
void MeasurePeerRenameStorm(hostsim::Song& song) {
    Progress("peer rename storm");
    Instance instance(song, "Bench renames", kRenameStormScript);
    instance.vexor().ShowPeerCtrls();
    PumpMessages();
    struct Storm {
        Instance* instance;
        DWORD msPerTick;
        std::atomic<bool> running{true};
        static DWORD WINAPI Run(void* p) {
            auto* s = static_cast<Storm*>(p);
            while (s->running) {
                s->instance->Tick();
                Sleep(s->msPerTick);
            }
            return 0;
        }
    } storm{&instance, static_cast<DWORD>(1000 / song.master.TicksPerSec)};
    const long ticksBefore = instance.IntGlobal("ticks");
    HANDLE thread = CreateThread(nullptr, 0, &Storm::Run, &storm, 0, nullptr);
    const double start = Seconds();
    double busy = 0;
    size_t peak = 0;
    while (Seconds() - start < 5) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
        const double before = Seconds();
        // The posted messages waiting now, then what they leave to paint.
        std::vector<MSG> waiting;
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE | PM_QS_POSTMESSAGE)) waiting.push_back(msg);
        peak = std::max<size_t>(peak, std::count_if(waiting.begin(), waiting.end(),
                                                    [](const MSG& m) { return m.message == Tamsic::UWM_UPDATEPEERS; }));
        for (const MSG& m : waiting) DispatchMessageA(&m);
        PumpMessages();
        busy += Seconds() - before;
    }
    const double elapsed = Seconds() - start;
    storm.running = false;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    PumpMessages();
    std::fprintf(stderr, "bench: %ld ticks of 256 renames in %.1f s\n", instance.IntGlobal("ticks") - ticksBefore,
                 elapsed);
    Figure("peer_rename_busy_pct", "%.1f", busy / elapsed * 100);
    Figure("peer_rename_queue_peak", "%.0f", static_cast<double>(peak));
}

namespace {

BOOL CALLBACK VisitNothing(HWND, LPARAM) { return TRUE; }

}  // namespace

// One hit test over a slider of the Synth's parameter window, with 500 other
// visible top-level windows of 20 children each elsewhere on the desktop,
// against one walk of every window that does nothing per window. Each call
// takes a good part of a second, so batches are two calls, not the usual 5 ms.
void MeasureHitTest(hostsim::Song& song) {
    Progress("slider hit test");
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "BenchWindow";
    RegisterClassA(&wc);
    // The parameter window first: the others lie above it in the z-order, so
    // that the probe walks all of them before it reaches the slider.
    hostsim::ParameterWindows windows(song, nullptr);
    hostsim::StandInMachine* synth = song.Find("Synth");
    windows.Open(synth);
    std::vector<HWND> others;
    for (int i = 0; i < 500; ++i) {
        HWND w = CreateWindowExA(0, wc.lpszClassName, "other", WS_POPUP | WS_VISIBLE, (i % 20) * 24,
                                 420 + (i / 20) * 20, 160, 120, nullptr, nullptr, wc.hInstance, nullptr);
        for (int c = 0; c < 20; ++c)
            CreateWindowExA(0, "STATIC", "child", WS_CHILD | WS_VISIBLE, (c % 5) * 30, (c / 5) * 28, 28, 26, w, nullptr,
                            wc.hInstance, nullptr);
        others.push_back(w);
    }
    for (int i = 0; i < 20; ++i) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        Sleep(10);
    }
    RECT r{};
    GetWindowRect(windows.SliderOf(synth, P_GLOBAL, 0, 1), &r);
    const POINT point{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    hostsim::StandInHost host(song, nullptr);
    auto hit = [&] {
        Tamsic::SliderTarget target;
        target.callbacks = &host;
        if (!Tamsic::HitTestSlider(target, point) || target.label != "Cutoff") Fail("the hit test missed the slider");
    };
    auto walk = [] { EnumChildWindows(GetDesktopWindow(), &VisitNothing, 0); };
    hit();
    constexpr int kCalls = 2, kRounds = 11;
    std::vector<double> ratios;
    double best = 1e30, bestWalk = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const double start = Seconds();
        for (int i = 0; i < kCalls; ++i) hit();
        const double middle = Seconds();
        for (int i = 0; i < kCalls; ++i) walk();
        const double end = Seconds();
        ratios.push_back((middle - start) / (end - middle));
        best = std::min(best, (middle - start) / kCalls);
        bestWalk = std::min(bestWalk, (end - middle) / kCalls);
    }
    std::fprintf(stderr, "bench: hit_test_ratio: hit test %.0f us, walk %.0f us over %d windows (best batches)\n",
                 best * 1e6, bestWalk * 1e6, 500 * 21);
    Figure("hit_test_ratio", "%.3f", Median(ratios));
    Figure("hit_test_us", "%.0f", best * 1e6);
    for (HWND w : others) DestroyWindow(w);
}

}  // namespace bench
