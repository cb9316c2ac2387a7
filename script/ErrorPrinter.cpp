/*
 * Turns the pending Python exception into traceback text much like CPython's and gives it to the
 * script's own sys.stderr or, failing that, to a console callback. PrintPendingError first takes
 * the exception out of the interpreter; AppendChain then walks back to the oldest linked
 * exception, and AppendException adds frames and closing lines for each on the way out, all into
 * one string. The helpers run Python code that can itself raise, so such errors are dropped and a
 * fallback or nothing is shown instead. The calling thread must be inside an interpreter entry
 * throughout.
 */
#include "script/ErrorPrinter.h"

#include "api/BuzzMachine.h"
#include "api/BuzzModule.h"
#include "api/HostText.h"
#include "host/HostEdge.h"
#include "runtime/Guards.h"

#include <string>
#include <unordered_set>

namespace Tamsic {

namespace {

// Chained exceptions shown at most; a chain can be made circular or endless.
constexpr int kMaxChain = 16;
// Identical traceback lines shown before the rest are counted, as CPython does.
constexpr int kRepeatsShown = 3;

// The UTF-8 text of str(object), or `fallback` when that fails.
std::string Text(PyObject* object, const char* fallback) {
    PyRef str(object ? PyObject_Str(object) : nullptr);
    // A lone surrogate has no UTF-8 form and would fail a strict encode; backslashreplace writes
    // it as an escape, so the message survives.
    PyRef bytes(str ? PyUnicode_AsEncodedString(str.get(), "utf-8", "backslashreplace") : nullptr);
    if (!bytes) {
        PyErr_Clear();
        return fallback;
    }
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

// A missing attribute and one set to None both give the fallback.
std::string Attribute(PyObject* object, const char* name, const char* fallback) {
    PyRef value(PyObject_GetAttrString(object, name));
    if (!value) PyErr_Clear();
    return value && value.get() != Py_None ? Text(value.get(), fallback) : fallback;
}

// "module.Name", without the module for builtins and __main__.
std::string TypeName(PyObject* value) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    std::string name = Attribute(type, "__qualname__", Py_TYPE(value)->tp_name);
    const std::string module = Attribute(type, "__module__", "");
    if (module.empty() || module == "builtins" || module == "__main__") return name;
    return module + "." + name;
}

// The frame's source line as linecache has it (the script's own lines are
// registered there when it is compiled), stripped and indented; empty when
// there is none.
std::string SourceLine(PyObject* fileName, PyObject* lineNumber) {
    PyRef linecache(PyImport_ImportModule("linecache"));
    PyRef line(linecache ? PyObject_CallMethod(linecache.get(), "getline", "OO", fileName, lineNumber) : nullptr);
    if (!line) {
        PyErr_Clear();
        return {};
    }
    // linecache answers an unknown file or line with an empty string, not an error, so that case
    // ends at the npos test below.
    const std::string text = Text(line.get(), "");
    const size_t start = text.find_first_not_of(" \t\f\r\n");
    if (start == std::string::npos) return {};
    // For "  x = 1\n" the first kept character is at 2 and the last at 6, so 6 - 2 + 1 = 5
    // characters are kept.
    return "    " + text.substr(start, text.find_last_not_of(" \t\f\r\n") - start + 1) + "\n";
}

// An exception without a traceback adds nothing, not even the heading.
void AppendTraceback(PyObject* value, std::string& out) {
    PyRef tb(PyException_GetTraceback(value));
    if (!tb) return;
    out += "Traceback (most recent call last):\n";
    std::string previous;
    int repeats = 0;
    // `repeats`: how often the line shown last came again right after it.
    auto flushRepeats = [&] {
        // Ten identical entries leave `repeats` at 9: the first and two repeats were shown, and 9
        // - 3 + 1 = 7 are reported here.
        if (repeats >= kRepeatsShown)
            out += "  [Previous line repeated " + std::to_string(repeats - kRepeatsShown + 1) + " more times]\n";
        repeats = 0;
    };
    for (PyRef entry(tb.release()); entry && entry.get() != Py_None;) {
        PyRef frame(PyObject_GetAttrString(entry.get(), "tb_frame"));
        // PyFrame_GetCode returns a new reference, which `code` takes over.
        PyRef code(frame && PyFrame_Check(frame.get())
                       ? reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame.get())))
                       : nullptr);
        PyRef fileName(code ? PyObject_GetAttrString(code.get(), "co_filename") : nullptr);
        PyRef lineNumber(PyObject_GetAttrString(entry.get(), "tb_lineno"));
        // A failed lookup only puts "?" in the line; its error must go before SourceLine calls
        // into Python again.
        PyErr_Clear();
        std::string line = "  File \"" + (fileName ? Text(fileName.get(), "?") : "?") + "\", line " +
                           (lineNumber ? Text(lineNumber.get(), "?") : "?") + ", in " +
                           (code ? Attribute(code.get(), "co_name", "?") : "?") + "\n";
        if (fileName && lineNumber) line += SourceLine(fileName.get(), lineNumber.get());
        // The comparison covers file, line number, function and source text, so recursion through
        // two alternating lines is not folded.
        if (line == previous) {
            if (++repeats < kRepeatsShown) out += line;
        } else {
            // The count has to be written before the new line, to stand under the line it belongs
            // to.
            flushRepeats();
            out += line;
            previous = std::move(line);
        }
        // The next entry is fetched before the assignment lets go of the current one. None after
        // the last entry, or a failed lookup, ends the loop.
        entry = PyRef(PyObject_GetAttrString(entry.get(), "tb_next"));
        PyErr_Clear();
    }
    flushRepeats();
}

// CPython's own last lines for a NameError, AttributeError or ImportError,
// with the "Did you mean" hint it finds from the traceback's frames; empty
// for other exceptions or when they cannot be had.
std::string WithSuggestion(PyObject* value) {
    if (!PyErr_GivenExceptionMatches(value, PyExc_NameError) &&
        !PyErr_GivenExceptionMatches(value, PyExc_AttributeError) &&
        !PyErr_GivenExceptionMatches(value, PyExc_ImportError))
        return {};
    // from_exception, not format_exception_only: the frames of its traceback
    // give NameError its hint; limit 0 extracts none of them.
    PyRef traceback(PyImport_ImportModule("traceback"));
    // Each step runs only if the ones it needs succeeded, so a failure anywhere ends in an empty
    // `joined` and one clear at the end.
    PyRef type(traceback ? PyObject_GetAttrString(traceback.get(), "TracebackException") : nullptr);
    PyRef from(type ? PyObject_GetAttrString(type.get(), "from_exception") : nullptr);
    PyRef args(Py_BuildValue("(O)", value));
    PyRef options(Py_BuildValue("{s:i}", "limit", 0));
    PyRef summary(from && args && options ? PyObject_Call(from.get(), args.get(), options.get()) : nullptr);
    PyRef lines(summary ? PyObject_CallMethod(summary.get(), "format_exception_only", nullptr) : nullptr);
    PyRef empty(PyUnicode_FromString(""));
    PyRef joined(lines && empty ? PyUnicode_Join(empty.get(), lines.get()) : nullptr);
    const std::string text = joined ? Text(joined.get(), "") : "";
    PyErr_Clear();
    // The caller appends this as it is, so text without a closing newline is refused and the plain
    // form used.
    return !text.empty() && text.back() == '\n' ? text : std::string();
}

void AppendException(PyObject* value, std::string& out) {
    AppendTraceback(value, out);
    const std::string type = TypeName(value);
    if (PyObject_IsInstance(value, PyExc_SyntaxError) == 1) {
        out += "  File \"" + Attribute(value, "filename", "?") + "\", line " + Attribute(value, "lineno", "?") + "\n";
        std::string text = Attribute(value, "text", "");
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        const size_t start = text.find_first_not_of(" \t\f");
        if (start != std::string::npos) {
            out += "    " + text.substr(start) + "\n";
            PyRef offset(PyObject_GetAttrString(value, "offset"));
            const long column = offset && PyLong_Check(offset.get()) ? PyLong_AsLong(offset.get()) : 0;
            // `offset` counts from 1 in the unstripped text. For "    x = = 1" with offset 9,
            // start is 4 and 9 - 4 - 1 = 4 spaces put the caret under the second "=". A missing
            // offset counts as 0 and gives no caret; the test also keeps the unsigned subtraction
            // from wrapping.
            if (column > static_cast<long>(start))
                out += "    " + std::string(static_cast<size_t>(column) - start - 1, ' ') + "^\n";
        }
        PyErr_Clear();
        // `msg` rather than str(), which would repeat the file and line already shown above.
        out += type + ": " + Attribute(value, "msg", "") + "\n";
        return;
    }
    PyErr_Clear();
    const std::string suggested = WithSuggestion(value);
    if (!suggested.empty()) {
        out += suggested;
        return;
    }
    const std::string message = Text(value, "<exception str() failed>");
    // An exception without a message shows its type alone, with no colon.
    out += message.empty() ? type + "\n" : type + ": " + message + "\n";
}

// The exception and its causes or contexts, oldest first, as CPython shows them.
void AppendChain(PyObject* value, std::string& out, std::unordered_set<PyObject*>& seen, int depth) {
    seen.insert(value);
    // The raised exception has depth 0, so at most 16 older ones are added before it; anything
    // older still is left out.
    if (depth < kMaxChain) {
        PyRef cause(PyException_GetCause(value));
        PyRef context(PyException_GetContext(value));
        PyRef suppressedFlag(PyObject_GetAttrString(value, "__suppress_context__"));
        const bool suppressed = suppressedFlag && PyObject_IsTrue(suppressedFlag.get()) == 1;
        PyErr_Clear();
        // An explicit cause wins over the context. After "raise X from None" there is no cause and
        // the context is suppressed, so X stands alone. `seen` stops a chain that leads back to
        // itself.
        if (cause && PyExceptionInstance_Check(cause.get()) && !seen.count(cause.get())) {
            AppendChain(cause.get(), out, seen, depth + 1);
            out += "\nThe above exception was the direct cause of the following exception:\n\n";
        } else if (!suppressed && context && PyExceptionInstance_Check(context.get()) && !seen.count(context.get())) {
            AppendChain(context.get(), out, seen, depth + 1);
            out += "\nDuring handling of the above exception, another exception occurred:\n\n";
        }
    }
    AppendException(value, out);
}

// sys.stderr when the script put an object of its own there (not the buzz module).
PyObject* ScriptStderr() {
    PyObject* err = PySys_GetObject("stderr");  // borrowed
    if (!err || err == Py_None || IsBuzzModule(err)) return nullptr;
    return err;
}

bool WriteToStderr(PyObject* err, const std::string& text) {
    PyRef str(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    PyRef done(str ? PyObject_CallMethod(err, "write", "O", str.get()) : nullptr);
    if (!done) PyErr_Clear();
    // False sends the whole text to the console instead.
    return static_cast<bool>(done);
}

void WriteToConsole(const std::function<void(const char*)>& toConsole, const std::string& text) {
    PyRef str(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    const std::string bytes = str ? StrToConsole(str.get()) : text;
    PyErr_Clear();
    toConsole(bytes.c_str());
}

}  // namespace

void PrintPendingError(BuzzMachine* console) {
    PrintPendingError([console](const char* text) {
        if (console)
            console->AddText(text);
        else
            OutputDebugStringA(text);
    });
}

void PrintPendingError(const std::function<void(const char*)>& toConsole) {
    // Everything below calls into Python, so this check comes before the first such call.
    if (!Holds(Garvish::AnyGilHeldHere(), "PrintPendingError inside an entry")) return;
    // This also clears the error indicator. The exception must be held here, because the helpers
    // call PyErr_Clear freely and would otherwise discard it.
    PyRef raised(PyErr_GetRaisedException());
    if (!raised) return;
    std::string text;
    try {
        std::unordered_set<PyObject*> seen;
        AppendChain(raised.get(), text, seen, 0);
    } catch (const std::exception& e) {
        // Replaces whatever part of the traceback was already built.
        text = std::string("Vexor: a traceback could not be printed: ") + e.what() + "\n";
    }
    PyErr_Clear();
    PyObject* err = ScriptStderr();
    if (!err || !WriteToStderr(err, text)) WriteToConsole(toConsole, text);
}

}  // namespace Tamsic
