// Console text written on the audio thread until the window shows it.
#include "bench/Sections.h"

namespace bench {

namespace {

// Prints `lines` lines of `width` characters at its first tick after loading,
// which takes longer than the audio thread's time budget: that is off.
std::string FloodScript(int lines, int width) {
    return "import buzz\n"
           "buzz.SetTimeBudget(None)\n"
           "ticks = 0\n"
           "def tick():\n"
           "    global ticks\n"
           "    ticks += 1\n"
           "    if ticks == 1:\n"
           "        for i in range(" +
           std::to_string(lines) +
           "):\n"
           "            print(str(i).rjust(" +
           std::to_string(width) +
           ", '.'))\n"
           "buzz.SetEventTarget('OnTick', tick)\n";
}

// A tick on an audio thread of its own; `end` is when it returned.
struct AudioTick {
    Instance* instance;
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = nullptr;
    double end = 0;

    explicit AudioTick(Instance* i) : instance(i) {
        thread = CreateThread(nullptr, 0, &AudioTick::Run, this, 0, nullptr);
    }
    ~AudioTick() {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        CloseHandle(done);
    }
    static DWORD WINAPI Run(void* p) {
        auto* t = static_cast<AudioTick*>(p);
        t->instance->Tick();
        t->end = Seconds();
        SetEvent(t->done);
        return 0;
    }
};

// The stall probe: the longest round trip of a message sent to the console frame.
struct StallProbe {
    HWND frame = nullptr;
    volatile bool probing = true;
    double longestWait = 0;

    static DWORD WINAPI Run(void* p) {
        auto* r = static_cast<StallProbe*>(p);
        while (r->probing) {
            const double start = Seconds();
            DWORD_PTR answer = 0;
            SendMessageTimeoutA(r->frame, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &answer);
            r->longestWait = std::max(r->longestWait, Seconds() - start);
            Sleep(1);
        }
        return 0;
    }
};

}  // namespace

// The flood on an audio thread of its own while this thread, the window
// thread, keeps pumping: the time from the tick's end until the pane holds
// its final text, against setting the pane to that text at once.
void MeasureConsoleFlood(hostsim::Song& song) {
    Progress("console flood");
    Instance instance(song, "Bench flood", FloodScript(100000, 6));
    PumpMessages();
    StallProbe probe{ConsoleFrameOf(instance.vexor()).hwnd()};
    const double start = Seconds();
    double tickEnd = 0, drained = 0;
    {
        HANDLE probeThread = CreateThread(nullptr, 0, &StallProbe::Run, &probe, 0, nullptr);
        AudioTick tick(&instance);
        while (MsgWaitForMultipleObjects(1, &tick.done, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0) PumpMessages();
        while (instance.vexor().Console().OutputBacklogBytes() > 0) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
            PumpMessages();
        }
        PumpMessages();
        drained = Seconds();
        tickEnd = tick.end;
        probe.probing = false;
        // The probe may be sending to this thread's window as it ends.
        while (MsgWaitForMultipleObjects(1, &probeThread, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0)
            PumpMessages();
        CloseHandle(probeThread);
    }

    Tamsic::ConsoleView& view = ConsoleOf(instance.vexor());
    const std::string shown = view.OutputText();
    if (shown.rfind("99999\r\n") != shown.size() - 7) Fail("the flood's last line is not in the pane");
    std::vector<double> once;
    for (int i = 0; i < 9; ++i) {
        view.SetOutputText("");
        const double before = Seconds();
        view.SetOutputText(shown);
        once.push_back(Seconds() - before);
    }
    const double baseline = Median(once);
    std::fprintf(stderr, "bench: flood printed in %.1f ms, drained %.3f ms after the tick, set at once %.3f ms\n",
                 (tickEnd - start) * 1e3, (drained - tickEnd) * 1e3, baseline * 1e3);
    Figure("console_flood_ratio", "%.2f", (drained - tickEnd) / baseline);
    Figure("console_flood_stall_ms", "%.1f", probe.longestWait * 1e3);
}

// The queue while the window thread is busy elsewhere: 100,000 lines of 100
// characters in one tick, nothing pumped.
void MeasureConsoleQueuePeak(hostsim::Song& song) {
    Progress("console queue under a flood");
    Instance instance(song, "Bench queue", FloodScript(100000, 99));
    PumpMessages();
    instance.Tick();
    Figure("console_queue_peak_kib", "%.1f", instance.vexor().Console().OutputBacklogBytes() / 1024.0);
    PumpMessages();
}

// One write of 1,000,000 characters in one line by OnTick on an audio thread,
// until the shown console's pane has drawn its end. Median of 9.
void MeasureConsoleLongLine(hostsim::Song& song) {
    Progress("console long line");
    Instance instance(song, "Bench long line",
                      "import buzz\n"
                      "text = 'abcdefghij' * 99999 + 'abcdefgEND'\n"
                      "buzz.SetEventTarget('OnTick', lambda: buzz.write(text))\n");
    Vexor& vexor = instance.vexor();
    vexor.ShowConsole(false);
    PumpMessages();
    Tamsic::ConsoleView& view = ConsoleOf(vexor);
    std::vector<double> times;
    for (int i = 0; i < 9; ++i) {
        view.SetOutputText("");
        const double start = Seconds();
        AudioTick tick(&instance);
        std::string shown;
        while (shown.size() < 3 || shown.compare(shown.size() - 3, 3, "END") != 0) {
            if (Seconds() - start > 60) Fail("the long line never reached the pane");
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
            PumpMessages();
            shown = view.OutputText();
        }
        UpdateWindow(ConsoleFrameOf(vexor).hwnd());
        times.push_back(Seconds() - start);
        WaitForSingleObject(tick.done, INFINITE);
        PumpMessages();
    }
    Figure("console_long_line_ms", "%.1f", Median(times) * 1e3);
}

}  // namespace bench
