#pragma once
// Fixed-width lanes of doubles (D2) and floats (F4): SSE2 on x86-64, where it
// is baseline so no -march flag is needed, plain arrays elsewhere. Every
// operation works lane by lane and rounds exactly as the scalar operation, so
// a sum formed in lanes in a fixed order has the same bits on every machine
// and with either implementation.
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Lanes {

#if defined(__SSE2__)

struct D2 { __m128d v; };
inline D2 D2Set(double lane0, double lane1) { return {_mm_set_pd(lane1, lane0)}; }
inline D2 D2Splat(double x) { return {_mm_set1_pd(x)}; }
inline D2 operator+(D2 a, D2 b) { return {_mm_add_pd(a.v, b.v)}; }
inline D2 operator-(D2 a, D2 b) { return {_mm_sub_pd(a.v, b.v)}; }
inline D2 operator*(D2 a, D2 b) { return {_mm_mul_pd(a.v, b.v)}; }
// Each lane rounded to single precision and back.
inline D2 RoundToFloat(D2 a) { return {_mm_cvtps_pd(_mm_cvtpd_ps(a.v))}; }
inline double Lane0(D2 a) { return _mm_cvtsd_f64(a.v); }
inline double Lane1(D2 a) { return _mm_cvtsd_f64(_mm_unpackhi_pd(a.v, a.v)); }

struct F4 { __m128 v; };
inline F4 F4Zero() { return {_mm_setzero_ps()}; }
inline F4 F4Splat(float x) { return {_mm_set1_ps(x)}; }
inline F4 F4Load(const float* p) { return {_mm_loadu_ps(p)}; }
inline void F4Store(float* p, F4 a) { _mm_storeu_ps(p, a.v); }
inline F4 operator+(F4 a, F4 b) { return {_mm_add_ps(a.v, b.v)}; }
inline F4 operator-(F4 a, F4 b) { return {_mm_sub_ps(a.v, b.v)}; }
inline F4 operator*(F4 a, F4 b) { return {_mm_mul_ps(a.v, b.v)}; }
inline F4 operator/(F4 a, F4 b) { return {_mm_div_ps(a.v, b.v)}; }
// Each lane with its sign cleared, as std::fabs.
inline F4 Abs(F4 a) { return {_mm_andnot_ps(_mm_set1_ps(-0.0f), a.v)}; }
// The four lanes widened to double: lanes 0 and 1, then lanes 2 and 3.
inline D2 F4Low(F4 a) { return {_mm_cvtps_pd(a.v)}; }
inline D2 F4High(F4 a) { return {_mm_cvtps_pd(_mm_movehl_ps(a.v, a.v))}; }

// 32-bit integer lanes, and lane masks (a lane is set where a test held).
struct I4 { __m128i v; };
struct M4 { __m128 v; };
inline I4 I4Splat(int32_t x) { return {_mm_set1_epi32(x)}; }
inline I4 I4Load(const int32_t* p) { return {_mm_loadu_si128((const __m128i*)p)}; }
inline void I4Store(int32_t* p, I4 a) { _mm_storeu_si128((__m128i*)p, a.v); }
inline M4 operator>(F4 a, F4 b) { return {_mm_cmpgt_ps(a.v, b.v)}; }
// Unset in a lane where either value is not a number.
inline M4 operator<=(F4 a, F4 b) { return {_mm_cmple_ps(a.v, b.v)}; }
inline M4 I4IsZero(I4 a) { return {_mm_castsi128_ps(_mm_cmpeq_epi32(a.v, _mm_setzero_si128()))}; }
inline M4 operator&(M4 a, M4 b) { return {_mm_and_ps(a.v, b.v)}; }
inline bool AllSet(M4 m) { return _mm_movemask_ps(m.v) == 0xF; }
// |a| lane by lane (the sign bit cleared), and the larger of two numbers.
inline F4 F4Abs(F4 a) { return {_mm_andnot_ps(_mm_set1_ps(-0.0f), a.v)}; }
inline F4 F4Max(F4 a, F4 b) { return {_mm_max_ps(a.v, b.v)}; }
// Lanes of a where m is set, of b elsewhere.
inline F4 Select(M4 m, F4 a, F4 b) { return {_mm_or_ps(_mm_and_ps(m.v, a.v), _mm_andnot_ps(m.v, b.v))}; }
inline I4 Select(M4 m, I4 a, I4 b)
{
    const __m128i k = _mm_castps_si128(m.v);
    return {_mm_or_si128(_mm_and_si128(k, a.v), _mm_andnot_si128(k, b.v))};
}
inline F4 F4Set(float lane0, float lane1, float lane2, float lane3)
{
    return {_mm_set_ps(lane3, lane2, lane1, lane0)};
}
// Unset in a lane where either value is not a number.
inline M4 operator<(F4 a, F4 b) { return {_mm_cmplt_ps(a.v, b.v)}; }
// Set where the lane is a finite number.
inline M4 Finite(F4 a) { return {_mm_cmplt_ps(F4Abs(a).v, _mm_set1_ps(INFINITY))}; }
// Each lane truncated toward zero (in range), and back to float.
inline I4 TruncToInt(F4 a) { return {_mm_cvttps_epi32(a.v)}; }
inline F4 ToFloat(I4 a) { return {_mm_cvtepi32_ps(a.v)}; }
inline I4 operator-(I4 a, I4 b) { return {_mm_sub_epi32(a.v, b.v)}; }
inline I4 operator&(I4 a, I4 b) { return {_mm_and_si128(a.v, b.v)}; }
// Butterflies of neighbouring lanes, {x0 + x1, x0 - x1, x2 + x3, x2 - x3},
// and of lanes two apart, {x0 + x2, x1 + x3, x0 - x2, x1 - x3}.
inline F4 ButterflyOne(F4 x)
{
    const __m128 a = _mm_shuffle_ps(x.v, x.v, _MM_SHUFFLE(2, 2, 0, 0));
    const __m128 b = _mm_shuffle_ps(x.v, x.v, _MM_SHUFFLE(3, 3, 1, 1));
    const __m128 sum = _mm_add_ps(a, b), diff = _mm_sub_ps(a, b);
    return {_mm_unpacklo_ps(_mm_shuffle_ps(sum, sum, _MM_SHUFFLE(2, 0, 2, 0)),
                            _mm_shuffle_ps(diff, diff, _MM_SHUFFLE(2, 0, 2, 0)))};
}
inline F4 ButterflyTwo(F4 x)
{
    const __m128 a = _mm_movelh_ps(x.v, x.v);
    const __m128 b = _mm_movehl_ps(x.v, x.v);
    return {_mm_shuffle_ps(_mm_add_ps(a, b), _mm_sub_ps(a, b), _MM_SHUFFLE(3, 2, 1, 0))};
}
// Rows a, b, c, d become the columns (lane k of the result r holds lane r of row k).
inline void Transpose(F4& a, F4& b, F4& c, F4& d) { _MM_TRANSPOSE4_PS(a.v, b.v, c.v, d.v); }

#else

struct D2 { double v[2]; };
inline D2 D2Set(double lane0, double lane1) { return {{lane0, lane1}}; }
inline D2 D2Splat(double x) { return {{x, x}}; }
inline D2 operator+(D2 a, D2 b) { return {{a.v[0] + b.v[0], a.v[1] + b.v[1]}}; }
inline D2 operator-(D2 a, D2 b) { return {{a.v[0] - b.v[0], a.v[1] - b.v[1]}}; }
inline D2 operator*(D2 a, D2 b) { return {{a.v[0] * b.v[0], a.v[1] * b.v[1]}}; }
inline D2 RoundToFloat(D2 a) { return {{(double)(float)a.v[0], (double)(float)a.v[1]}}; }
inline double Lane0(D2 a) { return a.v[0]; }
inline double Lane1(D2 a) { return a.v[1]; }

struct F4 { float v[4]; };
inline F4 F4Zero() { return {{0.0f, 0.0f, 0.0f, 0.0f}}; }
inline F4 F4Splat(float x) { return {{x, x, x, x}}; }
inline F4 F4Load(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
inline void F4Store(float* p, F4 a) { p[0] = a.v[0], p[1] = a.v[1], p[2] = a.v[2], p[3] = a.v[3]; }
inline F4 operator+(F4 a, F4 b) { return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3]}}; }
inline F4 operator-(F4 a, F4 b) { return {{a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2], a.v[3] - b.v[3]}}; }
inline F4 operator*(F4 a, F4 b) { return {{a.v[0] * b.v[0], a.v[1] * b.v[1], a.v[2] * b.v[2], a.v[3] * b.v[3]}}; }
inline F4 operator/(F4 a, F4 b) { return {{a.v[0] / b.v[0], a.v[1] / b.v[1], a.v[2] / b.v[2], a.v[3] / b.v[3]}}; }
inline F4 Abs(F4 a) { return {{std::fabs(a.v[0]), std::fabs(a.v[1]), std::fabs(a.v[2]), std::fabs(a.v[3])}}; }
inline D2 F4Low(F4 a) { return {{(double)a.v[0], (double)a.v[1]}}; }
inline D2 F4High(F4 a) { return {{(double)a.v[2], (double)a.v[3]}}; }

struct I4 { int32_t v[4]; };
struct M4 { bool v[4]; };
inline I4 I4Splat(int32_t x) { return {{x, x, x, x}}; }
inline I4 I4Load(const int32_t* p) { return {{p[0], p[1], p[2], p[3]}}; }
inline void I4Store(int32_t* p, I4 a) { p[0] = a.v[0], p[1] = a.v[1], p[2] = a.v[2], p[3] = a.v[3]; }
inline M4 operator>(F4 a, F4 b) { return {{a.v[0] > b.v[0], a.v[1] > b.v[1], a.v[2] > b.v[2], a.v[3] > b.v[3]}}; }
inline M4 operator<=(F4 a, F4 b) { return {{a.v[0] <= b.v[0], a.v[1] <= b.v[1], a.v[2] <= b.v[2], a.v[3] <= b.v[3]}}; }
inline M4 I4IsZero(I4 a) { return {{a.v[0] == 0, a.v[1] == 0, a.v[2] == 0, a.v[3] == 0}}; }
inline M4 operator&(M4 a, M4 b) { return {{a.v[0] && b.v[0], a.v[1] && b.v[1], a.v[2] && b.v[2], a.v[3] && b.v[3]}}; }
inline bool AllSet(M4 m) { return m.v[0] && m.v[1] && m.v[2] && m.v[3]; }
inline F4 F4Abs(F4 a) { return {{std::fabs(a.v[0]), std::fabs(a.v[1]), std::fabs(a.v[2]), std::fabs(a.v[3])}}; }
inline F4 F4Max(F4 a, F4 b)
{
    return {{a.v[0] > b.v[0] ? a.v[0] : b.v[0], a.v[1] > b.v[1] ? a.v[1] : b.v[1], a.v[2] > b.v[2] ? a.v[2] : b.v[2],
             a.v[3] > b.v[3] ? a.v[3] : b.v[3]}};
}
inline F4 Select(M4 m, F4 a, F4 b)
{
    return {{m.v[0] ? a.v[0] : b.v[0], m.v[1] ? a.v[1] : b.v[1], m.v[2] ? a.v[2] : b.v[2], m.v[3] ? a.v[3] : b.v[3]}};
}
inline I4 Select(M4 m, I4 a, I4 b)
{
    return {{m.v[0] ? a.v[0] : b.v[0], m.v[1] ? a.v[1] : b.v[1], m.v[2] ? a.v[2] : b.v[2], m.v[3] ? a.v[3] : b.v[3]}};
}
inline F4 F4Set(float lane0, float lane1, float lane2, float lane3) { return {{lane0, lane1, lane2, lane3}}; }
inline M4 operator<(F4 a, F4 b) { return {{a.v[0] < b.v[0], a.v[1] < b.v[1], a.v[2] < b.v[2], a.v[3] < b.v[3]}}; }
inline M4 Finite(F4 a)
{
    return {{std::isfinite(a.v[0]), std::isfinite(a.v[1]), std::isfinite(a.v[2]), std::isfinite(a.v[3])}};
}
inline I4 TruncToInt(F4 a) { return {{(int32_t)a.v[0], (int32_t)a.v[1], (int32_t)a.v[2], (int32_t)a.v[3]}}; }
inline F4 ToFloat(I4 a) { return {{(float)a.v[0], (float)a.v[1], (float)a.v[2], (float)a.v[3]}}; }
inline I4 operator-(I4 a, I4 b) { return {{a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2], a.v[3] - b.v[3]}}; }
inline I4 operator&(I4 a, I4 b) { return {{a.v[0] & b.v[0], a.v[1] & b.v[1], a.v[2] & b.v[2], a.v[3] & b.v[3]}}; }
inline F4 ButterflyOne(F4 x) { return {{x.v[0] + x.v[1], x.v[0] - x.v[1], x.v[2] + x.v[3], x.v[2] - x.v[3]}}; }
inline F4 ButterflyTwo(F4 x) { return {{x.v[0] + x.v[2], x.v[1] + x.v[3], x.v[0] - x.v[2], x.v[1] - x.v[3]}}; }
inline void Transpose(F4& a, F4& b, F4& c, F4& d)
{
    F4* rows[4] = {&a, &b, &c, &d};
    float m[4][4];
    for (int r = 0; r < 4; r++)
        for (int k = 0; k < 4; k++)
            m[r][k] = rows[r]->v[k];
    for (int r = 0; r < 4; r++)
        for (int k = 0; k < 4; k++)
            rows[r]->v[k] = m[k][r];
}

#endif

} // namespace Lanes
