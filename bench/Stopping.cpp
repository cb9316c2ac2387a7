// How soon a running script is stopped: by Ctrl+C at the prompt, and by the
// audio thread's time budget; how long the end of a machine takes.
#include "bench/Sections.h"

#include "script/Generation.h"
#include "script/TimeBudget.h"

#include <mutex>

namespace bench {

// A `while True: pass` typed at the prompt runs on the machine's console
// thread; Ctrl+C at the prompt (on this, the window thread) until that
// thread has printed the traceback and is free again. Median of 20.
void MeasureInterrupt(hostsim::Song& song) {
    Progress("interrupt");
    Instance instance(song, "Bench interrupt", "");
    Vexor& vexor = instance.vexor();
    HWND prompt = ConsoleOf(vexor).PromptWindow();
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
        for (const char* line : {"while True: pass", ""}) {
            SetWindowTextA(prompt, line);
            SendMessageA(prompt, WM_CHAR, '\r', 0);
        }
        if (vexor.Console().AwaitConsole(30) != Tamsic::ConsoleQueues::Work::kThread)
            Fail("the typed line did not run");
        const double pressed = Seconds();
        SendMessageA(prompt, WM_CHAR, 3, 0);
        if (vexor.Console().AwaitConsole(5000) != Tamsic::ConsoleQueues::Work::kNone)
            Fail("Ctrl+C did not stop the typed line");
        times.push_back(Seconds() - pressed);
        PumpMessages();
        if (ConsoleOf(vexor).OutputWindow() && ConsoleOf(vexor).OutputText().empty()) Fail("no traceback after Ctrl+C");
    }
    Figure("interrupt_ms", "%.2f", Median(times) * 1e3);
}

// A `while True: pass` OnTick on the audio thread, stopped by the default
// time budget: from the end of the budget to the return of the tick, its
// traceback printed. Median of 20.
void MeasureBudgetOverrun(hostsim::Song& song) {
    Progress("time budget overrun");
    Instance instance(song, "Bench budget",
                      "import buzz\n"
                      "def spin():\n"
                      "    while True: pass\n"
                      "def arm(): buzz.SetEventTarget('OnTick', spin)\n");
    Vexor& vexor = instance.vexor();
    std::vector<double> overruns;
    for (int i = 0; i < 20; ++i) {
        {
            InterpreterEntry entry(vexor.Interpreter());
            Tamsic::t_current = &vexor;
            PyRef armed(PyObject_CallMethod(vexor.ScriptModule(), "arm", nullptr));
            if (!armed) Fail("the spinning handler could not be set");
        }
        const double start = Seconds();
        // The tick returns only once the budget has stopped the handler.
        instance.Tick();
        overruns.push_back(Seconds() - start - Tamsic::kDefaultTimeBudgetMs / 1000.0);
    }
    Figure("budget_overrun_ms", "%.2f", Median(overruns) * 1e3);
}

namespace {

struct TickJob {
    Instance* instance;
    int ticks;
    HANDLE ticked;  // set after the last tick
    HANDLE done;    // the thread ends when it is set
};

// [a thread of its own, the audio thread] Ticks the instance, then lives on
// without ticking, as a host's audio thread does once no machine is left.
DWORD WINAPI TickThenIdle(void* raw) {
    auto* job = static_cast<TickJob*>(raw);
    for (int i = 0; i < job->ticks; ++i) job->instance->Tick();
    SetEvent(job->ticked);
    WaitForSingleObject(job->done, INFINITE);
    return 0;
}

}  // namespace

// The removal of the only scripted machine, from the window thread, after an
// audio thread that lives on ticked it last: the destructor's time. Run on
// its own (`bin/bench machine_end`), no other machine's tick may come
// between. Slowest of 5, and whether its interpreter was ended.
void MeasureMachineEnd(hostsim::Song& song) {
    Progress("end of the last scripted machine");
    double slowest = 0;
    int leftRunning = 0;
    for (int round = 0; round < 5; ++round) {
        auto instance = std::make_unique<Instance>(song, "Bench end", kNoopTickScript);
        TickJob job{instance.get(), 20, CreateEventA(nullptr, TRUE, FALSE, nullptr),
                    CreateEventA(nullptr, TRUE, FALSE, nullptr)};
        HANDLE audio = CreateThread(nullptr, 0, &TickThenIdle, &job, 0, nullptr);
        if (!audio) Fail("no audio thread");
        WaitForSingleObject(job.ticked, INFINITE);
        std::shared_ptr<Tamsic::Generation> running = instance->vexor().RunningGeneration();
        const double start = Seconds();
        instance.reset();
        slowest = std::max(slowest, Seconds() - start);
        SetEvent(job.done);
        WaitForSingleObject(audio, INFINITE);
        for (HANDLE handle : {audio, job.ticked, job.done}) CloseHandle(handle);
        std::lock_guard<std::mutex> ending(running->ending);
        if (!running->ended) ++leftRunning;
    }
    Figure("machine_end_ms", "%.1f", slowest * 1e3);
    Figure("machine_end_left_running", "%.0f", leftRunning);
}

}  // namespace bench
