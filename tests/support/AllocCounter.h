#pragma once
// Counts heap allocations made by the current thread while a scope is open.
// Test binaries that link tw_alloccounter (dsp, library) get the global
// operator new replaced to feed it.
#include <cstdint>

namespace AllocCounter {

void Begin();
// Allocations on this thread since Begin; stops counting.
int64_t End();
// Bytes requested by the allocations of the last Begin..End.
int64_t Bytes();
// Heap blocks freed by this thread during the last Begin..End.
int64_t Frees();

struct Scope {
    Scope() { Begin(); }
    int64_t Count() { return End(); }
};

} // namespace AllocCounter
