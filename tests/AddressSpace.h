// Out of memory on demand: while an AddressSpaceSqueeze lives, no free run of
// the process's address space is as long as `largest`, as in a 32-bit host
// whose address space is used up. Allocations that long fail; shorter ones
// still succeed, so the code that reports the failure can run. Nothing is
// committed: the runs are reserved without access.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <utility>
#include <vector>

class AddressSpaceSqueeze {
public:
    explicit AddressSpaceSqueeze(size_t largest) {
        held_.reserve(4096);
        for (size_t size = size_t{1} << 28; size >= largest; size /= 2)
            for (;;) {
                void* run = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
                if (run == MAP_FAILED) break;
                held_.emplace_back(run, size);
            }
    }
    ~AddressSpaceSqueeze() {
        for (const auto& [run, size] : held_) munmap(run, size);
    }
    AddressSpaceSqueeze(const AddressSpaceSqueeze&) = delete;
    AddressSpaceSqueeze& operator=(const AddressSpaceSqueeze&) = delete;

private:
    std::vector<std::pair<void*, size_t>> held_;
};
