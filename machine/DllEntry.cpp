// The DLL's entry point and its two exports: the one place that joins the
// machine to the ui layer above it.
#include "host/HostEdge.h"
#include "machine/Vexor.h"
#include "ui/MachineWindows.h"

#include <windows.h>

#include <new>

extern "C" {

// [host, any thread] The machine description; complete from process attach on.
const CMachineInfo* GetInfo() { return &Tamsic::Vexor::info; }

// [host UI thread] One new instance, owned by the host from now on.
CMachineInterface* CreateMachine() {
    return Tamsic::AtHostEdge<CMachineInterface*>("CreateMachine", nullptr,
                                                  [] { return new Tamsic::Vexor(Tamsic::MakeMachineWindows); });
}

// [loader] Builds the description and the process-wide state on attach.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    switch (reason) {
    case DLL_PROCESS_ATTACH: {
        char path[MAX_PATH + 1] = {};
        GetModuleFileNameA(instance, path, MAX_PATH);
        Tamsic::OnProcessAttach(path);
        break;
    }
    case DLL_PROCESS_DETACH:
        Tamsic::OnProcessDetach();
        Tamsic::UnregisterWindowClasses();
        break;
    }
    return TRUE;
}

}  // extern "C"
