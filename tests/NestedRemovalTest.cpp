// A removal or an Update Import that reaches the host's window thread while a
// handler of machine A runs there (from a modal loop the script runs):
// machine A or B is removed, or B updates, inside A's OnSave, called by the
// host's save or by A's own Update Import (its question keeps the state). Every machine still in the song ticks
// afterwards, and A's removal leaves A's handler to return. Each case runs
// in a child process (this program again), since a fault ends it.
#include "hostsim/DialogWatcher.h"
#include "hostsim/MainFrame.h"
#include "tests/ChildProcess.h"
#include "tests/ScriptTestSupport.h"
#include "tests/TempFile.h"
#include "tests/WinThread.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <ostream>

namespace {

// Where A's handler lets the nested event in.
enum class In { kSave, kUpdate };
// What comes in.
enum class Nested { kRemoveA, kRemoveB, kUpdateB };

struct NestedCase {
    const char* name;
    In in;
    Nested nested;
};

void PrintTo(const NestedCase& c, std::ostream* out) { *out << c.name; }

const NestedCase kCases[] = {
    {"RemovalOfBInAsSave", In::kSave, Nested::kRemoveB},
    {"RemovalOfAInItsOwnSave", In::kSave, Nested::kRemoveA},
    {"UpdateOfBInAsSave", In::kSave, Nested::kUpdateB},
    {"RemovalOfBInAsUpdate", In::kUpdate, Nested::kRemoveB},
    {"RemovalOfAInItsOwnUpdate", In::kUpdate, Nested::kRemoveA},
    {"UpdateOfBInAsUpdate", In::kUpdate, Nested::kUpdateB},
};

const char kCaseVariable[] = "VEXOR_NESTED_CASE";

// [in a handler] `nested()`: what the modal loop lets in, now.
std::function<void()> g_nested;
PyObject* RunNested(PyObject*, PyObject*) {
    if (g_nested) std::exchange(g_nested, nullptr)();
    Py_RETURN_NONE;
}
PyMethodDef kNested = {"nested", RunNested, METH_NOARGS, nullptr};

// "<name> tick" at every tick; its OnSave calls nested() where the case wants it.
std::string Ticker(const std::string& name, bool nestedInSave) {
    std::string s =
        "import buzz, builtins\n"
        "def tick():\n"
        "    buzz.write('" +
        name + " tick\\n')\nbuzz.SetEventTarget('OnTick', tick)\n";
    s += nestedInSave ? "def save():\n    builtins.nested()\n    return 1\n" : "def save():\n    return 1\n";
    s += "buzz.SetEventTarget('OnSave', save)\n";
    return s;
}

size_t Count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

// The song's machines ticked by an audio thread of its own; a removal takes
// a machine out of the ticks first, as the host does.
class NestedInAHandler : public ScriptedMachine {
public:
    hostsim::MainFrame host{false};

    void Remove(Tamsic::Vexor* machine) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ticking_.erase(std::remove(ticking_.begin(), ticking_.end(), machine), ticking_.end());
        }
        Destroy(machine);
    }
    void StartTicking(std::vector<Tamsic::Vexor*> machines) {
        ticking_ = std::move(machines);
        audio_ = std::make_unique<WinThread>([this] {
            while (!stop_) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    song->TickMachines();
                    for (Tamsic::Vexor* m : ticking_) {
                        m->Tick();
                        m->Work(nullptr, 256, 0);
                    }
                }
                Sleep(2);
            }
        });
    }
    void StopTicking() {
        stop_ = true;
        audio_.reset();
    }
    bool Ticking(Tamsic::Vexor* machine) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(ticking_.begin(), ticking_.end(), machine) != ticking_.end();
    }

private:
    std::mutex mutex_;
    std::vector<Tamsic::Vexor*> ticking_;
    std::atomic<bool> stop_{false};
    std::unique_ptr<WinThread> audio_;
};

// [child] One case, named by the environment; skipped in a run of its own.
TEST_F(NestedInAHandler, ChildCase) {
    char name[64] = {};
    if (!GetEnvironmentVariableA(kCaseVariable, name, sizeof name)) GTEST_SKIP() << "run by the table";
    const NestedCase* found = nullptr;
    for (const NestedCase& c : kCases)
        if (std::string(name) == c.name) found = &c;
    ASSERT_NE(found, nullptr) << name;
    const NestedCase& c = *found;
    hostsim::DialogWatcher keep([](const std::string&, const std::string&) { return IDYES; });
    Tamsic::Vexor* a = Start("");
    Tamsic::Vexor* b = Create(nullptr, "B");
    Tamsic::Vexor* other = Create(nullptr, "C");
    const std::string aPath = WriteTempFile("nested_a.py", Ticker("A", true));
    const std::string bPath = WriteTempFile("nested_b.py", Ticker("B", false));
    for (Tamsic::Vexor* m : {b, other}) {
        Tick(m);
        Tick(m);
    }
    ASSERT_TRUE(a->ImportScript(aPath));
    ASSERT_TRUE(b->ImportScript(bPath));
    other->SetScriptText(Ticker("C", false));
    ASSERT_TRUE(other->LoadScript());
    {
        Tamsic::InterpreterEntry entry(a->Interpreter());
        Tamsic::PyRef builtins(PyImport_ImportModule("builtins"));
        Tamsic::PyRef function(PyCFunction_New(&kNested, nullptr));
        ASSERT_EQ(PyObject_SetAttrString(builtins.get(), "nested", function.get()), 0);
    }
    for (Tamsic::Vexor* m : {a, b, other}) Console(m);
    StartTicking({a, b, other});
    g_nested = [&] {
        if (c.nested == Nested::kRemoveA) Remove(a);
        if (c.nested == Nested::kRemoveB) Remove(b);
        if (c.nested == Nested::kUpdateB) b->Command(2);
    };
    if (c.in == In::kSave) {
        hostsim::OutputStream out;
        a->Save(&out);
    } else {
        a->Command(2);
    }
    EXPECT_FALSE(g_nested) << "nothing was nested";
    // The end that waited for A's code comes at the window thread's next messages.
    const DWORD until = GetTickCount() + 500;
    while (GetTickCount() < until) {
        Pump();
        Sleep(5);
    }
    std::vector<Tamsic::Vexor*> left;
    for (Tamsic::Vexor* m : {a, b, other})
        if (Ticking(m)) left.push_back(m);
    std::vector<std::string> before;
    for (Tamsic::Vexor* m : left) before.push_back(Console(m));
    Sleep(300);
    Pump();
    StopTicking();
    for (size_t i = 0; i < left.size(); ++i) {
        const std::string shown = Console(left[i]);
        EXPECT_GE(Count(shown, " tick\n"), 10u) << left[i]->MachineName() << " ticks no more:\n" << shown;
    }
    EXPECT_EQ(left.size(), c.nested == Nested::kUpdateB ? 3u : 2u);
}

class NestedTable : public testing::TestWithParam<NestedCase> {};

TEST_P(NestedTable, EveryMachineStillInTheSongTicksAfterwards) {
    const NestedCase& c = GetParam();
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string program = self;
    if (GetFileAttributesA(program.c_str()) == INVALID_FILE_ATTRIBUTES) program += ".so";
    SetEnvironmentVariableA(kCaseVariable, c.name);
    const ChildResult r = RunChild(program, {"--gtest_filter=NestedInAHandler.ChildCase"}, 60000);
    SetEnvironmentVariableA(kCaseVariable, nullptr);
    ASSERT_TRUE(r.started) << program;
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0u) << r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0) << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out.substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Table, NestedTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<NestedCase>& info) { return info.param.name; });

}  // namespace
