// The helper library double in the test program's own Gear folder: where it is
// loaded from, and the calls and arguments it receives.
#include "tests/PeerTestSupport.h"

#include <sstream>

using namespace peertest;

namespace {

// The double's recorded lines since the last call, one per helper call.
std::vector<std::string> TakeHelperCalls() {
    // The calling convention has to match the exported function, since GetProcAddress gives an
    // untyped address that the compiler cannot check.
    typedef int(__cdecl * ReadCallLog)(char*, int);
    auto read = reinterpret_cast<ReadCallLog>(
        reinterpret_cast<void*>(GetProcAddress(CPeerCtrl::HelperLibrary(), "readCallLog")));
    // A missing export comes back as an ordinary line, so the comparison in the calling test fails
    // with a readable reason instead of a call through null.
    if (!read) return {"readCallLog missing"};
    // The buffer starts as zeros and is read as a C string, then split at line ends; an empty log
    // gives an empty list.
    std::vector<char> text(1 << 20);
    read(text.data(), static_cast<int>(text.size()));
    std::vector<std::string> lines;
    std::istringstream in(text.data());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Formats one expected line; anything beyond 511 characters is cut.
std::string Line(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return line;
}

// The number after the group is the combined index, not the index inside the group: Synth's track
// parameter 1 is reported as 4. An unbound controller is expected with a null target and -1 there.
std::string SetLine(CPeerCtrl* ctrl, void* owner, const char* name, void* target, int group, int combined, int track) {
    return Line("set %p %p %s %p %d %d %d", static_cast<void*>(ctrl), owner, name, target, group, combined, track);
}

using SongWithHelperLibrary = SongWithOneInstance;

TEST_F(SongWithHelperLibrary, LibraryComesFromTheProgramsGearFolder) {
    auto ctrl = vexor.NewController();
    HMODULE helper = CPeerCtrl::HelperLibrary();
    ASSERT_NE(nullptr, helper);
    char exe[MAX_PATH], loaded[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, sizeof exe);
    GetModuleFileNameA(helper, loaded, sizeof loaded);
    std::string expected(exe);
    // Cuts the program's path at its last backslash and adds the library's place below that
    // folder. The comparison ignores case because Windows may report the same path in different
    // case.
    expected = expected.substr(0, expected.rfind('\\')) + "\\Gear\\Corvane Link.dll";
    EXPECT_EQ(0, lstrcmpiA(expected.c_str(), loaded)) << loaded;
}

TEST_F(SongWithHelperLibrary, EveryBindingChangeAndTheEndAreReported) {
    // Throws away what earlier tests left in the log, so the expected list can begin with this
    // controller's "add".
    TakeHelperCalls();
    auto ctrl = vexor.NewController("Filter");
    CPeerCtrl* c = ctrl.get();
    void* owner = vexor.host.self;
    // Converted to the callback base class first, because %p prints a plain address and a base
    // part may lie at another address than the whole object.
    void* callbacks = static_cast<CMICallbacks*>(&vexor.host);

    ctrl->SetTarget(synth->handle(), P_TRACK, 1, 3);
    ctrl->SetTarget(delay->handle(), P_ATTRIBUTE, 0, -1);
    ctrl->ClearTarget();
    std::vector<uint8_t> record = {2, 1};
    AppendName(record, "Synth");
    hostsim::AppendInt(record, 2);
    hostsim::AppendInt(record, P_GLOBAL);
    hostsim::AppendInt(record, 5);
    hostsim::InputStream in(record);
    ctrl->LoadAssignment(&in);
    // Removal reports a null target but keeps group and track 5, and the return reports the full
    // binding again. Destroying the bound controller then gives two lines, an empty binding
    // followed by "remove".
    song->RemoveMachine("Synth");
    song->RestoreMachine("Synth");
    ctrl.reset();

    const std::vector<std::string> expected = {
        Line("add %p", callbacks),
        SetLine(c, owner, "Filter", synth, P_TRACK, 4, 3),
        SetLine(c, owner, "Filter", delay, P_ATTRIBUTE, 0, -1),
        SetLine(c, owner, "Filter", nullptr, P_ATTRIBUTE, -1, -1),
        SetLine(c, owner, "Filter", synth, P_GLOBAL, 2, 5),
        SetLine(c, owner, "Filter", nullptr, P_GLOBAL, -1, 5),
        SetLine(c, owner, "Filter", synth, P_GLOBAL, 2, 5),
        SetLine(c, owner, "Filter", nullptr, P_GLOBAL, -1, 5),
        Line("remove %p", callbacks),
    };
    EXPECT_EQ(expected, TakeHelperCalls());
}

TEST_F(SongWithHelperLibrary, PendingNameBoundByItsMachineIsReported) {
    auto ctrl = vexor.NewController("Late");
    std::vector<uint8_t> record = {2, 1};
    AppendName(record, "Later");
    hostsim::AppendInt(record, 0);
    hostsim::AppendInt(record, P_TRACK);
    hostsim::AppendInt(record, 1);
    hostsim::InputStream in(record);
    ctrl->LoadAssignment(&in);
    // Taken after the load, so the one line expected below can come only from adding the machine.
    // Track parameter 0 follows Synth's 3 globals, hence the combined index 3.
    TakeHelperCalls();
    hostsim::StandInMachine* later = song->AddMachine("Later", *synth->Info());
    const std::vector<std::string> expected = {SetLine(ctrl.get(), vexor.host.self, "Late", later, P_TRACK, 3, 1)};
    EXPECT_EQ(expected, TakeHelperCalls());
}

TEST_F(SongWithHelperLibrary, CallsAlsoGoToTheLogFileNamedInTheEnvironment) {
    char folder[MAX_PATH], path[MAX_PATH];
    GetTempPathA(sizeof folder, folder);
    // With 0 as the number, Windows picks an unused name and also creates the empty file, so
    // opening it later does not prove that anything was logged.
    GetTempFileNameA(folder, "cvl", 0, path);
    TakeHelperCalls();
    SetEnvironmentVariableA("CORVANE_LINK_LOG", path);
    // Built and destroyed in one statement, while the variable is set: this gives the lines for
    // adding, for the empty binding and for removing.
    vexor.NewController("Logged").reset();
    // A null value deletes the variable, so later tests in this process do not write to the file.
    SetEnvironmentVariableA("CORVANE_LINK_LOG", nullptr);
    const std::vector<std::string> recorded = TakeHelperCalls();

    std::string logged;
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read) logged.append(buffer, read);
    CloseHandle(file);
    DeleteFileA(path);
    std::string expected;
    for (const std::string& line : recorded) expected += line + "\n";
    // The count keeps the comparison below from passing with two empty logs.
    EXPECT_EQ(3u, recorded.size());
    EXPECT_EQ(expected, logged);
}

}  // namespace
