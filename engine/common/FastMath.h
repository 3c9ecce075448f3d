#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/simd/Vec.h"

namespace lm
{
// 10^(-db / 20) for a reduction db >= 0, within 1e-13 relative of std::pow: the limiter's and the
// guard's per-sample gain. 0 dB gives exactly 1, so untouched audio stays bit for bit; so does a
// NaN (a broken reduction never silences). For a double or a GCC vector of doubles, lane by lane:
// no branches, the special cases chosen at the end. Any thread; no allocation.
namespace detail
{
template <typename D> inline D reductionToGain(D db) noexcept
{
    // A double's bits as unsigned, so the shift below is defined for every bit pattern; a vector's
    // as its comparison mask type (vector arithmetic wraps).
    using Bits = std::conditional_t<std::is_same_v<D, double>, std::uint64_t, decltype(db < db)>;
    static_assert(sizeof(Bits) == sizeof(D), "one integer per double");
    const auto constant = [](double v) { return D{} + v; };
    // 2^t with t = -db * log2(10) / 20, split as 2^i * 2^f with |f| <= 0.5.
    D t = db * -0.16609640474436811739; // -log2(10) / 20
    t = t < -1021.0 ? constant(-1021.0) : t;
    // Round to nearest by the 1.5 * 2^52 shift (|t| <= 1021): no library call, no SSE4.1. The
    // shifted value's low bits hold i, from which the integer unit builds 2^i.
    constexpr double shift = 6755399441055744.0;
    const D shifted = t + shift;
    const D i = shifted - shift;
    const D f = (t - i) * 0.69314718055994530942; // in natural-log units, |f| <= 0.347
    // Taylor series of e^f to f^13 (the first term left out is below 1e-16), evaluated in a tree
    // (Estrin) rather than one long chain: the gain is on every sample's critical path.
    const D f2 = f * f, f4 = f2 * f2, f8 = f4 * f4;
    const D q0 = 1.0 + f, q1 = 0.5 + f * (1.0 / 6.0), q2 = 1.0 / 24.0 + f * (1.0 / 120.0),
            q3 = 1.0 / 720.0 + f * (1.0 / 5040.0), q4 = 1.0 / 40320.0 + f * (1.0 / 362880.0),
            q5 = 1.0 / 3628800.0 + f * (1.0 / 39916800.0), q6 = 1.0 / 479001600.0 + f * (1.0 / 6227020800.0);
    const D r0 = q0 + f2 * q1, r1 = q2 + f2 * q3, r2 = q4 + f2 * q5;
    const D p = (r0 + f4 * r1) + f8 * (r2 + f4 * q6);
    // The shifted value's bits are 0x433 << 52 | (2^51 + i): adding 1023 - 2^51 and shifting
    // leaves (i + 1023) << 52, the bits of 2^i.
    Bits bits;
    std::memcpy(&bits, &shifted, sizeof bits);
    bits = (bits + (Bits{} + (std::int64_t)(1023 - (std::int64_t(1) << 51)))) << 52;
    D scale;
    std::memcpy(&scale, &bits, sizeof scale);
    const D gain = t >= -1020.0 ? p * scale : constant(0.0);
    return db > 0.0 ? gain : constant(1.0);
}
} // namespace detail

using simd::DoublePair;

inline double reductionToGain(double db) noexcept
{
    return detail::reductionToGain(db);
}
inline DoublePair reductionToGain(DoublePair db) noexcept
{
    return detail::reductionToGain(db);
}

// out[j] = x[j] * gain[j] within ±ceiling, NaN as silence, rounded to a float; out may be x. Two
// samples at a time and without branches, the last alone the same way. Any thread; no allocation.
inline void applyGainWithin(const float* x, const double* gain, int n, double ceiling, float* out) noexcept
{
    const DoublePair high = DoublePair{} + ceiling, low = -high;
    const int pairs = n & ~1;
    for (int j = 0; j < pairs; j += 2)
    {
        DoublePair g;
        std::memcpy(&g, gain + j, sizeof g);
        DoublePair y = DoublePair{x[j], x[j + 1]} * g;
        y = y > high ? high : y;
        y = y < low ? low : y;
        y = y == y ? y : DoublePair{};
        out[j] = (float)y[0];
        out[j + 1] = (float)y[1];
    }
    for (int j = pairs; j < n; ++j)
    {
        double y = x[j] * gain[j];
        y = y > ceiling ? ceiling : y;
        y = y < -ceiling ? -ceiling : y;
        out[j] = (float)(y == y ? y : 0.0);
    }
}
} // namespace lm

namespace lm
{
// Single-precision tanh and atan without branches or library calls (detail::, for a float or any
// vector of floats): within 1.2e-7 and 1.6e-7 absolute of the exact functions on [-30, 30]
// (std::tanh on floats is within 1.0e-7). The colour kernels compile their own copies; the scalar
// tanh here serves the colour stage's per-block constants. Any thread; no allocation.
namespace fast
{
namespace detail
{
#include "engine/simd/FastCurves.inl"
} // namespace detail

inline float tanh(float x) noexcept
{
    return detail::tanh(x);
}
} // namespace fast
} // namespace lm
