// RAII for the locks, interpreter entries and Python references. Lock order
// (Garvish.h): a machine's load mutex, its lock, its GIL, then the process lock.
#pragma once

#include "runtime/Garvish.h"
#include "runtime/PythonApi.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

namespace Tamsic {

// The process-wide re-entrant lock: around a call into the host or a shared
// structure's update only, never around script code or a wait for a GIL.
class ProcessLock {
public:
    ProcessLock() { Garvish::EnterProcessLock(); }
    ~ProcessLock() { Garvish::LeaveProcessLock(); }
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;
};

// The process lock if it can be had at once (or is held here already); for
// the audio thread, which leaves for later what would wait.
class ProcessLockIfFree {
public:
    ProcessLockIfFree() : held_(Garvish::TryEnterProcessLock()) {}
    ~ProcessLockIfFree() {
        if (held_) Garvish::LeaveProcessLock();
    }
    ProcessLockIfFree(const ProcessLockIfFree&) = delete;
    ProcessLockIfFree& operator=(const ProcessLockIfFree&) = delete;
    explicit operator bool() const { return held_; }

private:
    bool held_;
};

// A machine's own re-entrant lock, for its state and its handlers: taken
// before its interpreter's GIL, and never while this thread holds the process
// lock. Another machine's handlers never wait for it.
class MachineLock {
public:
    void Enter() {
        if (HeldHere()) {
            ++depth_;
            return;
        }
        mutex_.lock();
        Own();
    }
    // Takes the lock within `bound`, spent on the processor; false when its
    // holder kept it longer.
    bool TryEnterWithin(std::chrono::microseconds bound) {
        if (HeldHere()) {
            ++depth_;
            return true;
        }
        if (mutex_.try_lock()) return Own();
        const auto deadline = std::chrono::steady_clock::now() + bound;
        do {
            YieldProcessor();
            if (mutex_.try_lock()) return Own();
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }
    void Leave() {
        if (--depth_ > 0) return;
        owner_.store(0, std::memory_order_relaxed);
        mutex_.unlock();
    }
    bool HeldHere() const { return owner_.load(std::memory_order_relaxed) == Garvish::ThisThreadId(); }

private:
    bool Own() {
        owner_.store(Garvish::ThisThreadId(), std::memory_order_relaxed);
        depth_ = 1;
        return true;
    }
    std::mutex mutex_;
    std::atomic<DWORD> owner_{0};
    int depth_ = 0;  // the owner's
};

// A machine's lock held for a scope: waited for, or taken within a bound
// (then test the guard: false when not taken).
class MachineLockHeld {
public:
    explicit MachineLockHeld(MachineLock& lock) : lock_(&lock) { lock.Enter(); }
    MachineLockHeld(MachineLock& lock, std::chrono::microseconds bound)
        : lock_(lock.TryEnterWithin(bound) ? &lock : nullptr) {}
    ~MachineLockHeld() {
        if (lock_) lock_->Leave();
    }
    MachineLockHeld(const MachineLockHeld&) = delete;
    MachineLockHeld& operator=(const MachineLockHeld&) = delete;
    explicit operator bool() const { return lock_ != nullptr; }

private:
    MachineLock* lock_;
};

// This thread's state for the interpreter, its GIL held; takes no lock.
class InterpreterEntry {
public:
    explicit InterpreterEntry(_ts* interpreter) : previous_(Garvish::EnterLocalInterpreter(interpreter)) {}
    // Inside `held`, the machine's lock that its dispatches take; with this
    // thread's state for the interpreter when known (null: looked up).
    InterpreterEntry(const MachineLockHeld&, _ts* interpreter, _ts* thisThreadsState = nullptr)
        : previous_(thisThreadsState ? Garvish::EnterThisThreadsState(thisThreadsState)
                                     : Garvish::EnterLocalInterpreter(interpreter)) {}
    ~InterpreterEntry() { Garvish::LeaveLocalInterpreter(previous_); }
    InterpreterEntry(const InterpreterEntry&) = delete;
    InterpreterEntry& operator=(const InterpreterEntry&) = delete;

private:
    _ts* previous_;
};

// An entry of an interpreter that no dispatch reaches (one being built or
// ended), without the machine's lock.
using InterpreterWithoutLock = InterpreterEntry;

// [inside an interpreter entry] The process lock around a call into the host
// from script code, with the interpreter's collector held off meanwhile, so
// that no finalizer (script code) runs under the lock. A call that makes no
// Python object, which alone could start a collection, leaves it on. The
// lock is only tried with the GIL held: its holder may give its own GIL up
// for a moment (a codec's Python code, while it makes a text) and want it
// back, so a thread that has to wait gives its GIL up meanwhile.
class HostCall {
public:
    enum Objects { kMakesObjects, kMakesNone };
    explicit HostCall(Objects objects = kMakesObjects) : collecting_(objects == kMakesObjects && PyGC_Disable()) {
        if (Garvish::TryEnterProcessLock()) return;
        Py_BEGIN_ALLOW_THREADS
        Garvish::EnterProcessLock();
        Py_END_ALLOW_THREADS
    }
    ~HostCall() {
        if (collecting_) PyGC_Enable();
        Garvish::LeaveProcessLock();
    }
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;

private:
    int collecting_;
};

// An owned (new) reference; released on every path. Use inside an entry.
class PyRef {
public:
    PyRef() = default;
    explicit PyRef(PyObject* owned) : p_(owned) {}
    ~PyRef() { Py_XDECREF(p_); }
    PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// A state of this thread's own for the interpreter, its GIL held while it
// lives, and ended by this thread with it. A state that another thread ends
// with its interpreter would stay this thread's bound state in the runtime,
// which writes to it when the thread next takes up a new state.
class OwnThreadState {
public:
    explicit OwnThreadState(_ts* interpreter) : state_(Garvish::AttachScriptThread(interpreter)) {}
    ~OwnThreadState() {
        if (state_) Garvish::DetachScriptThread(state_);
    }
    OwnThreadState(const OwnThreadState&) = delete;
    OwnThreadState& operator=(const OwnThreadState&) = delete;
    explicit operator bool() const { return state_ != nullptr; }

private:
    _ts* state_;
};

}  // namespace Tamsic
