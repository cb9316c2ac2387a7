// The machine's console thread: lines typed at the prompt and Tab
// completions run here, one at a time and in order, never on the host's
// audio thread and without the process lock, as a thread that a script
// started runs (each buzz call takes the lock for itself). A call blocked in
// C can keep the thread past its machine, so the two share a link that the
// machine cuts before it goes.
#pragma once

#include <windows.h>

#include <memory>
#include <mutex>

namespace Tamsic {

class ScriptMachine;
struct Generation;

class ConsoleThread {
public:
    explicit ConsoleThread(ScriptMachine& machine);
    ~ConsoleThread();
    ConsoleThread(const ConsoleThread&) = delete;
    ConsoleThread& operator=(const ConsoleThread&) = delete;

    // [any thread but the audio thread] Starts the thread unless it runs.
    void Start();
    // [any thread] Work waits for the thread; does nothing before Start.
    void Wake();
    // [off the audio thread, without the lock] Stops what the thread runs
    // in `going` (SystemExit, from a thread that takes its GIL) and waits at
    // most 2 s for it to leave, answering sent messages. False if it is still
    // there, blocked in C: the interpreter must then not end.
    bool Leave(const std::shared_ptr<Generation>& going);
    // [any thread; returns at once] Ctrl+C for the typed line or completion
    // that runs now in `running`, the running generation: a KeyboardInterrupt
    // in this thread alone, from a thread of its own. False if none runs.
    bool InterruptTypedLine(const std::shared_ptr<Generation>& running);
    // [machine's destructor, first] The thread takes no more work and reaches
    // the machine no more; it ends once out of Python code.
    void Close();

    struct Link;

private:
    static DWORD WINAPI Run(void* link);
    // [console thread] Takes and runs jobs until the machine closes the link.
    static DWORD Serve(Link& link);

    std::shared_ptr<Link> link_;
    std::mutex startMutex_;
    HANDLE thread_ = nullptr;  // under startMutex_
};

// Inside the generation's entry: the names that typed lines find in its
// __main__ besides their own, `buzz` and `script` (its module, or None).
void BindPromptNames(Generation& generation);

}  // namespace Tamsic
