#pragma once

#include "engine/common/Biquad.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>

namespace lm
{
// BS.1770 loudness of the plug-in output: 3 s short-term and gated integrated loudness kept in a
// fixed 800-bin histogram, so memory and read cost never grow with the measurement's length.
class LoudnessMeter
{
public:
    static constexpr int ringSize = 30;
    static constexpr int numBins = 800;

    // Audio setup (prepareToPlay). Designs the K-weighting for the rate and resets.
    void prepare(double sampleRate);

    // Audio thread. Starts a new measurement; keeps the coefficients.
    void reset() noexcept;

    // Message thread. The audio thread resets at the start of its next process() call.
    void requestReset() noexcept { resetRequested.exchange(true); }

    // Audio thread. right is null for a mono feed. Reads, never writes, the samples.
    void process(const float* left, const float* right, int numSamples) noexcept;

    // Message thread. Minus infinity when there is no value.
    float getShortTermLufs() const noexcept { return shortTermLufs.load(); }
    float getIntegratedLufs() const noexcept;

    std::atomic<float> shortTermLufs{-std::numeric_limits<float>::infinity()};
    int blockLength = 4800;
    int blockSampleCount = 0;
    int blocksFilled = 0;
    int ringIndex = 0;
    double blockSum = 0.0;
    std::array<Biquad, 2> preFilter{};
    std::array<Biquad, 2> rlbFilter{};
    std::array<double, ringSize> blockPowers{};
    // Written by the audio thread only; relaxed atomics so the message thread always reads whole cells.
    std::array<std::atomic<std::uint32_t>, numBins> histogramCounts{};
    std::array<std::atomic<double>, numBins> histogramPowers{};
    std::atomic<bool> resetRequested{false};

    // The message thread reads the histogram without a lock; that is only safe if no cell falls
    // back to a lock inside the atomic.
    static_assert(std::atomic<std::uint32_t>::is_always_lock_free && std::atomic<double>::is_always_lock_free,
                  "histogram cells must be lock-free atomics");

private:
    void completeBlock() noexcept;
};

// -0.691 + 10 log10(power), or minus infinity for a power of 0 or less.
double loudnessOfPower(double power) noexcept;
} // namespace lm
