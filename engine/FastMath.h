#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace lm
{
// 10^(-db / 20) for a reduction db >= 0, within 1e-13 relative of std::pow: the limiter's and the
// guard's per-sample gain. 0 dB gives exactly 1, so untouched audio stays bit for bit. Any thread;
// no allocation.
inline double reductionToGain(double db) noexcept
{
    if (!(db > 0.0))
        return 1.0;
    // 2^t with t = -db * log2(10) / 20, split as 2^i * 2^f with |f| <= 0.5.
    const double t = db * -0.16609640474436811739; // -log2(10) / 20
    if (t < -1020.0)
        return 0.0;
    // Round to nearest by the 1.5 * 2^52 shift (|t| <= 1020): no library call, no SSE4.1.
    constexpr double shift = 6755399441055744.0;
    const double i = (t + shift) - shift;
    const double f = (t - i) * 0.69314718055994530942; // in natural-log units, |f| <= 0.347
    // Taylor series of e^f to f^13 (the first term left out is below 1e-16), evaluated in a tree
    // (Estrin) rather than one long chain: the gain is on every sample's critical path.
    const double f2 = f * f, f4 = f2 * f2, f8 = f4 * f4;
    const double q0 = 1.0 + f, q1 = 0.5 + f * (1.0 / 6.0), q2 = 1.0 / 24.0 + f * (1.0 / 120.0),
                 q3 = 1.0 / 720.0 + f * (1.0 / 5040.0), q4 = 1.0 / 40320.0 + f * (1.0 / 362880.0),
                 q5 = 1.0 / 3628800.0 + f * (1.0 / 39916800.0), q6 = 1.0 / 479001600.0 + f * (1.0 / 6227020800.0);
    const double r0 = q0 + f2 * q1, r1 = q2 + f2 * q3, r2 = q4 + f2 * q5;
    const double p = (r0 + f4 * r1) + f8 * (r2 + f4 * q6);
    const auto exponentBits = (std::uint64_t)((std::int64_t)i + 1023) << 52;
    double scale;
    std::memcpy(&scale, &exponentBits, sizeof scale);
    return p * scale;
}
} // namespace lm

namespace lm
{
// Single-precision tanh and atan without branches or library calls, each in a scalar form and a
// four-lane form that runs the same operations lane by lane: within 1.2e-7 and 1.6e-7 absolute of
// the exact functions on [-30, 30] (std::tanh on floats is within 1.0e-7). Any thread; no
// allocation.
namespace fast
{
// Four floats: one SSE register on any x86-64, one NEON register on ARM.
typedef float Float4 __attribute__((vector_size(16)));
typedef std::int32_t Int4 __attribute__((vector_size(16)));

namespace detail
{
// The bodies below are written once for both forms: these few helpers are all that differ.
inline float absOf(float x) noexcept
{
    return std::fabs(x);
}
inline Float4 absOf(Float4 x) noexcept
{
    return (Float4)((Int4)x & 0x7fffffff);
}
inline float withSignOf(float magnitude, float x) noexcept
{
    return std::copysign(magnitude, x);
}
inline Float4 withSignOf(Float4 magnitude, Float4 x) noexcept
{
    return (Float4)((Int4)magnitude | ((Int4)x & (std::int32_t)0x80000000u));
}
template <typename F> inline F splat(float v) noexcept
{
    return F{} + v;
}
inline float select(bool c, float a, float b) noexcept
{
    return c ? a : b;
}
inline Float4 select(Int4 c, Float4 a, Float4 b) noexcept
{
    return c ? a : b;
}
inline float atLeast(float x, float low) noexcept
{
    return std::max(x, low);
}
inline Float4 atLeast(Float4 x, float low) noexcept
{
    return x < low ? low : x;
}
inline std::int32_t truncate(float x) noexcept
{
    return (std::int32_t)x;
}
inline Int4 truncate(Float4 x) noexcept
{
    return __builtin_convertvector(x, Int4);
}
inline float toFloat(std::int32_t x) noexcept
{
    return (float)x;
}
inline Float4 toFloat(Int4 x) noexcept
{
    return __builtin_convertvector(x, Float4);
}
inline float fromBits(std::int32_t bits) noexcept
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
inline Float4 fromBits(Int4 bits) noexcept
{
    return (Float4)bits;
}

// 2^t for -126 <= t <= 0 (smaller t is taken as -126): Taylor series of 2^f to f^7, |f| <= 0.5.
template <typename F> inline F exp2NonPositive(F t) noexcept
{
    t = atLeast(t, -126.0f);
    const auto whole = truncate(0.5f - t); // rounds -t to nearest: a truncation of a positive number
    const F f = t + toFloat(whole);
    F p = splat<F>(1.5252734e-5f);
    p = p * f + 1.5403530e-4f;
    p = p * f + 1.3333558e-3f;
    p = p * f + 9.6181291e-3f;
    p = p * f + 5.5504109e-2f;
    p = p * f + 2.4022651e-1f;
    p = p * f + 6.9314718e-1f;
    p = p * f + 1.0f;
    return p * fromBits((127 - whole) << 23);
}

template <typename F> inline F tanh(F x) noexcept
{
    const F a = absOf(x);
    const F e = exp2NonPositive(a * -2.8853901f); // e^(-2a)
    const F wide = (1.0f - e) / (1.0f + e);
    // Below 1/8 the subtraction above loses bits: the odd series to x^7 is exact to 2e-9 there.
    const F a2 = a * a;
    const F narrow = a * (((-17.0f / 315.0f * a2 + 2.0f / 15.0f) * a2 - 1.0f / 3.0f) * a2 + 1.0f);
    return withSignOf(select(a < 0.125f, narrow, wide), x);
}

template <typename F> inline F atan(F x) noexcept
{
    const F a = absOf(x);
    const auto inverted = a > 1.0f;
    const F z = select(inverted, 1.0f / a, a); // atan(a) = pi/2 - atan(1/a)
    const auto shifted = z > 0.41421356f;      // atan(z) = pi/4 + atan((z - 1) / (z + 1))
    const F u = select(shifted, (z - 1.0f) / (z + 1.0f), z);
    const F u2 = u * u; // |u| <= tan(pi/8): the odd series to u^15 is exact to 2e-8
    F s = splat<F>(-1.0f / 15.0f);
    s = s * u2 + 1.0f / 13.0f;
    s = s * u2 - 1.0f / 11.0f;
    s = s * u2 + 1.0f / 9.0f;
    s = s * u2 - 1.0f / 7.0f;
    s = s * u2 + 1.0f / 5.0f;
    s = s * u2 - 1.0f / 3.0f;
    s = s * u2 + 1.0f;
    F r = u * s;
    r = select(shifted, r + 0.78539816f, r);
    r = select(inverted, 1.5707964f - r, r);
    return withSignOf(r, x);
}
} // namespace detail

inline float tanh(float x) noexcept
{
    return detail::tanh(x);
}
inline Float4 tanh(Float4 x) noexcept
{
    return detail::tanh(x);
}
inline float atan(float x) noexcept
{
    return detail::atan(x);
}
inline Float4 atan(Float4 x) noexcept
{
    return detail::atan(x);
}
} // namespace fast
} // namespace lm
