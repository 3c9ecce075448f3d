#pragma once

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
    const double i = std::nearbyint(t);
    const double f = (t - i) * 0.69314718055994530942; // in natural-log units, |f| <= 0.347
    // Taylor series of e^f to f^13: the first term left out is below 1e-16.
    double p = 1.0 / 6227020800.0;
    p = p * f + 1.0 / 479001600.0;
    p = p * f + 1.0 / 39916800.0;
    p = p * f + 1.0 / 3628800.0;
    p = p * f + 1.0 / 362880.0;
    p = p * f + 1.0 / 40320.0;
    p = p * f + 1.0 / 5040.0;
    p = p * f + 1.0 / 720.0;
    p = p * f + 1.0 / 120.0;
    p = p * f + 1.0 / 24.0;
    p = p * f + 1.0 / 6.0;
    p = p * f + 0.5;
    p = p * f + 1.0;
    p = p * f + 1.0;
    const auto exponentBits = (std::uint64_t)((std::int64_t)i + 1023) << 52;
    double scale;
    std::memcpy(&scale, &exponentBits, sizeof scale);
    return p * scale;
}
} // namespace lm
