#pragma once

namespace lm
{
// One second-order section, transposed direct form II, in double precision: the engine's one
// biquad (the colour stage's high-pass, the loudness meter's K-weighting, krv-render's demo). For
// speed, callers copy it into a local per channel, step their channels side by side and store it
// back after the block. Any thread; no allocation.
struct Biquad
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double s1 = 0.0, s2 = 0.0;

    double step(double x) noexcept
    {
        const double y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        return y;
    }
};
} // namespace lm
