/* A C extension whose one call keeps the GIL, as a long computation in C
   does, until the test lets it go. hold(address) takes the address of two
   ints: it sets the first to 1 as it begins, then waits with the GIL held
   until the second is nonzero; after ten seconds it sets the first to 2 and
   returns. It loads in an interpreter with a GIL of its own. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>
#include <time.h>

static PyObject* hold(PyObject* self, PyObject* arg) {
    (void)self;
    const unsigned long address = PyLong_AsUnsignedLong(arg);
    if (PyErr_Occurred()) return NULL;
    int* flags = (int*)(uintptr_t)address;
    __atomic_store_n(&flags[0], 1, __ATOMIC_SEQ_CST);
    for (int ms = 0; ms < 10000; ++ms) {
        if (__atomic_load_n(&flags[1], __ATOMIC_SEQ_CST)) Py_RETURN_NONE;
        const struct timespec pause = {0, 1000000};
        nanosleep(&pause, NULL);
    }
    __atomic_store_n(&flags[0], 2, __ATOMIC_SEQ_CST);
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {{"hold", hold, METH_O, NULL}, {NULL, NULL, 0, NULL}};

static PyModuleDef_Slot slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED}, {0, NULL}};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "gilholder", NULL, 0, methods, slots};

PyMODINIT_FUNC PyInit_gilholder(void) { return PyModuleDef_Init(&module); }
