#pragma once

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
    void process(float* const* channels, int numChannels, int numSamples, int mode, float driveDb);

    // Samples from input to output in every mode: the oversampler's round trip.
    int latency() const noexcept { return oversampler.latency(); }
    // The curves' kernel set: "baseline", "avx2" or "avx512".
    const char* kernelName() const noexcept { return saturateName; }

    HalfBandOversampler oversampler;
    DelayLine dryDelay;
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    std::array<double, 2> s1{}, s2{};
    std::array<std::vector<float>, 2> work;
    float* wetChannels[2] = {};
    // The curves for this CPU, chosen in prepare(): a lm::colour::Saturate.
    void (*saturate)(float*, std::size_t, int, float, float, float) = nullptr;
    const char* saturateName = "";
};
} // namespace lm
