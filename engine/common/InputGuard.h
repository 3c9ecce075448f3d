#pragma once

namespace lm
{
// Samples beyond this magnitude (+120 dBFS) cannot be audio; they come from a broken upstream
// processor or file, like NaN and infinity.
inline constexpr float brokenSampleLevel = 1.0e6f;

// Audio thread, no allocation. Replaces every NaN, infinity or sample beyond brokenSampleLevel
// with silence, so such data never reaches a filter, oversampler or limiter memory. Any other
// sample is left untouched.
void silenceBrokenSamples(float* const* channels, int numChannels, int numSamples) noexcept;
} // namespace lm
