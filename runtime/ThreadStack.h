// The stack of a thread the machine starts: what it keeps resident.
#pragma once

#include <windows.h>

#include <cstdint>

namespace Tamsic {

// [first thing in a long-lived thread the machine starts] Wine writes about
// 1 MiB of every new thread's stack before the thread's function runs (964 KiB
// measured, whatever the reservation), so each thread would keep that much
// resident for its whole life. The pages from the stack's limit to 16 KiB
// below this frame hold nothing: they are reset, and come back zeroed when
// the stack grows into them. On Windows they were never touched.
inline void ReleaseUnusedStack() {
    constexpr uintptr_t kPage = 4096;
    constexpr uintptr_t kKeep = 16 * 1024;
    const auto* tib = reinterpret_cast<const NT_TIB*>(NtCurrentTeb());
    volatile char here = 0;
    const uintptr_t top = (reinterpret_cast<uintptr_t>(&here) - kKeep) & ~(kPage - 1);
    const uintptr_t bottom = (reinterpret_cast<uintptr_t>(tib->StackLimit) + kPage - 1) & ~(kPage - 1);
    if (top > bottom) VirtualAlloc(reinterpret_cast<void*>(bottom), top - bottom, MEM_RESET, PAGE_READWRITE);
}

}  // namespace Tamsic
