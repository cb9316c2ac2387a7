// The edge between the host and the machine: no exception crosses it, and a
// broken precondition is logged and answered harmlessly instead of followed.
#pragma once

#include <windows.h>

#include <cstdio>
#include <exception>
#include <type_traits>

namespace Tamsic {

// One debug line; allocates nothing, so it cannot fail while it reports.
inline void LogAtHostEdge(const char* where, const char* what) noexcept {
    char line[512];
    std::snprintf(line, sizeof line, "Vexor: %s: %s\n", where, what);
    OutputDebugStringA(line);
}

// Runs `body` for the host's entry `entry`; what it throws is logged, and the
// entry answers `harmless` instead.
template <class Result, class Body>
Result AtHostEdge(const char* entry, Result harmless, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        LogAtHostEdge(entry, e.what());
    } catch (...) {
        LogAtHostEdge(entry, "an exception of unknown type");
    }
    return harmless;
}

template <class Body>
void AtHostEdge(const char* entry, Body&& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        LogAtHostEdge(entry, e.what());
    } catch (...) {
        LogAtHostEdge(entry, "an exception of unknown type");
    }
}

// A precondition that the code relies on: false, and logged, when it does not
// hold, so that the caller returns instead of going on.
inline bool Holds(bool condition, const char* precondition) noexcept {
    if (!condition) LogAtHostEdge("precondition broken", precondition);
    return condition;
}

}  // namespace Tamsic
