#pragma once

#include "engine/limiter/GainCurve.h"
#include "engine/limiter/InputGain.h"
#include "engine/limiter/LimiterSettings.h"
#include "engine/limiter/TruePeakGuard.h"
#include "engine/oversampling/HalfBandOversampler.h"
#include "engine/simd/Isa.h"

#include <array>
#include <vector>

namespace lm
{
// The look-ahead brick-wall limiter with 4x true-peak detection. One sample's path through
// process():
//   1. input gain: the per-sample factor (InputGain), never applied to the audio on its own;
//   2. detection: the loudest of the four oversampled values, over the channels (`detector`);
//   3. gain curve: excess over the ceiling in dB, held, released and ramped (GainCurve);
//   4. look-ahead history: the input waits lookahead + 36 samples in `history`, then leaves at
//      input gain × the curve's gain, clamped to the ceiling;
//   5. guard: the true-peak guard estimates what is left between the samples, reading ahead in
//      the same history, and delays the last 25 samples (TruePeakGuard).
// The detection lags the input by 35.75 samples, so the whole stage delays by lookahead + the
// oversampler's latency: latency().
// Audio thread only: prepare() from prepareToPlay, process() from processBlock; never overlapping.
class TruePeakLimiter
{
public:
    // Allocates. Resets every memory; the audio that follows starts from silence in the delay.
    void prepare(double sampleRate, int maxBlockSize, simd::Isa isa = simd::fromEnvironment());

    // In place; 1 <= numChannels <= 2, 1 <= numSamples <= the prepared maxBlockSize. No allocation.
    // One prepared limiter serves either mono or stereo blocks: the processor's layout is fixed
    // between prepares.
    void process(float* const* channels, int numChannels, int numSamples, const LimiterSettings& settings) noexcept;

    // Samples from input to output: the look-ahead plus the detection's oversampler.
    int latency() const noexcept { return lookaheadSamples + detector.latency(); }
    // 2 ms, at least one sample.
    int lookahead() const noexcept { return lookaheadSamples; }
    // The deepest reduction of the last block, limiter and guard together (dB, <= 0).
    float blockGainReductionDb() const noexcept { return blockReductionDb; }
    // The guard's kernel set: "baseline", "avx2" or "avx512".
    const char* kernelName() const noexcept { return guard.kernelName(); }

    // The last block's inner values, per sample, for tests and measurements: the detected peak
    // (before the input gain) and the guard's reduction in dB.
    struct BlockTrace
    {
        const float* detection;
        const double* guardReductionDb;
        int numSamples;
    };
    BlockTrace lastBlock() const noexcept;

private:
    double sampleRate = 48000.0;
    int lookaheadSamples = 96;
    int delay = 0; // what the history holds before the block: the delay ahead of the guard
    int lastBlockSize = 0;
    float blockReductionDb = 0.0f;

    InputGain inputGain;
    HalfBandOversampler detector; // its upsampler only, fused with the maximum
    GainCurve curve;
    TruePeakGuard guard;

    // Per channel: the `delay` samples before the block, then the block. history[c][j] is the
    // sample that leaves the delay at the block's sample j; history[c][j + k] follows it by k,
    // which is what the guard's interpolator reads ahead.
    std::array<std::vector<float>, 2> history;
    // Per sample of the block: the detection, the input gain then the whole gain, the curve's
    // and the guard's reductions.
    std::vector<float> detection;
    std::vector<double> gain, curveDb, guardDb;
};
} // namespace lm
