#include "script/Generation.h"

#include "host/HostEdge.h"
#include "runtime/Waits.h"

#include <utility>

namespace Tamsic {

Generation::Generation(_ts* made) : interpreter(made) {
    for (int h = 0; h < kHandlerCount; ++h) slots[h].name = kHandlerNames[h];
}

HandlerSlot* Generation::FindHandler(const std::string& name) {
    for (HandlerSlot& slot : slots)
        if (name == slot.name) return &slot;
    return nullptr;
}

namespace {

struct GenerationJob {
    std::shared_ptr<Generation> generation;
    std::function<void()> work;
};

// [a thread of its own] The job in a state of its own; an ended interpreter is left alone.
DWORD WINAPI RunGenerationJob(void* raw) {
    const std::unique_ptr<GenerationJob> job(static_cast<GenerationJob*>(raw));
    return AtHostEdge("a thread in a script's interpreter", DWORD{1}, [&] {
        Generation& generation = *job->generation;
        std::lock_guard<std::mutex> ending(generation.ending);
        if (generation.ended) return DWORD{0};
        _ts* own = Garvish::AttachScriptThread(generation.interpreter);
        if (!own) return DWORD{1};
        AtHostEdge("a thread in a script's interpreter", [&] { job->work(); });
        job->work = nullptr;  // what it holds goes inside the interpreter
        Garvish::DetachScriptThread(own);
        return DWORD{0};
    });
}

}  // namespace

// NOLINTNEXTLINE(performance-unnecessary-value-param): the job takes both over
bool WithinGeneration(std::shared_ptr<Generation> generation, std::function<void()> work, DWORD ms) {
    auto* job = new GenerationJob{std::move(generation), std::move(work)};
    HANDLE thread = CreateThread(nullptr, Garvish::kScriptThreadStack, &RunGenerationJob, job,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) {
        delete job;
        return false;
    }
    const bool done = WaitAnswering(thread, ms);
    CloseHandle(thread);
    return done;
}

}  // namespace Tamsic
