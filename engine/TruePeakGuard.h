#pragma once

#include "engine/DelayLine.h"

#include <array>
#include <cstdint>
#include <vector>

namespace lm
{
namespace guard
{
struct Kernel;
struct Window;
} // namespace guard

// The last stage of the limiter: it looks at the signal as it will leave the plug-in, estimates
// its inter-sample peaks on an 8x grid (refined to the top of each peak) with a 128-tap
// band-limited interpolator, and removes any excess over the ceiling with a short lookahead gain
// that ramps in linearly in dB. A signal whose estimated true peak stays at or below the ceiling
// passes bit for bit, delayed by `latency` samples. The sample clamp comes last.
//
// Meters in use read true peak through a short 4x (2x from 96 kHz, none from 192 kHz) upsampler,
// a 49-tap Hann-windowed sinc, whose images make content near half the sample rate read high. The
// guard also holds that reading to the ceiling, so the output passes such a meter as well.
//
// The interpolator reaches further ahead than the guard's own delay: the samples it has not yet
// received come from the caller as a prediction (the limiter's delayed input times its current
// gain), so the estimate also holds for content close to half the sample rate. Shorter
// interpolators miss peaks of full-band material (64 taps: +0.46 dB on clipped noise).
//
// Audio thread only: prepare() from prepareToPlay, push() from processBlock. No allocation in push.
class TruePeakGuard
{
public:
    static constexpr int phases = 8;     // grid points per sample period
    static constexpr int pastTaps = 64;  // the interval's first sample and the 63 before it
    static constexpr int nearTaps = 12;  // received samples after that: the detection delay
    static constexpr int aheadTaps = 52; // predicted samples after those
    static constexpr int taps = pastTaps + nearTaps + aheadTaps;
    static constexpr int rampLength = 13; // the gain reaches its target in this many steps
    static constexpr int holdLength = 4;  // samples around each peak held at the full reduction
    static constexpr int latency = nearTaps + rampLength;

    static constexpr int meterTaps = 49;

    // Allocates. Chooses the meter-style upsampling for the rate; clears every memory.
    void prepare(double sampleRate);
    // No allocation. Clears every memory.
    void reset() noexcept;

    // One sample of every channel (1 or 2). y[c] is the incoming sample; aheadBackwards[c] points
    // at the aheadCount (<= aheadTaps) samples that will follow it, before their gain, newest
    // first: [0] follows y by aheadCount samples, [aheadCount - 1] comes right after y. They are
    // predicted as x * aheadGain clamped to the ceiling, and as silence beyond aheadCount.
    // Replaces y[c] with the guarded sample that entered `latency` pushes earlier, clamped to
    // ±ceilingGain. Returns the reduction applied to it, in dB (>= 0).
    double push(float* y, const float* const* aheadBackwards, int aheadCount, double aheadGain,
                int numChannels, double ceilingGain) noexcept;

    // The meter-style upsampler's taps, in its own order (tap j belongs to phase j mod factor).
    static std::array<double, meterTaps> meterPrototype(int factor);

private:
    static constexpr int historyLength = pastTaps + nearTaps;
    static constexpr int windowLength = holdLength + rampLength - 1;

    // Per channel: received samples, written twice so the last historyLength are contiguous,
    // once oldest first and once newest first.
    std::array<std::vector<float>, 2> history, historyBackwards;
    int meterFactor = 4;
    // Meter phase k (1 .. meterFactor - 1), the point k / meterFactor after the interval's first
    // sample: the weights of window taps meterBase .. meterBase + 31 (zero outside its support; from
    // tap 72 on stored backwards). Phase 0 is the sample itself.
    static constexpr int meterBase = 48;
    alignas(32) std::array<std::array<float, 32>, 3> meterWeights{};
    // The inner loop for this CPU, chosen in prepare(): a lm::guard::WindowPeak.
    float (*windowPeak)(const guard::Kernel&, const guard::Window*, int, float*, const float*) = nullptr;
    // Where fewer than aheadTaps predicted samples exist: silence, then those that do (backwards).
    std::array<std::array<float, aheadTaps>, 2> paddedAhead{};
    int historyIndex = 0, backwardsIndex = 0;
    std::array<float, 2> lastGridValue{};
    DelayLine audioDelay;
    // Sliding maximum of the requirement (a monotonic queue; one spare slot so it never overflows).
    std::array<double, windowLength + 1> windowValues{};
    std::array<std::int64_t, windowLength + 1> windowTimes{};
    int windowHead = 0, windowTail = 0;
    std::array<double, rampLength> averageRing{};
    int averageIndex = 0;
    double averageSum = 0.0;
    int nonZeroInAverage = 0; // lets the sum return to exactly 0, so idle audio passes untouched
    std::int64_t sampleCounter = 0;
};
} // namespace lm
