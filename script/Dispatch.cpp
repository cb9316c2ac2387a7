// Host operations turned into calls of the script's handlers. Each dispatch
// takes the lock, reads the slot and, when it holds a callable, enters the
// interpreter under that lock; a handler that raises is printed once and its
// slot emptied.
#include "api/HostText.h"
#include "machine/Vexor.h"
#include "script/ErrorPrinter.h"
#include "script/Guards.h"

#include <algorithm>
#include <cstring>

namespace Tamsic {

PyObject* Vexor::CallSlot(Handler h, PyObject* args) {
    HandlerSlot& slot = *slots_[h];
    if (!slot.callable) return nullptr;
    // The handler may replace itself while it runs; only what failed is emptied.
    PyRef callable(Py_NewRef(slot.callable));
    PyObject* result = PyObject_CallObject(callable.get(), args);
    if (!result) {
        PrintPendingError(this);
        if (slot.callable == callable.get()) Py_CLEAR(slot.callable);
    }
    return result;
}

template <class BuildArgs>
void Vexor::Dispatch(Handler h, BuildArgs buildArgs) {
    // An empty slot costs the lock only: the interpreter is not entered.
    ProcessLock lock;
    CurrentInstance current(lock, this);
    if (!slots_[h]->callable) return;
    InterpreterEntry entry(lock, interpreter_);
    // No arguments (null) is no error unless the builder raised.
    PyRef args(buildArgs());
    if (!args && PyErr_Occurred()) {
        PrintPendingError(this);
        return;
    }
    PyRef result(CallSlot(h, args.get()));
}

namespace {
PyObject* NoArgs() { return nullptr; }
}  // namespace

void HOSTCALL Vexor::Tick() {
    try {
        if (loadCounter_ == 2) {
            loadCounter_ = 1;
            return;
        }
        if (loadCounter_ == 1) {
            loadCounter_ = 0;
            RunLoadGate();
        }
        // Each dispatch makes this instance current under the lock; setting
        // it here, unlocked, could steal the output of a script running on
        // another thread.
        CheckMasterInfo();
        Machine::Tick();
        RunPendingInput();
        Dispatch(kOnTick, NoArgs);
    } catch (const std::exception& e) {
        OutputDebugStringA(e.what());
    }
}

void Vexor::CheckMasterInfo() {
    if (!pMasterInfo || std::memcmp(masterSnapshot_.data(), pMasterInfo, sizeof masterSnapshot_) == 0)
        return;
    std::memcpy(masterSnapshot_.data(), pMasterInfo, sizeof masterSnapshot_);
    Dispatch(kOnMasterInfoChange, NoArgs);
}

void Vexor::DispatchParameter(int track, int param, int value) {
    Dispatch(kOnParameter, [=] { return Py_BuildValue("(iii)", track, param, value); });
}

bool Vexor::DispatchDescribeValue(int param, int value, char* buffer, size_t size) {
    ProcessLock lock;
    CurrentInstance current(lock, this);
    if (!slots_[kOnDescribeValue]->callable) return false;
    InterpreterEntry entry(lock, interpreter_);
    PyRef args(Py_BuildValue("(ii)", param, value));
    PyRef result(args ? CallSlot(kOnDescribeValue, args.get()) : nullptr);
    if (!result || !PyUnicode_CheckExact(result.get())) {
        PyErr_Clear();
        return false;
    }
    const std::string text = StrToConsole(result.get());
    const size_t length = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = 0;
    return true;
}

bool HOSTCALL Vexor::Work(float*, int, int) {
    try {
        Dispatch(kOnWork, NoArgs);
    } catch (const std::exception& e) {
        OutputDebugStringA(e.what());
    }
    return false;
}

bool HOSTCALL Vexor::WorkMonoToStereo(float* in, float*, int count, int mode) {
    return Work(in, count, mode);
}

void HOSTCALL Vexor::Stop() {
    try {
        Dispatch(kOnStop, NoArgs);
    } catch (const std::exception& e) {
        OutputDebugStringA(e.what());
    }
}

void HOSTCALL Vexor::MidiNote(int channel, int value, int velocity) {
    try {
        Dispatch(kOnMidiNote, [=] { return Py_BuildValue("(iii)", channel, value, velocity); });
    } catch (const std::exception& e) {
        OutputDebugStringA(e.what());
    }
}

void HOSTCALL Vexor::MidiControlChange(int controller, int channel, int value) {
    try {
        Dispatch(kOnMidiControlChange,
                 [=] { return Py_BuildValue("(iii)", controller, channel, value); });
    } catch (const std::exception& e) {
        OutputDebugStringA(e.what());
    }
}

void Vexor::RunPendingInput() {
    if (!inputWaiting_.load(std::memory_order_acquire)) return;
    for (std::string line = PopInput(); !line.empty(); line = PopInput()) {
        if (line[0] == '.' || line[0] == '/') {
            // A command for the script; dropped silently when no OnCommand is set.
            Dispatch(kOnCommand, [&line] {
                PyObject* text = StrFromHost(line);
                return text ? Py_BuildValue("(N)", text) : nullptr;
            });
        } else {
            // As PyRun_SimpleString runs it, in __main__, but with the
            // machine's own printer for its error.
            ProcessLock lock;
            CurrentInstance current(lock, this);
            InterpreterEntry entry(lock, interpreter_);
            PyObject* main = PyImport_AddModule("__main__");  // borrowed
            PyObject* globals = main ? PyModule_GetDict(main) : nullptr;
            PyRef result(globals ? PyRun_StringFlags(line.c_str(), Py_file_input, globals, globals, nullptr)
                                 : nullptr);
            if (!result) PrintPendingError(this);
        }
    }
}

}  // namespace Tamsic
