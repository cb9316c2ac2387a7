// A script's own threads.
#include "bench/Sections.h"

namespace bench {

// A script's own two busy threads counting together, against one thread
// counting as far alone: what handing the GIL between them costs.
void MeasureTwoBusyThreads(hostsim::Song& song) {
    Progress("two busy script threads");
    Instance instance(song, "Bench two threads",
                      "import threading, time\n"
                      "def count(n):\n"
                      "    while n:\n"
                      "        n -= 1\n"
                      "def together(n):\n"
                      "    start = time.perf_counter()\n"
                      "    threads = [threading.Thread(target=count, args=(n,)) for _ in range(2)]\n"
                      "    for t in threads: t.start()\n"
                      "    for t in threads: t.join()\n"
                      "    return time.perf_counter() - start\n"
                      "def alone(n):\n"
                      "    start = time.perf_counter()\n"
                      "    count(2 * n)\n"
                      "    return time.perf_counter() - start\n");
    // The module keeps both functions alive.
    PyObject* together = instance.Global("together");
    PyObject* alone = instance.Global("alone");
    {
        // Dropping a reference needs the GIL of the interpreter that owns the object, so this
        // entry spans just the two decrements and ends before run makes its own.
        InterpreterEntry entry(instance.vexor().Interpreter());
        Py_DECREF(together);
        Py_DECREF(alone);
    }
    // The script reads the clock itself, so entering the interpreter and making the call stay out
    // of the seconds returned.
    auto run = [&](PyObject* function) {
        InterpreterEntry entry(instance.vexor().Interpreter());
        // With n = 2000000, together counts 2000000 steps in each of two threads and alone counts
        // 4000000 in one loop; equal work makes 1.0 the mark of a free handover.
        PyRef n(PyLong_FromLong(2000000));
        PyRef seconds(PyObject_CallOneArg(function, n.get()));
        if (!seconds) {
            PyErr_Print();
            Fail("the counting threads raised");
        }
        return PyFloat_AsDouble(seconds.get());
    };
    std::vector<double> ratios;
    // Each ratio pairs neighbouring runs, so a slow drift in machine speed largely cancels out.
    for (int r = 0; r < 5; ++r) ratios.push_back(run(together) / run(alone));
    Figure("two_busy_threads_ratio", "%.3f", Median(ratios));
}

}  // namespace bench
