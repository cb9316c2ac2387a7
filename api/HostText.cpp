#include "api/HostText.h"

#include "script/Guards.h"

namespace Tamsic {

namespace {
constexpr const char* kCodePage = "cp1252";
}

PyObject* StrFromHost(const char* text, size_t size) {
    return PyUnicode_Decode(text, static_cast<Py_ssize_t>(size), kCodePage, "surrogateescape");
}

bool StrToHost(PyObject* str, std::string& out) {
    PyRef bytes(PyUnicode_AsEncodedString(str, kCodePage, "surrogateescape"));
    if (!bytes) return false;
    out.assign(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
    return true;
}

std::string StrToConsole(PyObject* str) {
    std::string out;
    if (StrToHost(str, out)) return out;
    PyErr_Clear();
    PyRef bytes(PyUnicode_AsEncodedString(str, kCodePage, "replace"));
    if (!bytes) {
        PyErr_Clear();
        return "?";
    }
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

}  // namespace Tamsic
