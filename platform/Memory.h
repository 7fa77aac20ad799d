#pragma once
// Hints to the kernel about memory the program is about to fill.
#include <cstddef>

namespace Memory {

// Asks for large pages under the range [p, p + bytes) that a caller has just
// allocated and will write in full (a session's events and layers, a whole
// document's text). Memory first touched in 4 KiB pages costs a fault per
// page, which on virtual machines is most of the time spent filling tens of
// megabytes; with 2 MiB pages it is a few hundred faults. Only the whole
// large pages inside the range are marked, so neighbouring allocations are
// untouched; ranges below one large page are left alone. A hint only: the
// contents and the allocation are unchanged, and a kernel without large
// pages ignores it.
void PreferLargePages(const void* p, size_t bytes);

// Faults in [p, p + bytes) writable ahead of its writes, shared among
// threads threads (each a run of whole large pages): fresh memory's first
// touch is a fault per page, and on virtual machines also the host's, which
// several threads take side by side. A hint only: contents are unchanged,
// and a kernel without it does nothing.
void Prefault(void* p, size_t bytes, size_t threads);

// PreferLargePages over the storage a vector has reserved. A sequence kept in
// pieces smaller than a large page (a tiered list) is left alone.
template <class Vector>
inline void PreferLargePagesFor(const Vector& v)
{
    if constexpr (requires { v.data(); })
        PreferLargePages(v.data(), v.capacity() * sizeof(typename Vector::value_type));
}

} // namespace Memory
