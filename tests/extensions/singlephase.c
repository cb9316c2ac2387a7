/* A C extension with single-phase initialisation, as older extensions are:
   it cannot load in an interpreter with a GIL of its own. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "singlephase", NULL, -1, NULL};

PyMODINIT_FUNC PyInit_singlephase(void) { return PyModule_Create(&module); }
