// The edge between CPython and the machine's C++: no C++ exception crosses
// CPython's frames. A function that CPython calls answers a failed
// allocation with MemoryError and any other C++ exception with RuntimeError.
#pragma once

#include "runtime/PythonApi.h"

#include <exception>
#include <new>

namespace Tamsic {

// What `body` returns (a new reference, or null with an error set); when it
// throws, null with the matching Python error set. Inside an entry.
template <class Body>
PyObject* AtPythonEdge(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "a C++ exception of unknown type");
    }
    return nullptr;
}

// `F`, a function of any calling convention that CPython calls (METH_VARARGS,
// METH_O, METH_FASTCALL, with keywords), behind that edge:
// PythonEdge<F>::Call goes into the method table in F's place.
template <auto F>
struct PythonEdge;

template <class... Args, PyObject* (*F)(Args...)>
struct PythonEdge<F> {
    static PyObject* Call(Args... args) noexcept {
        return AtPythonEdge([&] { return F(args...); });
    }
};

}  // namespace Tamsic
