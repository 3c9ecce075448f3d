#include "engine/oversampling/HalfBandOversampler.h"

#include "engine/oversampling/HalfBandDesigns.h"
#include "engine/simd/Kernels.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace lm
{
HalfBandOversampler::HalfBandOversampler() = default;
HalfBandOversampler::~HalfBandOversampler() = default;

void HalfBandOversampler::History::allocate(int historyLength, int blockLength)
{
    length = historyLength;
    capacity = historyLength + blockLength + halfband::padding;
    data.assign((size_t)(capacity * maxChannels), 0.0f);
    for (int c = 0; c < maxChannels; ++c)
        start[c] = data.data() + c * capacity + length;
}

void HalfBandOversampler::History::clear()
{
    std::fill(data.begin(), data.end(), 0.0f);
}

void HalfBandOversampler::History::advance(int numChannels, int n)
{
    for (int c = 0; c < numChannels; ++c)
        std::memmove(start[c] - length, start[c] + n - length, sizeof(float) * (size_t)length);
}

void HalfBandOversampler::prepare(int maxBlockSize, simd::Isa isa)
{
    maxBlock = std::max(maxBlockSize, 1);

    // Only every other tap of a half-band filter is non-zero, apart from the centre; JUCE's
    // filters have 4k + 3 taps, so the centre sits at an odd index and the pairs at even ones.
    // On the way up JUCE doubles the zero-stuffed input; the doubling goes into the weights,
    // which changes no bit (a power of two).
    int orders[2][2] = {};
    auto build = [&](Stage& stage, int index, bool up)
    {
        const auto design = halfband::design(index, up);
        const float* h = design.taps;
        const int order = design.order;
        assert(order % 4 == 2);
        orders[index][up ? 0 : 1] = order;
        const int span = order / 2;
        const int count = (span + 1) / 2;
        const float gain = up ? 2.0f : 1.0f;
        stage.pairs.assign((size_t)(count * halfband::tapLanes), 0.0f);
        for (int m = 0; m < count; ++m)
            std::fill_n(stage.pairs.begin() + m * halfband::tapLanes, halfband::tapLanes, gain * h[2 * m]);
        stage.centre.assign((size_t)halfband::tapLanes, gain * h[span]);
        // Up: the odd output is the input `span / 2` samples back; down: the odd input arrives
        // half a sample after the even one of the same index, so it lags by one more.
        stage.taps = {stage.pairs.data(), count, span, stage.centre.data(),
                      up ? (span - 1) / 2 : (span + 1) / 2};
    };
    build(up1, 0, true);
    build(down1, 0, false);
    build(up2, 1, true);
    build(down2, 1, false);

    upIn1.allocate(up1.taps.span, maxBlock);
    upIn2.allocate(up2.taps.span, 2 * maxBlock);
    downEven2.allocate(down2.taps.span, 2 * maxBlock);
    downOdd2.allocate(down2.taps.span, 2 * maxBlock);
    downEven1.allocate(down1.taps.span, maxBlock);
    downOdd1.allocate(down1.taps.span, maxBlock);
    const int upOutLength = 4 * maxBlock + halfband::padding;
    const int downOutLength = maxBlock + halfband::padding;
    upOut.assign((size_t)(upOutLength * maxChannels), 0.0f);
    downOut.assign((size_t)(downOutLength * maxChannels), 0.0f);
    for (int c = 0; c < maxChannels; ++c)
    {
        upOutChannels[c] = upOut.data() + c * upOutLength;
        downOutChannels[c] = downOut.data() + c * downOutLength;
    }
    peakScratch.assign((size_t)downOutLength, 0.0f);

    // JUCE's latency bookkeeping, in float as JUCE does it: each stage's group delay at its own
    // rate, then a Thiran allpass of 0.618..1.618 samples up to the next whole sample.
    float filterLatency = 0.0f;
    for (int index = 0; index < 2; ++index)
        filterLatency += (float)(orders[index][0] + orders[index][1]) * 0.5f / (float)(2 << index);
    float fraction = 1.0f - (filterLatency - std::floor(filterLatency));
    if (fraction == 1.0f)
        fraction = 0.0f;
    else if (fraction < 0.618f)
        fraction += 1.0f;
    // What juce::dsp::DelayLine<float, Thiran>::setDelay makes of it: for the fractions above,
    // no whole-sample part, the allpass alone. A fraction of 0 leaves the allpass out.
    allpassCoefficient = (1.0f - fraction) / (1.0f + fraction);
    allpassActive = fraction > 0.0f;
    latencySamples = (int)std::lround(filterLatency + fraction);
    upDelaySamples = orders[0][0] / 2 / 2.0 + orders[1][0] / 2 / 4.0;

    kernels = &simd::kernels(isa).halfBand;

    reset();
}

void HalfBandOversampler::reset()
{
    for (auto* history : {&upIn1, &upIn2, &downEven2, &downOdd2, &downEven1, &downOdd1})
        history->clear();
    for (int c = 0; c < maxChannels; ++c)
        allpassInput[c] = allpassOutput[c] = 0.0f;
}

const char* HalfBandOversampler::kernelName() const
{
    return kernels != nullptr ? kernels->name : "";
}

void HalfBandOversampler::upsampleFirstStage(const float* const* in, int numChannels, int n)
{
    assert(numChannels >= 1 && numChannels <= maxChannels && n <= maxBlock);
    for (int c = 0; c < numChannels; ++c)
        std::memcpy(upIn1.start[c], in[c], sizeof(float) * (size_t)n);
    kernels->up(upIn1.start, numChannels, n, up1.taps, upIn2.start);
    upIn1.advance(numChannels, n);
}

float* const* HalfBandOversampler::processUp(const float* const* in, int numChannels, int n)
{
    upsampleFirstStage(in, numChannels, n);
    kernels->up(upIn2.start, numChannels, 2 * n, up2.taps, upOutChannels);
    upIn2.advance(numChannels, 2 * n);
    return upOutChannels;
}

void HalfBandOversampler::upPeak(const float* const* in, int numChannels, int n, float* peak)
{
    upsampleFirstStage(in, numChannels, n);
    kernels->upPeak(upIn2.start, numChannels, 2 * n, up2.taps, peakScratch.data());
    upIn2.advance(numChannels, 2 * n);
    std::memcpy(peak, peakScratch.data(), sizeof(float) * (size_t)n);
}

void HalfBandOversampler::processDown(float* const* out, int numChannels, int n)
{
    assert(numChannels >= 1 && numChannels <= maxChannels && n <= maxBlock);
    kernels->split(upOutChannels, numChannels, 2 * n, downEven2.start, downOdd2.start);
    kernels->downSplit(downEven2.start, downOdd2.start, numChannels, 2 * n, down2.taps, downEven1.start,
                       downOdd1.start);
    kernels->down(downEven1.start, downOdd1.start, numChannels, n, down1.taps, downOutChannels);
    for (auto* history : {&downEven2, &downOdd2})
        history->advance(numChannels, 2 * n);
    for (auto* history : {&downEven1, &downOdd1})
        history->advance(numChannels, n);

    if (!allpassActive)
    {
        for (int c = 0; c < numChannels; ++c)
            std::memcpy(out[c], downOutChannels[c], sizeof(float) * (size_t)n);
        return;
    }
    // juce::dsp::DelayLine's Thiran step, operation for operation; each step waits for the last,
    // so the two channels run side by side.
    const float a = allpassCoefficient;
    float previousIn[maxChannels], previousOut[maxChannels];
    for (int c = 0; c < numChannels; ++c)
    {
        previousIn[c] = allpassInput[c];
        previousOut[c] = allpassOutput[c];
    }
    auto run = [&](auto channels)
    {
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < decltype(channels)::value; ++c)
            {
                const float x = downOutChannels[c][i];
                previousOut[c] = previousIn[c] + a * (x - previousOut[c]);
                previousIn[c] = x;
                out[c][i] = previousOut[c];
            }
    };
    if (numChannels == 2)
        run(std::integral_constant<int, 2>{});
    else
        run(std::integral_constant<int, 1>{});
    for (int c = 0; c < numChannels; ++c)
    {
        allpassInput[c] = previousIn[c];
        allpassOutput[c] = previousOut[c];
    }
}
} // namespace lm
