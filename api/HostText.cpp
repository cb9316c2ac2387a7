/*
 * Converts text between Python strings and host bytes with one codec, picked from the system's
 * code page on first use and then shared by every conversion here. Bytes the codec cannot decode
 * become lone surrogates, which the way back turns into the same bytes again. The console
 * conversion tries that exact way first and falls back to a lossy one, clearing the Python errors
 * it meets.
 */
#include "api/HostText.h"

#include "runtime/Guards.h"

#include <windows.h>

namespace Tamsic {

namespace {

CodePage CodePageFor(unsigned number) {
    static const CodePage kAnsiCodePages[] = {
        {874, "cp874", "encodings.cp874"},    {932, "cp932", "encodings.cp932"},
        {936, "gbk", "encodings.gbk"},        {949, "cp949", "encodings.cp949"},
        {950, "cp950", "encodings.cp950"},    {1250, "cp1250", "encodings.cp1250"},
        {1251, "cp1251", "encodings.cp1251"}, {1252, "cp1252", "encodings.cp1252"},
        {1253, "cp1253", "encodings.cp1253"}, {1254, "cp1254", "encodings.cp1254"},
        {1255, "cp1255", "encodings.cp1255"}, {1256, "cp1256", "encodings.cp1256"},
        {1257, "cp1257", "encodings.cp1257"}, {1258, "cp1258", "encodings.cp1258"},
        {65001, "utf_8", "encodings.utf_8"},
    };
    for (const CodePage& page : kAnsiCodePages)
        if (page.number == number) return page;
    // The table has a row for 1252, so this recurses once at most: 437 finds no row, and the
    // second call returns cp1252.
    return CodePageFor(1252);
}

}  // namespace

const CodePage& HostCodePage() {
    static const CodePage page = CodePageFor(GetACP());
    return page;
}

PyObject* StrFromHost(const char* text, size_t size) {
    return PyUnicode_Decode(text, static_cast<Py_ssize_t>(size), HostCodePage().codec, "surrogateescape");
}

bool StrToHost(PyObject* str, std::string& out) {
    // Every ANSI code page holds ASCII as itself: an ASCII str is its bytes,
    // which saves the codec's pass over a long text.
    if (PyUnicode_Check(str) && PyUnicode_MAX_CHAR_VALUE(str) < 0x80) {
        Py_ssize_t size = 0;
        // The buffer belongs to the str, hence the copy; its explicit size keeps zero characters
        // inside the text.
        const char* ascii = PyUnicode_AsUTF8AndSize(str, &size);
        if (!ascii) return false;
        out.assign(ascii, static_cast<size_t>(size));
        return true;
    }
    PyRef bytes(PyUnicode_AsEncodedString(str, HostCodePage().codec, "surrogateescape"));
    if (!bytes) return false;
    out.assign(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
    return true;
}

std::string StrToConsole(PyObject* str) {
    std::string out;
    if (StrToHost(str, out)) return out;
    PyErr_Clear();
    // Here an escaped byte is lost as well: its lone surrogate becomes "?" like other characters
    // the codec cannot encode.
    PyRef bytes(PyUnicode_AsEncodedString(str, HostCodePage().codec, "replace"));
    if (!bytes) {
        PyErr_Clear();
        return "?";
    }
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

}  // namespace Tamsic
