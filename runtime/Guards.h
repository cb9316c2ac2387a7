// RAII for the process lock, interpreter entries and Python references.
#pragma once

#include "runtime/Garvish.h"
#include "runtime/LockTurns.h"
#include "runtime/PythonApi.h"

#include <utility>

namespace Tamsic {

// The process-wide re-entrant lock.
class ProcessLock {
public:
    ProcessLock() { Garvish::EnterProcessLock(); }
    ~ProcessLock() { Garvish::LeaveProcessLock(); }
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;
};

// This thread's state for the interpreter, GIL held (the lock too).
class InterpreterEntry {
public:
    explicit InterpreterEntry(_ts* interpreter) : previous_(Garvish::EnterLocalInterpreter(interpreter)) {}
    // Inside `held`: the lock is already taken, so only the interpreter is switched.
    InterpreterEntry(const ProcessLock& held, _ts* interpreter)
        : previous_(Garvish::EnterLocalInterpreterLocked(interpreter)), ownsLock_(false) {}
    ~InterpreterEntry() {
        if (ownsLock_)
            Garvish::LeaveLocalInterpreter(previous_);
        else
            Garvish::LeaveLocalInterpreterLocked(previous_);
    }
    InterpreterEntry(const InterpreterEntry&) = delete;
    InterpreterEntry& operator=(const InterpreterEntry&) = delete;

private:
    _ts* previous_;
    bool ownsLock_ = true;
};

// The interpreter's own GIL, without the process lock: for an interpreter that
// no dispatch reaches (one being built or ended). Code run so gives up the
// GIL before it waits for the lock.
class InterpreterWithoutLock {
public:
    explicit InterpreterWithoutLock(_ts* interpreter) : previous_(Garvish::EnterLocalInterpreterLocked(interpreter)) {}
    ~InterpreterWithoutLock() { Garvish::LeaveLocalInterpreterLocked(previous_); }
    InterpreterWithoutLock(const InterpreterWithoutLock&) = delete;
    InterpreterWithoutLock& operator=(const InterpreterWithoutLock&) = delete;

private:
    _ts* previous_;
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
