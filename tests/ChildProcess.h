// Runs a program as a child process and captures what it writes, for scenarios
// that may crash or that need a process of their own (the hostsim program).
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

struct ChildResult {
    bool started = false;
    bool timedOut = false;  // the child was ended after the timeout
    DWORD exitCode = 0;
    std::string out;
    std::string err;
};

// Called with the child's process id once it has started.
using OnStarted = std::function<void(DWORD processId)>;

// Starts `program` (a Windows path; '/' is taken as '\') with `args`, each
// quoted as the C runtime expects, and waits at most `timeoutMs`.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args, DWORD timeoutMs = 120000,
                     const OnStarted& started = nullptr);

// The hostsim program (env VEXOR_HOSTSIM) with `--module` VEXOR_MODULE, then `args`.
ChildResult RunHostsim(const std::vector<std::string>& args, DWORD timeoutMs = 120000,
                       const OnStarted& started = nullptr);

// The command-line form of one argument.
std::string QuoteArgument(const std::string& arg);
