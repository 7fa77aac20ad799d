#pragma once
// Flush-to-zero and denormals-are-zero for the calling thread. Recursive
// filters decaying towards silence otherwise fall into denormal numbers, which
// are many times slower on x86. Header-only; the audio thread sets it once, and
// tests that measure tails set it with ScopedFlushDenormals.
#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define TW_HAVE_MXCSR 1
#else
#define TW_HAVE_MXCSR 0
#endif

namespace Platform {

// MXCSR bits: FTZ (bit 15) and DAZ (bit 6).
constexpr unsigned kMxcsrFlushBits = 0x8040u;

inline unsigned GetFloatControl()
{
#if TW_HAVE_MXCSR
    return _mm_getcsr();
#else
    return 0;
#endif
}

inline void SetFloatControl(unsigned bits)
{
#if TW_HAVE_MXCSR
    _mm_setcsr(bits);
#else
    (void)bits;
#endif
}

// Turns flushing on for this thread; returns the previous control word.
inline unsigned EnableFlushDenormals()
{
    unsigned old = GetFloatControl();
    SetFloatControl(old | kMxcsrFlushBits);
    return old;
}

inline bool FlushDenormalsEnabled() { return (GetFloatControl() & kMxcsrFlushBits) == kMxcsrFlushBits; }

// Flushing for the lifetime of the object, restoring the old mode afterwards.
struct ScopedFlushDenormals {
    unsigned saved;
    ScopedFlushDenormals() : saved(EnableFlushDenormals()) {}
    ~ScopedFlushDenormals() { SetFloatControl(saved); }
    ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
    ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;
};

} // namespace Platform
