#pragma once

#include "engine/simd/Isa.h"

#include <array>
#include <vector>

namespace lm
{
namespace guard
{
struct Kernel;
struct Stretch;

// The meter-style readings: `phases` (the factor - 1) short filters over the window's taps
// first .. first + count - 1, all of them received samples.
constexpr int maxMeterCount = 32;
struct MeterTaps
{
    int phases = 0, first = 0, count = 0;
    float weights[3][maxMeterCount] = {}; // [p][i]: tap first + i in phase p + 1
};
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
// Audio thread only: prepare() from prepareToPlay, process() from processBlock. No allocation in
// process.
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

    // Allocates. Chooses the meter-style upsampling for the rate and the kernels of `isa`; clears
    // every memory.
    void prepare(double sampleRate, simd::Isa isa = simd::fromEnvironment());
    // No allocation. Clears every memory.
    void reset() noexcept;

    // What follows each incoming sample y[c][j], before its gain: samples[c][j + k], k = 1 .. count
    // (count <= aheadTaps), predicted to leave as that value * gain[j] clamped to the ceiling, and
    // silence beyond count. The interpolation reads whole vectors: samples[c] must be readable up
    // to index n + count + readableMargin (what lies beyond n + count changes nothing).
    struct Prediction
    {
        const float* const* samples;
        int count;
        const double* gain;
    };

    // n samples (any n) of every channel (1 or 2), in place: replaces y[c][j] with the guarded
    // sample that entered `latency` samples earlier, clamped to ±ceilingGain, and stores the
    // reduction applied to it in reductionDb[j] (dB, >= 0).
    void process(float* const* y, int numChannels, int n, const Prediction& ahead, double ceilingGain,
                 double* reductionDb) noexcept;

    static constexpr int readableMargin = 16;

    // A requirement beyond any finite float's excess: an infinite estimate stays finite in the
    // moving sums.
    static constexpr double maxRequiredDb = 600.0;

    // The interpolation variant prepare() chose: "baseline", "avx2" or "avx512".
    const char* kernelName() const noexcept { return peaksName; }

    // The meter-style upsampler's taps, in its own order (tap j belongs to phase j mod factor).
    static std::array<double, meterTaps> meterPrototype(int factor);

private:
    // Blocks are taken in stretches of this many samples: the buffers below hold one.
    static constexpr int stretchLength = 128;
    static constexpr int receivedTaps = pastTaps + nearTaps; // the newest is sample j itself
    static constexpr int windowLength = holdLength + rampLength - 1;
    static constexpr int margin = readableMargin; // whole vectors read past a stretch's end

    void processStretch(float* const* y, int numChannels, int n, const Prediction& ahead, double ceilingGain,
                        double* reductionDb) noexcept;

    // Per channel: the receivedTaps - 1 samples before the stretch, then the stretch.
    std::array<std::vector<float>, 2> received;
    std::vector<float> aheadGains, peaks;
    // Each sample's requirement in dB, after the windowLength - 1 before the stretch; the largest of
    // the last windowLength of them, after the rampLength - 1 before the stretch.
    std::vector<double> required, held;
    // Maxima and sums over 2, 4 and 8 samples, from windowLength before the stretch.
    std::array<std::vector<double>, 3> spans;
    std::vector<double> gains;
    guard::MeterTaps meter;
    // The interpolation for this CPU, chosen in prepare(): a lm::guard::Peaks.
    void (*peaksOf)(const guard::Kernel&, const guard::MeterTaps&, const guard::Stretch&, float*, float*) = nullptr;
    const char* peaksName = "";
    std::array<float, 2> lastGridValue{};
};
} // namespace lm
