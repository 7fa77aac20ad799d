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

// Makes this thread's allocations fail (operator new throws std::bad_alloc)
// from the n-th one counted after this call on (n >= 1): only that one when
// persistent is false, every one after it too otherwise, as memory that has
// run out stays out. Counting starts as with Begin. Fail(0) stops it.
void Fail(int64_t n, bool persistent);
// Whether an allocation was made to fail since the last Fail.
bool Failed();

struct Scope {
    Scope() { Begin(); }
    int64_t Count() { return End(); }
};

} // namespace AllocCounter
