// Stopping runaway script code. The window thread never waits for it: a
// thread of the machine's own takes the interpreter's GIL (a long call in C
// may hold it for as long as it runs) and sets KeyboardInterrupt in every
// thread of the interpreter that runs Python code at that moment.
#include "machine/Vexor.h"
#include "script/Generation.h"
#include "script/Guards.h"

#include <memory>

namespace Tamsic {

namespace {

// [a thread of its own] Holds the generation's interpreter alive while it works in it.
DWORD WINAPI RaiseInterrupt(void* raw) {
    std::unique_ptr<std::shared_ptr<Generation>> job(static_cast<std::shared_ptr<Generation>*>(raw));
    Generation& generation = **job;
    std::lock_guard<std::mutex> ending(generation.ending);
    if (generation.ended) return 0;
    _ts* own = Garvish::AttachScriptThread(generation.interpreter);
    if (!own) return 1;
    Garvish::RaiseInRunningThreads(generation.interpreter, PyExc_KeyboardInterrupt);
    Garvish::DetachScriptThread(own);
    return 0;
}

}  // namespace

void Vexor::Interrupt() {
    std::shared_ptr<Generation> reached[2];
    {
        std::lock_guard<std::mutex> reading(scriptMutex_);
        reached[0] = script_;
        reached[1] = building_;
    }
    for (std::shared_ptr<Generation>& generation : reached) {
        if (!generation) continue;
        auto* job = new std::shared_ptr<Generation>(std::move(generation));
        HANDLE thread = CreateThread(nullptr, 0, &RaiseInterrupt, job, 0, nullptr);
        if (thread)
            CloseHandle(thread);
        else
            delete job;
    }
}

}  // namespace Tamsic
