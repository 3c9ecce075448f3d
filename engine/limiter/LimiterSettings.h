#pragma once

namespace lm
{
// The limiter's three per-block values, read from the raw parameters once per block.
struct LimiterSettings
{
    float inputDb = 0.0f;
    float ceilingDb = -1.0f;
    float releaseMs = 100.0f;
};

// Index of the lm_color choice.
enum ColourMode : int
{
    clean = 0,
    warm = 1,
    tape = 2
};
} // namespace lm
