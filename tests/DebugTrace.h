// The debug lines written while a trace lives, for tests that expect one.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// Debug output of this thread while it lives.
class DebugTrace {
public:
    DebugTrace() {
        active_ = this;
        handler_ = AddVectoredExceptionHandler(1, &DebugTrace::Catch);
    }
    ~DebugTrace() {
        RemoveVectoredExceptionHandler(handler_);
        active_ = nullptr;
    }
    std::vector<std::string> lines;

private:
    static LONG CALLBACK Catch(EXCEPTION_POINTERS* e) {
        const EXCEPTION_RECORD* r = e->ExceptionRecord;
        if (r->ExceptionCode == DBG_PRINTEXCEPTION_C && active_ && r->NumberParameters >= 2)
            active_->lines.emplace_back(reinterpret_cast<const char*>(r->ExceptionInformation[1]));
        return EXCEPTION_CONTINUE_SEARCH;
    }
    static inline DebugTrace* active_ = nullptr;
    void* handler_;
};
