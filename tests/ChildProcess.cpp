/*
 * Runs a program with its output and error streams sent to two temporary files, waits for it to
 * end or for the timeout, and hands back both texts with the exit code. RunHostsim takes the
 * program and module from the environment and goes through RunChild, which builds a single command
 * line with QuoteArgument. The files are opened before the child starts and read after it has
 * ended, so what a crashing child wrote is kept too.
 */
#include "tests/ChildProcess.h"

#include <algorithm>
#include <cstdlib>

namespace {

// A temporary file for one of the child's standard streams. Wine hands a child
// its standard handles as Unix descriptors only when they are files (not pipes),
// and a Winelib program's C runtime writes to those descriptors.
HANDLE CaptureFile() {
    char folder[MAX_PATH], path[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    if (!GetTempFileNameA(folder, "chp", 0, path)) return INVALID_HANDLE_VALUE;
    // The handle must be inheritable for the child to write through it. The file disappears once
    // the last handle to it is closed.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

std::string ReadBack(HANDLE file) {
    std::string text;
    if (file == INVALID_HANDLE_VALUE) return text;
    // The child wrote through the same file object, so the position stands at the end of its
    // output.
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
    CloseHandle(file);
    return text;
}

std::string FromEnv(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

std::string QuoteArgument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\"") == std::string::npos) return arg;
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count double only before a quote.
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, '\\');
    return quoted + "\"";
}

ChildResult RunChild(const std::string& program, const std::vector<std::string>& args, DWORD timeoutMs,
                     const OnStarted& started) {
    ChildResult result;
    std::string path = program;
    std::replace(path.begin(), path.end(), '/', '\\');
    std::string commandLine = QuoteArgument(path);
    for (const std::string& a : args) commandLine += " " + QuoteArgument(a);

    HANDLE out = CaptureFile();
    HANDLE err = CaptureFile();
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    // If either file failed to open, no process is made and exitCode stays 0.
    result.started = out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                     CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    if (result.started) {
        if (started) started(pi.dwProcessId);
        if (WaitForSingleObject(pi.hProcess, timeoutMs) == WAIT_TIMEOUT) {
            result.timedOut = true;
            TerminateProcess(pi.hProcess, 259);
            // TerminateProcess can return before the process is gone; after this wait the exit
            // code is final.
            WaitForSingleObject(pi.hProcess, INFINITE);
        }
        GetExitCodeProcess(pi.hProcess, &result.exitCode);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    result.out = ReadBack(out);
    result.err = ReadBack(err);
    return result;
}

ChildResult RunHostsim(const std::vector<std::string>& args, DWORD timeoutMs, const OnStarted& started) {
    std::vector<std::string> all = {"--module", FromEnv("VEXOR_MODULE")};
    all.insert(all.end(), args.begin(), args.end());
    return RunChild(FromEnv("VEXOR_HOSTSIM"), all, timeoutMs, started);
}
