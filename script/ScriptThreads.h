// Threads that a script starts: real Win32 threads of the host (the
// interpreter's own would be bare pthreads without a Win32 context), which
// act on the instance that started them, and which its destruction or next
// script load stops.
#pragma once

#include "api/ThreadCall.h"
#include "runtime/Garvish.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

typedef struct _object PyObject;

namespace Tamsic {

class ScriptMachine;

// How long a thread of a machine's interpreter that computes in Python keeps
// its GIL from another that waits for it, the machine's tick among them, for
// each thread the script runs: CPython's own 5 ms, kLongestSwitch, would be
// a drop-out in the song.
constexpr double kScriptSwitchSeconds = 10e-6;
constexpr double kLongestSwitch = 5e-3;
// With more threads than this the interval is CPython's own: many threads
// that wait for the GIL and wake every interval starve its holder.
constexpr int kMostShortSwitching = 4;

// The threads of one interpreter of one instance. Shared with its threads,
// since one blocked in C may outlive the instance.
class ScriptThreads final : public std::enable_shared_from_this<ScriptThreads>, public ScriptThreadGroup {
public:
    ScriptThreads(ScriptMachine& owner, _ts* interpreter);
    ~ScriptThreads();
    ScriptThreads(const ScriptThreads&) = delete;
    ScriptThreads& operator=(const ScriptThreads&) = delete;

    // Inside the interpreter's entry, before any script code runs: _thread's
    // thread starters become ours, and the switch interval fits the audio
    // thread's wait.
    bool Install();
    // Inside the interpreter's entry: no thread starts from now on, and
    // SystemExit is raised in every one that runs; their handles, for Join.
    std::vector<HANDLE> RaiseStop();
    // Outside any entry: waits for the threads until `deadline` (GetTickCount),
    // answering sent messages. True if none is left; a thread still blocked in
    // C keeps the interpreter alive, which must then not be ended.
    static bool Join(const std::vector<HANDLE>& running, DWORD deadline);
    // Why the threads can no longer reach their instance.
    enum class Cut { kMachineGone, kReplaced };
    // [under the process lock] The instance is gone, or a newer load replaced
    // this script: its threads' buzz calls fail from now on, saying which.
    // The first reason stays.
    void Orphan(Cut why);
    // [outside its interpreter's entry: a started thread before its GIL, a
    // load] Closes the ended threads' handles and makes a thread in reserve
    // when none is.
    void KeepOneInReserve();
    // A replaced script's threads still print.
    bool AddText(const char* text) override;

    struct Thread;
    struct Boot;
    struct Parked;
    // The machine the group's calls act on; null once it is gone.
    BuzzMachine* CallTarget() const override;
    bool Replaced() const override { return replaced_.load(); }

private:
    static PyObject* StartNewThread(PyObject* self, PyObject* args);
    static PyObject* StartJoinableThread(PyObject* self, PyObject* args, PyObject* kwargs);
    // sys.setswitchinterval: the script's wish, kept within the machine's.
    static PyObject* SetSwitchInterval(PyObject* self, PyObject* arg);
    // [GIL] The interpreter's switch interval: the script's wish, at most
    // kScriptSwitchSeconds for each running thread up to kMostShortSwitching
    // threads, kLongestSwitch beyond: the threads' waits for the GIL each
    // wake once an interval.
    bool ApplySwitchInterval();
    // Starts `function(*args, **kwargs)` on a new thread and returns its
    // ident; with a `handle`, at once and None: the thread tells the handle
    // its ident and, at its end, that it is done.
    PyObject* Start(PyObject* function, PyObject* args, PyObject* kwargs, PyObject* handle);
    // The thread made in reserve, or null.
    std::shared_ptr<Thread> TakeReserve();
    // No thread is made in reserve any more; the one there ends, and is returned.
    std::shared_ptr<Thread> EndReserve();
    static DWORD WINAPI Park(void* parked);
    static DWORD WINAPI Begin(void* boot);
    static DWORD Run(Boot* boot);

    // Null once the instance is gone; under ownerMutex_, written under the
    // process lock too.
    ScriptMachine* owner_;
    // Where the threads' text goes: kept when only the script was replaced.
    ScriptMachine* console_;
    mutable std::mutex ownerMutex_;
    std::atomic<bool> replaced_{false};
    _ts* interpreter_;
    bool stopping_ = false;               // under the GIL
    int live_ = 0;                        // threads started and not yet ended; under the GIL
    std::atomic<int> beginning_{0};       // threads made whose Run has not begun
    double switchWish_ = kLongestSwitch;  // under the GIL
    // The interpreter's own sys.setswitchinterval; under the GIL, released by RaiseStop.
    PyObject* setSwitchInterval_ = nullptr;
    std::vector<std::shared_ptr<Thread>> threads_;  // under the GIL
    size_t pruneAt_ = 0;                            // under the GIL: see Start
    // One thread made ahead, parked until a start hands it its work.
    std::mutex reserveMutex_;
    std::condition_variable reserveWake_;
    std::shared_ptr<Thread> reserve_;  // under reserveMutex_, as the two below
    bool reserveMaking_ = false;
    bool reserveClosed_ = false;
    std::vector<HANDLE> closing_;  // handles of ended threads, for the next thread to close
};

}  // namespace Tamsic
