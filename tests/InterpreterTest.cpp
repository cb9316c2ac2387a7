// The shared-interpreter library: isolation, threads, nesting, teardown, lock;
// and the stack pages a thread of the machine gives back.
#include "runtime/Garvish.h"
#include "runtime/Guards.h"
#include "runtime/ThreadStack.h"
#include "tests/gtest.h"

#include <atomic>
#include <string>
#include <vector>
#include "tests/WaitUntil.h"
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

TEST(Garvish, PreloadedModulesAreImportedAndAMissingOneIsLeftOut) {
    _ts* interpreter = Garvish::CreateLocalInterpreter({"no_such_module_here", "encodings.cp1252"});
    ASSERT_TRUE(interpreter);
    RunIn(interpreter,
          "import sys\n"
          "assert 'encodings.cp1252' in sys.modules\n"
          "assert 'no_such_module_here' not in sys.modules\n");
    {
        InterpreterEntry entry(interpreter);
        EXPECT_FALSE(PyErr_Occurred());
    }
    Garvish::DestroyLocalInterpreter(interpreter);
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

namespace {

// The name `where` of the entered interpreter's main module, or "?".
std::string Where() {
    PyObject* main = PyImport_AddModule("__main__");
    PyRef value(PyObject_GetAttrString(main, "where"));
    if (!value) PyErr_Clear();
    return value ? PyUnicode_AsUTF8(value.get()) : "?";
}

}  // namespace

// Each interpreter has a GIL of its own: the one held is the entered one's,
// and none once the entry gives it up.
TEST(Garvish, GilHeldHereNamesTheEnteredInterpreterOnly) {
    _ts* a = Garvish::CreateLocalInterpreter();
    _ts* b = Garvish::CreateLocalInterpreter();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(Garvish::AnyGilHeldHere());
    EXPECT_FALSE(Garvish::GilHeldHere(a));
    {
        InterpreterEntry inA(a);
        EXPECT_TRUE(Garvish::AnyGilHeldHere());
        EXPECT_TRUE(Garvish::GilHeldHere(a));
        EXPECT_FALSE(Garvish::GilHeldHere(b));
        {
            InterpreterEntry inB(b);
            EXPECT_TRUE(Garvish::GilHeldHere(b));
            EXPECT_FALSE(Garvish::GilHeldHere(a));
        }
        EXPECT_TRUE(Garvish::GilHeldHere(a));
        Py_BEGIN_ALLOW_THREADS
        EXPECT_FALSE(Garvish::AnyGilHeldHere());
        Py_END_ALLOW_THREADS
    }
    EXPECT_FALSE(Garvish::AnyGilHeldHere());
    Garvish::DestroyLocalInterpreter(a);
    Garvish::DestroyLocalInterpreter(b);
}

// A thread keeps its states of interpreters it entered; one that ended and
// one made in its place (often at the same address) must not share them.
TEST(Garvish, ThreadStatesFollowInterpretersThatReplaceEachOther) {
    _ts* current = Garvish::CreateLocalInterpreter();
    for (int round = 0; round < 6; ++round) {
        const std::string name = "round" + std::to_string(round);
        RunIn(current, ("where = '" + name + "'").c_str());
        std::string seen;
        PyInterpreterState* enteredIn = nullptr;
        WinThread other([&] {
            InterpreterEntry entry(current);
            seen = Where();
            enteredIn = PyThreadState_Get()->interp;
        });
        other.join();
        EXPECT_EQ(seen, name);
        EXPECT_EQ(enteredIn, current->interp);
        _ts* next = Garvish::CreateLocalInterpreter();
        Garvish::DestroyLocalInterpreter(current);
        current = next;
    }
    Garvish::DestroyLocalInterpreter(current);
}

// Entries nest across two interpreters on any thread, each leave restoring
// what its enter returned, with the states a thread caches for both.
TEST(Garvish, EntriesNestAcrossTwoInterpretersOnASecondThread) {
    _ts* first = Garvish::CreateLocalInterpreter();
    _ts* second = Garvish::CreateLocalInterpreter();
    RunIn(first, "where = 'first'");
    RunIn(second, "where = 'second'");
    std::vector<std::string> seen;
    WinThread other([&] {
        for (int pass = 0; pass < 2; ++pass) {  // the second pass finds its states cached
            InterpreterEntry outer(first);
            seen.push_back(Where());
            {
                InterpreterEntry inner(second);
                seen.push_back(Where());
                InterpreterEntry innermost(first);
                seen.push_back(Where());
            }
            seen.push_back(Where());
        }
    });
    other.join();
    const std::vector<std::string> expected = {"first", "second", "first", "first",
                                               "first", "second", "first", "first"};
    EXPECT_EQ(seen, expected);
    Garvish::DestroyLocalInterpreter(second);
    Garvish::DestroyLocalInterpreter(first);
}

// Interpreters are made and ended without the process lock: a thread that
// holds it and enters another interpreter again and again is never shut out,
// and nothing deadlocks.
TEST(Garvish, InterpretersMadeAndEndedWhileAnotherThreadEntersUnderTheLock) {
    _ts* ticking = Garvish::CreateLocalInterpreter();
    RunIn(ticking, "ticks = 0");
    std::atomic<bool> done{false};
    std::atomic<int> entries{0};
    WinThread ticker([&] {
        while (!done) {
            RunIn(ticking, "ticks += 1");
            ++entries;
        }
    });
    for (int i = 0; i < 4; ++i) {
        _ts* made = Garvish::CreateLocalInterpreter();
        ASSERT_TRUE(made);
        RunIn(made, "import json; where = json.dumps([1])");
        Garvish::DestroyLocalInterpreter(made);
    }
    EXPECT_TRUE(WaitUntil([&] { return entries >= 10; })) << "the ticking thread was shut out";
    done = true;
    ticker.join();
    {
        InterpreterEntry entry(ticking);
        PyObject* main = PyImport_AddModule("__main__");
        PyRef ticks(PyObject_GetAttrString(main, "ticks"));
        ASSERT_TRUE(ticks);
        EXPECT_EQ(PyLong_AsLong(ticks.get()), entries.load());
    }
    Garvish::DestroyLocalInterpreter(ticking);
}

// The runtime writes into the state a thread attached last when that thread
// next attaches another. Ending an interpreter that a ticking thread entered
// last waits for no tick, whether the thread ticks on, has stopped ticking or
// has ended (its id then free for a thread of the next round), ends the
// interpreter, and the thread's next entry elsewhere is safe.
TEST(Garvish, AnEndWaitsForNoThreadThatEnteredItLast) {
    enum class Audio { kTicksOn, kStoppedTicking, kEnded };
    for (const Audio audioThen : {Audio::kTicksOn, Audio::kStoppedTicking, Audio::kEnded, Audio::kStoppedTicking}) {
        SCOPED_TRACE(static_cast<int>(audioThen));
        _ts* interpreter = Garvish::CreateLocalInterpreter();
        ASSERT_NE(interpreter, nullptr);
        HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE ended = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        _ts* other = nullptr;
        WinThread audio([&] {
            Garvish::ThisThreadTicks();
            Garvish::LeaveLocalInterpreter(Garvish::EnterLocalInterpreter(interpreter));
            SetEvent(entered);
            if (audioThen == Audio::kEnded) return;
            while (WaitForSingleObject(ended, 2) == WAIT_TIMEOUT)
                if (audioThen == Audio::kTicksOn) Garvish::ThisThreadTicks();
            // Attaching another state now writes into the one attached last.
            other = Garvish::CreateLocalInterpreter();
            Garvish::LeaveLocalInterpreter(Garvish::EnterLocalInterpreter(other));
        });
        WaitForSingleObject(entered, INFINITE);
        if (audioThen == Audio::kEnded) audio.join();
        EXPECT_TRUE(Garvish::DestroyLocalInterpreter(interpreter));
        SetEvent(ended);
        if (audioThen != Audio::kEnded) audio.join();
        if (other) {
            RunIn(other, "import json; where = json.dumps([1])");
            EXPECT_TRUE(Garvish::DestroyLocalInterpreter(other));
        }
        CloseHandle(entered);
        CloseHandle(ended);
    }
}

// An ended interpreter's arenas go back to the system once only its own
// immortal strings are left in them, so nothing another interpreter uses may
// live there: keyword names of the argument parsers that the first call in
// any interpreter sets up, interned names, modules' strings. The first
// interpreter makes each of them, is ended, and the others (one made after,
// whose arenas may take the freed addresses) use the same ones.
TEST(Garvish, NothingOfAnEndedInterpreterIsUsedByTheOthers) {
    const char* const firstUses[] = {
        "assert int('ff', base=16) == 255",
        "assert sorted([2, 1], key=None, reverse=True) == [2, 1]",
        "assert 'a,b'.split(sep=',', maxsplit=1) == ['a', 'b']",
        "import json; assert json.dumps({'k': [1]}, indent=None, sort_keys=True) == '{\"k\": [1]}'",
        "import decimal; assert str(decimal.Decimal('1.25').quantize(decimal.Decimal('0.1'), "
        "rounding=decimal.ROUND_UP)) == '1.3'",
        "import sys; assert sys.intern('a_name_interned_' + str(7)) is sys.intern('a_name_interned_7')",
        "import collections; assert collections.namedtuple('P', 'x y', defaults=(0,))(1).y == 0",
        "assert memoryview(b'ab').tobytes(order='C') == b'ab'",
    };
    _ts* first = Garvish::CreateLocalInterpreter();
    _ts* beside = Garvish::CreateLocalInterpreter();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(beside, nullptr);
    for (const char* code : firstUses) RunIn(first, code);
    ASSERT_TRUE(Garvish::DestroyLocalInterpreter(first));
    _ts* after = Garvish::CreateLocalInterpreter();
    ASSERT_NE(after, nullptr);
    for (_ts* interpreter : {beside, after})
        for (const char* code : firstUses) RunIn(interpreter, code);
    EXPECT_TRUE(Garvish::DestroyLocalInterpreter(beside));
    EXPECT_TRUE(Garvish::DestroyLocalInterpreter(after));
}

// The stack pages that a thread gives back lie below its frames: what the
// frames above hold stays, and the stack grows into the pages given back.
TEST(ThreadStack, PagesGivenBackLeaveTheFramesAboveAndTheStackGrowsIntoThem) {
    struct Frames {
        // Fills a frame per level down to `depth`, gives back the pages below
        // at the bottom, and checks every level's frame on the way up.
        static __attribute__((noinline)) bool Level(int depth, bool giveBack) {
            volatile unsigned char frame[4096];
            for (size_t i = 0; i < sizeof frame; ++i) frame[i] = static_cast<unsigned char>(i * 7 + depth);
            bool below = true;
            if (depth > 0)
                below = Level(depth - 1, giveBack);
            else if (giveBack)
                Tamsic::ReleaseUnusedStack();
            for (size_t i = 0; i < sizeof frame; ++i)
                if (frame[i] != static_cast<unsigned char>(i * 7 + depth)) return false;
            return below;
        }
    };
    bool framesKept = false, grownInto = false;
    WinThread thread([&] {
        framesKept = Frames::Level(16, true);
        grownInto = Frames::Level(160, false);  // about 640 KiB: through the pages given back
    });
    thread.join();
    EXPECT_TRUE(framesKept);
    EXPECT_TRUE(grownInto);
}
