// The shared-interpreter library: isolation, threads, nesting, teardown, lock.
#include "host/Garvish.h"
#include "script/Guards.h"
#include "tests/gtest.h"

#include <atomic>
#include "tests/WinThread.h"

using Tamsic::InterpreterEntry;
using Tamsic::PyRef;

namespace {

// Runs a statement in the entered interpreter's main module.
void RunIn(_ts* interpreter, const char* code) {
    InterpreterEntry entry(interpreter);
    ASSERT_EQ(PyRun_SimpleString(code), 0) << code;
}

bool HasMainName(_ts* interpreter, const char* name) {
    InterpreterEntry entry(interpreter);
    PyObject* main = PyImport_AddModule("__main__");
    return PyObject_HasAttrString(main, name);
}

}  // namespace

TEST(Garvish, InterpretersAreIsolated) {
    _ts* a = Garvish::CreateLocalInterpreter();
    _ts* b = Garvish::CreateLocalInterpreter();
    ASSERT_TRUE(a && b);
    RunIn(a, "only_in_a = 1");
    EXPECT_TRUE(HasMainName(a, "only_in_a"));
    EXPECT_FALSE(HasMainName(b, "only_in_a"));
    Garvish::DestroyLocalInterpreter(a);
    Garvish::DestroyLocalInterpreter(b);
}

TEST(Garvish, EnteredFromASecondThreadAndDestroyedWithoutAborting) {
    _ts* interpreter = Garvish::CreateLocalInterpreter();
    RunIn(interpreter, "counter = 1");
    WinThread other([&] {
        RunIn(interpreter, "counter += 1");
        RunIn(interpreter, "import threading; seen_on = threading.get_ident()");
    });
    other.join();
    {
        InterpreterEntry entry(interpreter);
        PyRef value(PyRun_String("counter", Py_eval_input, PyModule_GetDict(PyImport_AddModule("__main__")),
                                 PyModule_GetDict(PyImport_AddModule("__main__"))));
        ASSERT_TRUE(value);
        EXPECT_EQ(PyLong_AsLong(value.get()), 2);
    }
    // The second thread left a thread state behind; ending must remove it first.
    Garvish::DestroyLocalInterpreter(interpreter);
}

TEST(Garvish, NestedEntriesRestoreWhatEachEnterReturned) {
    _ts* outer = Garvish::CreateLocalInterpreter();
    _ts* inner = Garvish::CreateLocalInterpreter();
    RunIn(outer, "where = 'outer'");
    RunIn(inner, "where = 'inner'");
    auto where = [] {
        PyObject* main = PyImport_AddModule("__main__");
        PyRef value(PyObject_GetAttrString(main, "where"));
        return std::string(value ? PyUnicode_AsUTF8(value.get()) : "?");
    };
    _ts* beforeOuter = Garvish::EnterLocalInterpreter(outer);
    EXPECT_EQ(beforeOuter, nullptr);
    EXPECT_EQ(where(), "outer");
    _ts* beforeInner = Garvish::EnterLocalInterpreter(inner);
    EXPECT_NE(beforeInner, nullptr);
    EXPECT_EQ(where(), "inner");
    Garvish::LeaveLocalInterpreter(beforeInner);
    EXPECT_EQ(where(), "outer");
    Garvish::LeaveLocalInterpreter(beforeOuter);
    Garvish::DestroyLocalInterpreter(inner);
    Garvish::DestroyLocalInterpreter(outer);
}

TEST(Garvish, LockIsReentrantAndExcludesOtherThreads) {
    std::atomic<bool> otherGotIt{false};
    {
        Tamsic::ProcessLock first;
        Tamsic::ProcessLock again;  // same thread: must not block
        WinThread other([&] {
            if (TryEnterCriticalSection(Garvish::g_criticalSection)) {
                otherGotIt = true;
                LeaveCriticalSection(Garvish::g_criticalSection);
            }
        });
        other.join();
    }
    EXPECT_FALSE(otherGotIt);
    WinThread after([&] {
        Tamsic::ProcessLock lock;
        otherGotIt = true;
    });
    after.join();
    EXPECT_TRUE(otherGotIt);
}
