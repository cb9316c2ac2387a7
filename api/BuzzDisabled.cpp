// The buzz functions that are disabled: each checks its arguments as it
// always did, then writes a notice to the console instead of acting.
#include "api/BuzzFunctions.h"
#include "runtime/Guards.h"

#include <cstring>
#include <optional>
#include <string>
#include <tuple>

namespace Tamsic::BuzzApi {

namespace {

// The handles that lead a disabled function's arguments, by kind.
template <HandleKind... Kinds>
struct Leading {};

using OnMachine = Leading<HandleKind::kMachine>;
using OnPattern = Leading<HandleKind::kPattern>;
using OnMachineAndPattern = Leading<HandleKind::kMachine, HandleKind::kPattern>;

template <class... Out>
bool ParseAfterHandles(PyObject* args, const char* format, PyTypeObject* type, PyObject* (&handles)[1], Out... out) {
    return Parse(args, format, type, &handles[0], out...);
}

template <class... Out>
bool ParseAfterHandles(PyObject* args, const char* format, PyTypeObject* type, PyObject* (&handles)[2], Out... out) {
    return Parse(args, format, type, &handles[0], type, &handles[1], out...);
}

// The one form of a disabled function: `format` reads its handles, of the
// kinds given, then values of the types Values; the handles' kinds are
// checked, then the notice is written. The values, or nothing with a Python
// error set.
template <class... Values, HandleKind... Kinds>
std::optional<std::tuple<Values...>> Disabled(PyObject* self, PyObject* args, const char* format, Leading<Kinds...>) {
    const char* function = std::strchr(format, ':') + 1;
    PyObject* handles[sizeof...(Kinds)];
    std::tuple<Values...> values;
    const bool parsed = std::apply(
        [&](Values&... value) { return ParseAfterHandles(args, format, HandleType(self), handles, &value...); },
        values);
    size_t next = 0;
    if (!parsed || !(Is(Kinds, handles[next++], function) && ...)) return std::nullopt;
    PyRef notice(Output(std::string("Function disabled due to hackiness: ") + function + "()\n"));
    if (!notice) return std::nullopt;
    return values;
}

// A disabled function that answers None.
template <class... Values, HandleKind... Kinds>
PyObject* DisabledNone(PyObject* self, PyObject* args, const char* format, Leading<Kinds...> leading) {
    return Disabled<Values...>(self, args, format, leading) ? Py_NewRef(Py_None) : nullptr;
}

}  // namespace

PyObject* SetNumberOfTracks(PyObject* self, PyObject* args) {
    return DisabledNone<int>(self, args, "O!i:SetNumberOfTracks", OnMachine{});
}

PyObject* CreatePattern(PyObject* self, PyObject* args) {
    return DisabledNone<const char*, int>(self, args, "O!si:CreatePattern", OnMachine{});
}

// Answers the host's pattern of that index all the same.
PyObject* GetPattern(PyObject* self, PyObject* args) {
    const auto values = Disabled<int>(self, args, "O!i:GetPattern", OnMachine{});
    if (!values) return nullptr;
    const int index = std::get<0>(*values);
    return WithMachine(
        [&](BuzzMachine& m) { return NewHandle(self, m.HostCallbacks()->GetPattern(index), HandleKind::kPattern); });
}

PyObject* GetPatternName(PyObject* self, PyObject* args) {
    return Disabled<>(self, args, "O!O!:GetPatternName", OnMachineAndPattern{}) ? PyUnicode_FromString("FIXME")
                                                                                : nullptr;
}

PyObject* RenamePattern(PyObject* self, PyObject* args) {
    return DisabledNone<const char*, const char*>(self, args, "O!ss:RenamePattern", OnPattern{});
}

PyObject* DeletePattern(PyObject* self, PyObject* args) {
    return DisabledNone<>(self, args, "O!O!:DeletePattern", OnMachineAndPattern{});
}

PyObject* GetPatternData(PyObject* self, PyObject* args) {
    return DisabledNone<int, int, int, int>(self, args, "O!O!iiii:GetPatternData", OnMachineAndPattern{});
}

PyObject* SetPatternData(PyObject* self, PyObject* args) {
    return DisabledNone<int, int, int, int, int>(self, args, "O!O!iiiii:SetPatternData", OnMachineAndPattern{});
}

}  // namespace Tamsic::BuzzApi
