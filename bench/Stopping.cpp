// How soon a running script is stopped: by Ctrl+C at the prompt, and by the
// audio thread's time budget.
#include "bench/Sections.h"

#include "script/TimeBudget.h"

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
        if (ConsoleOf(vexor).OutputWindow() && GetWindowTextLengthA(ConsoleOf(vexor).OutputWindow()) == 0)
            Fail("no traceback after Ctrl+C");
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
            Tamsic::g_current = &vexor;
            PyRef armed(PyObject_CallMethod(vexor.ScriptModule(), "arm", nullptr));
            if (!armed) Fail("the spinning handler could not be set");
        }
        const double start = Seconds();
        instance.Tick();
        overruns.push_back(Seconds() - start - Tamsic::kDefaultTimeBudgetMs / 1000.0);
        if (vexor.Slot(Tamsic::kOnTick).callable) Fail("the time budget did not stop the handler");
    }
    Figure("budget_overrun_ms", "%.2f", Median(overruns) * 1e3);
}

}  // namespace bench
