#pragma once

#include "engine/oversampling/HalfBandKernels.h"
#include "engine/simd/Isa.h"

#include <vector>

namespace lm
{

// 4x oversampling for up to two channels by two cascaded 2x half-band FIR stages: the filters
// JUCE designs for juce::dsp::Oversampling<float>(2, 2, filterHalfBandFIREquiripple, true, true),
// with the same integer latency, run polyphase (only the non-zero taps, the symmetric pairs
// added before the multiply) on both channels at once.
//
// Against JUCE's class: the baseline kernels give the same bits; the AVX2 + FMA and AVX-512F
// kernels, chosen at prepare(), differ by FMA rounding only (a few 1e-8 at full scale) and give
// each other's bits.
//
// Timing, in base-rate samples:
//  - processUp: up[4i + k] (k = 0..3) is the input at time i + k/4 - upDelay() (35.75).
//  - processDown after processUp: an unchanged signal comes back latency() (61) samples late.
//    The filters make 59.5 of these; a first-order allpass (Thiran) makes the last 1.5 exactly as
//    JUCE does, so the whole up-down path is JUCE's sample for sample.
//
// Threads: prepare() allocates and designs the filters (not real-time). processUp, processDown,
// upPeak and reset run on the audio thread: no allocation, no lock, no system call. None of
// them may run concurrently with another on the same object.
class HalfBandOversampler
{
public:
    static constexpr int factor = 4;
    static constexpr int maxChannels = 2;

    HalfBandOversampler();
    ~HalfBandOversampler();

    // Sizes every buffer for blocks of up to maxBlockSize samples, takes the kernels of `isa` and
    // resets.
    void prepare(int maxBlockSize, simd::Isa isa = simd::fromEnvironment());
    // Clears every filter memory.
    void reset();

    // Upsamples n <= maxBlockSize samples of numChannels (1 or 2) channels. Returns the 4n
    // samples of each channel in internal buffers, which stay valid until the next call and may
    // be changed in place before processDown. With one channel, the second channel's memories
    // are left as they are.
    float* const* processUp(const float* const* in, int numChannels, int n);
    // Downsamples the 4n samples per channel left by the last processUp (with the same
    // numChannels and n) into out[c][0..n).
    void processDown(float* const* out, int numChannels, int n);
    // Detection only: peak[i] = max over channels and k = 0..3 of |up[c][4i + k]|, the values
    // processUp would give, without producing the 4x signal. Shares the upsampler's memory with
    // processUp: use one or the other on an object.
    void upPeak(const float* const* in, int numChannels, int n, float* peak);

    int latency() const { return latencySamples; }
    double upDelay() const { return upDelaySamples; }
    // The kernel set's name (simd::name); empty before prepare().
    const char* kernelName() const;

private:
    struct Stage
    {
        std::vector<float> pairs, centre;
        halfband::Taps taps{};
    };
    struct History
    {
        std::vector<float> data;
        float* start[maxChannels] = {}; // the first sample of the current block, per channel
        int length = 0;                 // samples kept before start
        int capacity = 0;               // per channel, history included
        void allocate(int historyLength, int blockLength);
        void clear();
        void advance(int numChannels, int n);
    };

    const halfband::Kernels* kernels = nullptr;
    Stage up1, up2, down2, down1;
    History upIn1, upIn2, downEven2, downOdd2, downEven1, downOdd1;
    std::vector<float> upOut, downOut, peakScratch;
    float* upOutChannels[maxChannels] = {};
    float* downOutChannels[maxChannels] = {};
    int maxBlock = 0;

    // The allpass that rounds the latency up: y[n] = a x[n] + x[n - 1] - a y[n - 1].
    float allpassCoefficient = 0.0f;
    bool allpassActive = false;
    float allpassInput[maxChannels] = {}, allpassOutput[maxChannels] = {};

    int latencySamples = 0;
    double upDelaySamples = 0.0;

    void upsampleFirstStage(const float* const* in, int numChannels, int n);
};
} // namespace lm
