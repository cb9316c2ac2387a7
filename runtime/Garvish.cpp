// Local interpreters over CPython 3.13, each with a GIL of its own: the
// runtime's start, the making and ending of interpreters, and the process
// lock, which is taken after a GIL, never before one (see Garvish.h). Their
// threads' states are the registry's (ThreadStates.cpp).
#include "runtime/Garvish.h"

#include "runtime/PythonApi.h"
#include "runtime/ThreadStates.h"

#ifdef __linux__
#include <dlfcn.h>
#endif

#include <sys/stat.h>
#include <mutex>
#include <string>

namespace Garvish {

CriticalSection g_criticalSection;

thread_local int t_lockDepth __attribute__((tls_model("initial-exec"))) = 0;
thread_local DWORD t_threadId __attribute__((tls_model("initial-exec"))) = 0;

void EnterProcessLock() {
    EnterCriticalSection(g_criticalSection);
    ++t_lockDepth;
}

void LeaveProcessLock() {
    --t_lockDepth;
    LeaveCriticalSection(g_criticalSection);
}

bool TryEnterProcessLock() {
    if (!TryEnterCriticalSection(g_criticalSection)) return false;
    ++t_lockDepth;
    return true;
}

namespace {

std::once_flag g_runtimeOnce;

#ifdef __linux__
// The folder of the file this code was loaded from.
std::string FolderOfThisModule() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&FolderOfThisModule), &info) || !info.dli_fname) return {};
    std::string path = info.dli_fname;
    const size_t cut = path.rfind('/');
    return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}
#endif

// The runtime's home: the standard library installed beside the module, else
// the one the build was made with. Nothing of the system's or the environment's.
std::string RuntimeHome() {
#ifdef __linux__
    std::string beside = FolderOfThisModule();
    struct stat info;
    if (!beside.empty() && stat((beside + "/lib/python3.13/os.py").c_str(), &info) == 0) return beside;
#endif
#ifdef VEXOR_PYTHON_HOME
    return VEXOR_PYTHON_HOME;
#else
    return {};
#endif
}

// First use in the process: an isolated runtime without signal handlers or
// site packages, its GIL released at once. Never finalised inside the host.
void EnsureRuntime() {
    std::call_once(g_runtimeOnce, [] {
        if (!Py_IsInitialized()) {
#ifdef __linux__
            // The standard library's C modules expect the interpreter library's
            // symbols to be global; a Winelib module's dependencies are not.
            dlopen("libpython3.13.so.1.0", RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD);
#endif
            PyConfig config;
            PyConfig_InitIsolatedConfig(&config);
            config.install_signal_handlers = 0;
            config.site_import = 0;
            config.write_bytecode = 0;
            const std::string home = RuntimeHome();
            if (!home.empty()) PyConfig_SetBytesString(&config, &config.home, home.c_str());
            const PyStatus status = Py_InitializeFromConfig(&config);
            PyConfig_Clear(&config);
            if (PyStatus_Exception(status)) {
                OutputDebugStringA("Vexor: the Python runtime could not start\n");
                return;
            }
            Registry::AdoptRuntime(PyEval_SaveThread());
        } else {
            Registry::g_mainInterpreter = PyInterpreterState_Main();
        }
    });
}

}  // namespace

_ts* CreateLocalInterpreter(std::initializer_list<const char*> preload) {
    EnsureRuntime();
    if (!Registry::g_mainInterpreter) return nullptr;
    PyThreadState* mainState = Registry::OwnState(Registry::g_mainInterpreter);
    if (!mainState) return nullptr;
    PyThreadState* previous = Registry::SwitchTo(mainState);
    PyInterpreterConfig config = {};
    config.use_main_obmalloc = 0;
    config.allow_fork = 0;
    config.allow_exec = 0;
    config.allow_threads = 1;
    config.allow_daemon_threads = 1;
    config.check_multi_interp_extensions = 1;
    config.gil = PyInterpreterConfig_OWN_GIL;
    PyThreadState* created = nullptr;
    PyStatus status;
    {
        Registry::RuntimeBusy busy;
        status = Py_NewInterpreterFromConfig(&created, &config);
    }
    if (PyStatus_Exception(status) || !created) {
        // The caller's state of the main interpreter is current again.
        Registry::SwitchBack(previous);
        return nullptr;
    }
    // Now current on this thread, its GIL held; the main interpreter's released.
    Registry::AdoptCreated(created);
    for (const char* name : preload) {
        PyObject* module = PyImport_ImportModule(name);
        if (!module) PyErr_Clear();
        Py_XDECREF(module);
    }
    Registry::SwitchBack(previous);
    return created;
}

bool DestroyLocalInterpreter(_ts* interpreter) {
    if (!interpreter) return true;
    PyInterpreterState* target = PyThreadState_GetInterpreter(interpreter);
    PyThreadState* mine = Registry::OwnState(target);
    if (!mine) return false;
    PyThreadState* previous = Registry::SwitchTo(mine);
    Registry::Ending ending(target, mine);
    {
        Registry::RuntimeBusy busy;
        Py_EndInterpreter(mine);
    }
    ending.Ended(previous);
    return true;
}

}  // namespace Garvish
