#pragma once

#include "engine/common/DelayLine.h"
#include "engine/oversampling/HalfBandOversampler.h"
#include "engine/limiter/LimiterSettings.h"
#include "engine/limiter/TruePeakGuard.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace lm
{
// Lookahead brick-wall limiter with 4x true-peak detection, followed by the true-peak guard.
// The audio reaches the guard lookahead + 36 samples after it came in, when the ramp that its
// detection caused is complete (the detection lags the input by 35.75 samples); the guard's own
// delay makes up the rest, so the whole stage delays by lookahead + the oversampler's latency.
// Audio thread only: prepare() from prepareToPlay, process() from processBlock; never overlapping.
class TruePeakLimiter
{
  public:
    // Allocates. Resets every memory; the audio that follows starts from silence in the delay.
    void prepare(double sampleRate, int maxBlockSize, simd::Isa isa = simd::fromEnvironment());

    // In place; 1 <= numChannels <= 2, 1 <= numSamples <= the prepared maxBlockSize. No allocation.
    void process(float* const* channels, int numChannels, int numSamples, const LimiterSettings& settings);

    float blockGainReductionDb = 0.0f;
    double sampleRate = 48000.0;
    HalfBandOversampler oversampler; // detection only: its upsampler, fused with the maximum
    int oversamplerLatency = 0;
    DelayLine audioDelay;
    int lookahead = 96;
    std::vector<double> averageRing;
    std::vector<double> windowValues;
    std::vector<std::int64_t> windowTimes;
    double averageSum = 0.0;
    double heldOverDb = 0.0;
    double smoothedInputGain = -1.0;
    int averageIndex = 0;
    int windowHead = 0;
    int windowTail = 0;
    std::int64_t sampleCounter = 0;
    std::vector<float> detectBuffer;
    TruePeakGuard guard;
    // The guard's reduction for each sample of the last block, in dB (>= 0).
    std::vector<double> guardReductionDb;

  private:
    // The input once more: the delay's contents, then the block. inputLine[c][j + k] is the sample
    // that follows the block's delayed sample j by k: what the guard's interpolator reads ahead.
    std::array<std::vector<float>, 2> inputLine;
    // Each sample's limiter gain and reduction in the current block, for the guard's pass.
    std::vector<double> blockGain, blockReductionDb;
};
} // namespace lm
