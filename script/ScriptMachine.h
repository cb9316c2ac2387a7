// What the script layer reaches of the machine whose scripts it runs: what
// the buzz module acts on, the running generation and the console's jobs.
#pragma once

#include "api/BuzzMachine.h"
#include "runtime/Guards.h"
#include "script/TimeBudget.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Tamsic {

struct Generation;

// A typed block or a completion for the console thread, and what came of it.
struct ConsoleJob {
    bool completion = false;
    std::string text;  // the block's lines so far, or the word
    std::shared_ptr<Generation> generation;
};
struct ConsoleOutcome {
    bool blockContinues = false;
    // Lines at the block's front that ran as a statement of their own; the
    // block goes on without them.
    size_t linesDone = 0;
    std::vector<std::string> matches;
};

class ScriptMachine : public BuzzMachine {
public:
    // [any thread, no lock needed] The running generation, held.
    virtual std::shared_ptr<Generation> RunningGeneration() = 0;
    // [console thread] The next job and the generation it runs in; false when none waits.
    virtual bool TakeConsoleJob(ConsoleJob& job) = 0;
    virtual void FinishConsoleJob(const ConsoleJob& job, const ConsoleOutcome& outcome) = 0;

    // A call of the machine stuck in C past its budget: its other calls skip.
    StuckCall stuckCall;

protected:
    ~ScriptMachine() = default;
};

// An instance current on this thread (t_current) for the duration of one
// entry into its interpreter; the previous one is current again afterwards.
class CurrentInstance {
public:
    explicit CurrentInstance(BuzzMachine* instance) : previous_(std::exchange(t_current, instance)) {}
    ~CurrentInstance() { t_current = previous_; }
    CurrentInstance(const CurrentInstance&) = delete;
    CurrentInstance& operator=(const CurrentInstance&) = delete;

private:
    BuzzMachine* previous_;
};

}  // namespace Tamsic
