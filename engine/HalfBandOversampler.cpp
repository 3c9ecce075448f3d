/*
 * Takes audio up to four times its rate and back through two half-band stages each way, matching
 * JUCE's oversampler in coefficients and latency. prepare designs the filters, sizes the buffers
 * and picks the kernels, so it must run before any processing. A block then goes through
 * processUp, is altered in place by the caller, and returns through processDown. Each stage keeps
 * the tail of its input in a History, so consecutive blocks join without a seam. upPeak is the
 * other way through the rising stages and yields peaks instead of the signal.
 */
#include "engine/HalfBandOversampler.h"

#include "engine/CpuDispatch.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define KRV_HB_SSE2 1
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#define KRV_HB_NEON 1
#endif

namespace lm
{
namespace halfband
{
namespace
{
#if KRV_HB_SSE2
// The vector operations the shared kernels are written against: T holds W samples. The
// alternatives below offer the same set, so a change here must be made in each.
struct Sse2
{
    using T = __m128;
    static constexpr int W = 4;
    static T load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, T v) { _mm_storeu_ps(p, v); }
    static T add(T a, T b) { return _mm_add_ps(a, b); }
    static T mul(T a, T b) { return _mm_mul_ps(a, b); }
    static T madd(T g, T s, T acc) { return _mm_add_ps(acc, _mm_mul_ps(g, s)); }
    // -0.0f has just the sign bit set, so and-not clears the sign and leaves the magnitude.
    static T abs(T v) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), v); }
    static T max(T a, T b) { return _mm_max_ps(a, b); }
    // Writes e0 o0 e1 o1 and then e2 o2 e3 o3, so p must have room for eight floats.
    static void storeInterleaved(float* p, T e, T o)
    {
        _mm_storeu_ps(p, _mm_unpacklo_ps(e, o));
        _mm_storeu_ps(p + 4, _mm_unpackhi_ps(e, o));
    }
    // The inverse of storeInterleaved: samples 0..7 in a and b become 0 2 4 6 in e and 1 3 5 7 in
    // o.
    static void split(T a, T b, T& e, T& o)
    {
        e = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        o = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    }
};
using Baseline = Sse2;
constexpr const char* baselineName = "baseline";
#elif KRV_HB_NEON
struct Neon
{
    using T = float32x4_t;
    static constexpr int W = 4;
    static T load(const float* p) { return vld1q_f32(p); }
    static void store(float* p, T v) { vst1q_f32(p, v); }
    static T add(T a, T b) { return vaddq_f32(a, b); }
    static T mul(T a, T b) { return vmulq_f32(a, b); }
    // Not fused, so the sums round as JUCE's do.
    static T madd(T g, T s, T acc) { return vaddq_f32(acc, vmulq_f32(g, s)); }
    static T abs(T v) { return vabsq_f32(v); }
    static T max(T a, T b) { return vmaxq_f32(a, b); }
    static void storeInterleaved(float* p, T e, T o)
    {
        const float32x4x2_t pair = {{e, o}};
        vst2q_f32(p, pair);
    }
    static void split(T a, T b, T& e, T& o)
    {
        e = vuzp1q_f32(a, b);
        o = vuzp2q_f32(a, b);
    }
};
using Baseline = Neon;
constexpr const char* baselineName = "neon";
#else
struct Scalar
{
    using T = float;
    static constexpr int W = 1;
    static T load(const float* p) { return *p; }
    static void store(float* p, T v) { *p = v; }
    static T add(T a, T b) { return a + b; }
    static T mul(T a, T b) { return a * b; }
    static T madd(T g, T s, T acc)
    {
        // A statement of its own, so a compiler that fuses only within one expression rounds the
        // product before adding.
        const T product = g * s;
        return acc + product;
    }
    static T abs(T v) { return std::fabs(v); }
    static T max(T a, T b) { return a > b ? a : b; }
    static void storeInterleaved(float* p, T e, T o)
    {
        p[0] = e;
        p[1] = o;
    }
    static void split(T a, T b, T& e, T& o)
    {
        // With one lane, a and b are already an even and an odd sample.
        e = a;
        o = b;
    }
};
using Baseline = Scalar;
constexpr const char* baselineName = "scalar";
#endif

#include "engine/HalfBandKernels.inl"

constexpr Kernels baseline = kernelsFor<Baseline>(baselineName);

} // namespace

const Kernels& baselineKernels()
{
    return baseline;
}
} // namespace halfband

namespace
{
// JUCE's design for stage `index` of Oversampling(.., filterHalfBandFIREquiripple, maximum
// quality): the same float arguments, so the same coefficients.
juce::dsp::FIR::Coefficients<float>::Ptr designStage(int index, bool up)
{
    // Going up, the stages get 0.05 at -90 dB and 0.10 at -80 dB; going down, 0.06 at -75 dB and
    // 0.12 at -65 dB. The first stage is the steeper one because its band edge lies nearest the
    // audio.
    const float transition = (up ? 0.10f : 0.12f) * (index == 0 ? 0.5f : 1.0f);
    const float stopbandDb = (up ? -90.0f : -75.0f) + 10.0f * (float)index;
    return juce::dsp::FilterDesign<float>::designFIRLowpassHalfBandEquirippleMethod(transition, stopbandDb);
}
} // namespace

HalfBandOversampler::HalfBandOversampler() = default;
HalfBandOversampler::~HalfBandOversampler() = default;

// Each channel's stretch holds historyLength past samples, then the block, then padding. start
// points at the block, so start[c][-1] is the last sample of the block before. The pointers aim
// into data and must be set again whenever it is resized.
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
    // Keeps the newest `length` samples for the next block. With length 10 and n = 4, six old
    // samples survive in front of the four new ones; source and target then overlap, hence
    // memmove.
    for (int c = 0; c < numChannels; ++c)
        std::memmove(start[c] - length, start[c] + n - length, sizeof(float) * (size_t)length);
}

void HalfBandOversampler::prepare(int maxBlockSize)
{
    maxBlock = std::max(maxBlockSize, 1);

    // Only every other tap of a half-band filter is non-zero, apart from the centre; JUCE's
    // filters have 4k + 3 taps, so the centre sits at an odd index and the pairs at even ones.
    // On the way up JUCE doubles the zero-stuffed input; the doubling goes into the weights,
    // which changes no bit (a power of two).
    int orders[2][2] = {};
    auto build = [&](Stage& stage, int index, bool up)
    {
        const auto design = designStage(index, up);
        const float* h = design->getRawCoefficients();
        const int order = (int)design->getFilterOrder();
        // An order of 4k + 2 makes span odd. Order 10, for example, gives span 5 and three pair
        // weights h[0], h[2] and h[4], whose mirror taps are h[10], h[8] and h[6], around the
        // centre h[5].
        jassert(order % 4 == 2);
        orders[index][up ? 0 : 1] = order;
        const int span = order / 2;
        const int count = (span + 1) / 2;
        const float gain = up ? 2.0f : 1.0f;
        // Each weight is repeated tapLanes times, so a whole vector of it can be loaded directly.
        // taps keeps raw pointers to both arrays, so they must be filled before it is set and not
        // resized afterwards.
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

    // The filters are built first because their spans set the history lengths. Block sizes follow
    // the rate: n into the first rising stage and 2n into the second. On the way down the 4n
    // samples split into 2n even and 2n odd, then the 2n into n of each.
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
    // Half of an order is that filter's delay at its own rate; dividing by 2 for the first stage
    // and by 4 for the second turns it into samples at the base rate.
    for (int index = 0; index < 2; ++index)
        filterLatency += (float)(orders[index][0] + orders[index][1]) * 0.5f / (float)(2 << index);
    // Say the orders add up to 28 and 12: the delay is 7 + 1.5 = 8.5, the fraction 0.5 is raised
    // to 1.5, the coefficient becomes -0.2 and the reported latency 10.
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
    // The rising half alone, at the base rate and without the allpass, which runs only on the way
    // down.
    upDelaySamples = orders[0][0] / 2 / 2.0 + orders[1][0] / 2 / 4.0;

    // Later choices replace earlier ones, so the widest permitted variant wins. The permission
    // checks read the environment, so the choice is made here and not per block.
    kernels = &halfband::baselineKernels();
    if (const auto* avx2 = halfband::avx2Kernels(); avx2 != nullptr && avx2KernelsAllowed())
        kernels = avx2;
    if (const auto* avx512 = halfband::avx512Kernels(); avx512 != nullptr && avx512KernelsAllowed())
        kernels = avx512;

    // The allocations above have zeroed the histories, but the allpass state still has to be
    // cleared.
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
    jassert(numChannels >= 1 && numChannels <= maxChannels && n <= maxBlock);
    for (int c = 0; c < numChannels; ++c)
        std::memcpy(upIn1.start[c], in[c], sizeof(float) * (size_t)n);
    // The output lands directly in the second stage's input. upIn1 may advance only after the
    // kernel has read it; upIn2 is left for the caller to advance once the second stage has run.
    kernels->up(upIn1.start, numChannels, n, up1.taps, upIn2.start);
    upIn1.advance(numChannels, n);
}

float* const* HalfBandOversampler::processUp(const float* const* in, int numChannels, int n)
{
    upsampleFirstStage(in, numChannels, n);
    kernels->up(upIn2.start, numChannels, 2 * n, up2.taps, upOutChannels);
    upIn2.advance(numChannels, 2 * n);
    // These are the object's own buffers, 4n samples per channel, overwritten by the next call.
    // processDown reads them, so changes made through these pointers are what comes back down.
    return upOutChannels;
}

void HalfBandOversampler::upPeak(const float* const* in, int numChannels, int n, float* peak)
{
    upsampleFirstStage(in, numChannels, n);
    // The kernel writes to padded scratch, so the caller's array needs room for just n values.
    // This shares both rising histories with processUp, so running the two on the same block would
    // feed it in twice.
    kernels->upPeak(upIn2.start, numChannels, 2 * n, up2.taps, peakScratch.data());
    upIn2.advance(numChannels, 2 * n);
    std::memcpy(peak, peakScratch.data(), sizeof(float) * (size_t)n);
}

void HalfBandOversampler::processDown(float* const* out, int numChannels, int n)
{
    jassert(numChannels >= 1 && numChannels <= maxChannels && n <= maxBlock);
    // The 4n samples are split by even and odd index. downSplit then filters them to 2n and sorts
    // its own output the same way, ready for the last stage to reduce to n.
    kernels->split(upOutChannels, numChannels, 2 * n, downEven2.start, downOdd2.start);
    kernels->downSplit(downEven2.start, downOdd2.start, numChannels, 2 * n, down2.taps, downEven1.start,
                       downOdd1.start);
    kernels->down(downEven1.start, downOdd1.start, numChannels, n, down1.taps, downOutChannels);
    for (auto* history : {&downEven2, &downOdd2})
        history->advance(numChannels, 2 * n);
    for (auto* history : {&downEven1, &downOdd1})
        history->advance(numChannels, n);

    // A fraction of 0 means the filters' delay is already a whole number of samples.
    if (!allpassActive)
    {
        for (int c = 0; c < numChannels; ++c)
            std::memcpy(out[c], downOutChannels[c], sizeof(float) * (size_t)n);
        return;
    }
    // juce::dsp::DelayLine's Thiran step, operation for operation; each step waits for the last,
    // so the two channels run side by side.
    const float a = allpassCoefficient;
    // The state lives in locals during the loop and is stored back after it, so the next block
    // continues where this one stopped.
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
                // y[i] = x[i - 1] + a * (x[i] - y[i - 1]), so previousIn must still hold the
                // earlier input here and is replaced on the next line.
                previousOut[c] = previousIn[c] + a * (x - previousOut[c]);
                previousIn[c] = x;
                out[c][i] = previousOut[c];
            }
    };
    // Passing the count as a type makes it a compile-time constant, so the inner loop can be
    // unrolled.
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
