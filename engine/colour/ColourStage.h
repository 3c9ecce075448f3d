#pragma once

#include "engine/colour/ColourCurves.h"
#include "engine/common/Biquad.h"
#include "engine/common/DelayLine.h"
#include "engine/oversampling/HalfBandOversampler.h"
#include "engine/limiter/LimiterSettings.h"
#include "engine/simd/Isa.h"

#include <array>
#include <cstddef>
#include <vector>

namespace lm
{
// Clean / Warm / Tape character ahead of the limiter. Every mode computes the dry, saturated and
// high-passed signals so a mode change continues time-aligned. Audio thread only.
class ColourStage
{
public:
    // Allocates. Replaces the oversampler and clears the dry delay and the filter memories.
    void prepare(double sampleRate, int maxBlockSize, simd::Isa isa = simd::fromEnvironment());

    // In place; mode is a ColourMode (0, 1, 2). No allocation.
    void process(float* const* channels, int numChannels, int numSamples, int mode, float driveDb) noexcept;

    // Samples from input to output in every mode: the oversampler's round trip.
    int latency() const noexcept { return oversampler.latency(); }
    // The curves' kernel set: "baseline", "avx2" or "avx512".
    const char* kernelName() const noexcept { return saturateName; }

    // The 10 Hz high-pass prepare() designed (its memory cleared): the coefficients, for tests.
    Biquad highPassDesign() const noexcept { return {highPass[0].b0, highPass[0].b1, highPass[0].b2,
                                                     highPass[0].a1, highPass[0].a2}; }

private:
    HalfBandOversampler oversampler;
    DelayLine dryDelay; // the dry signal, aligned with the oversampled one
    std::array<Biquad, 2> highPass;
    std::array<std::vector<float>, 2> work;
    colour::Saturate saturate = nullptr; // the curves of the kernel set chosen in prepare()
    const char* saturateName = "";
};
} // namespace lm
