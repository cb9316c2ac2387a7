// The console queues: texts and lines in order, empty texts dropped, and the
// copy of every console text on standard output.
#include "machine/Vexor.h"
#include "tests/WinThread.h"
#include "tests/gtest.h"
#include "ui/MachineWindows.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <string>

namespace {

class ConsoleQueues : public ::testing::Test {
protected:
    // Runs once before the suite's first test, so the module is attached before any machine is
    // constructed; each test then gets a machine of its own.
    static void SetUpTestSuite() { Tamsic::OnProcessAttach("C:\\Gear\\Vexor.dll"); }
    Tamsic::Vexor machine{Tamsic::MakeMachineWindows};
};

// Collects what is written to standard output while it lives.
class StdoutCapture {
public:
    // Redirects descriptor 1 itself, so output that bypasses stdio is caught too. The flush comes
    // first so that text buffered earlier still goes to the old output.
    StdoutCapture() {
        std::fflush(stdout);
        // The process id keeps test processes that run at once apart; two captures alive in one
        // process would share the file.
        std::snprintf(path_, sizeof path_, "/tmp/vexor-stdout-%d", getpid());
        saved_ = dup(1);
        const int fd = open(path_, O_CREAT | O_TRUNC | O_WRONLY, 0600);
        dup2(fd, 1);
        close(fd);
    }
    ~StdoutCapture() {
        Restore();
        unlink(path_);
    }
    // Ends the capture before reading, so later output goes to the original place again.
    std::string Text() {
        Restore();
        std::string text;
        if (FILE* f = std::fopen(path_, "rb")) {
            char buffer[256];
            for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
            std::fclose(f);
        }
        return text;
    }

private:
    // Called by both Text and the destructor; -1 in saved_ marks the work as done. The flush must
    // come before dup2, or buffered text would reach the restored output instead of the file.
    void Restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }
    char path_[64];
    int saved_ = -1;
};

}  // namespace

TEST_F(ConsoleQueues, TextsComeOutInOrderAndAreCopiedToStandardOutput) {
    StdoutCapture capture;
    machine.AddText("first ");
    machine.AddText("");
    machine.AddText("second\n");
    EXPECT_EQ(capture.Text(), "first second\n");
    EXPECT_EQ(machine.Console().PopText(), "first ");
    EXPECT_EQ(machine.Console().PopText(), "second\n");
    // An empty string means an empty queue, which is why an empty text must not be stored.
    EXPECT_EQ(machine.Console().PopText(), "");
}

TEST_F(ConsoleQueues, AnEmptyInputLineReadsLikeTheEndOfTheQueue) {
    machine.Console().QueueInput("a = 1");
    machine.Console().QueueInput("");
    machine.Console().QueueInput("b = 2");
    EXPECT_EQ(machine.Console().PopInput(), "a = 1");
    EXPECT_EQ(machine.Console().PopInput(), "");
    EXPECT_EQ(machine.Console().PopInput(), "b = 2");
    EXPECT_EQ(machine.Console().PopInput(), "");
}

TEST_F(ConsoleQueues, TextsFromManyThreadsAreAllKeptInEachThreadsOrder) {
    constexpr int kLines = 200;
    {
        // Declared before the threads, so it is destroyed after them.
        StdoutCapture quiet;
        WinThread a([&] {
            for (int i = 0; i < kLines; ++i) machine.AddText(("a" + std::to_string(i)).c_str());
        });
        WinThread b([&] {
            for (int i = 0; i < kLines; ++i) machine.AddText(("b" + std::to_string(i)).c_str());
        });
    }
    int nextA = 0, nextB = 0;
    for (std::string t = machine.Console().PopText(); !t.empty(); t = machine.Console().PopText()) {
        // The first letter picks the counter: "a17" must arrive when nextA is 17, however the two
        // threads' texts interleave.
        int& next = t[0] == 'a' ? nextA : nextB;
        EXPECT_EQ(std::stoi(t.substr(1)), next);
        ++next;
    }
    EXPECT_EQ(nextA, kLines);
    EXPECT_EQ(nextB, kLines);
}

// A backlog larger than the queue holds keeps the newest text: of a long text
// followed by short ones, its end and all of them.
TEST_F(ConsoleQueues, AnOverfullQueueKeepsTheEndOfALongTextAndWhatCameAfter) {
    StdoutCapture quiet;
    const std::string tail(100, 'y');
    machine.AddText((std::string(200 * 1024, 'x') + tail).c_str());
    machine.AddText("\n");
    machine.AddText("printed\n");
    Tamsic::ConsoleQueues::Backlog backlog = machine.Console().TakeText();
    EXPECT_TRUE(backlog.dropped);
    ASSERT_EQ(backlog.texts.size(), 3u);
    // How many of the x characters survive is left open; only the last 100 characters are fixed.
    EXPECT_EQ(backlog.texts[0].substr(backlog.texts[0].size() - tail.size()), tail);
    EXPECT_EQ(backlog.texts[1], "\n");
    EXPECT_EQ(backlog.texts[2], "printed\n");
    EXPECT_EQ(machine.Console().OutputBacklogBytes(), 0u);
}
