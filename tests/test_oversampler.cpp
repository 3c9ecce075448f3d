// lm::HalfBandOversampler against juce::dsp::Oversampling<float> (2x2 stages, half-band
// equiripple FIR, maximum quality, integer latency), the class it replaces: upsampling, the
// round trip through a 4x nonlinearity, and the fused detection maximum, for both kernel sets,
// mono and stereo, whole, single-sample and uneven blocks. Plus the timing claims on their own
// terms and the real-time rule (no allocation after prepare).
//
// This executable replaces the global operator new to count allocations.
#include "engine/oversampling/HalfBandDesigns.h"
#include "engine/oversampling/HalfBandOversampler.h"
#include "support/EngineSignals.h"
#include "support/JuceOversampler.h"
#include "support/KernelSets.h"

#include <juce_dsp/juce_dsp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <iterator>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace
{
thread_local bool counting = false;
thread_local long allocations = 0;
} // namespace

void* operator new(std::size_t n)
{
    if (counting)
        ++allocations;
    if (void* p = std::malloc(n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n)
{
    return operator new(n);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace
{
using Channels = std::vector<std::vector<float>>;
using JuceOversampling = juce::dsp::Oversampling<float>;

constexpr int signalLength = 3000;

// Programme-like material with content up to the top of the band and a few full-scale steps,
// where the filters ring the most.
Channels material(double rate, int numChannels)
{
    std::mt19937 rng((unsigned)rate + (unsigned)numChannels);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    Channels x((size_t)numChannels, std::vector<float>(signalLength));
    const double twoPi = 6.283185307179586;
    for (int c = 0; c < numChannels; ++c)
        for (int i = 0; i < signalLength; ++i)
        {
            const double t = i / rate;
            double v = 0.4 * std::sin(twoPi * (997.0 + 50.0 * c) * t) + 0.25 * std::sin(twoPi * 15000.0 * t)
                       + 0.2 * std::sin(twoPi * 0.45 * rate * t);
            if (i % 700 >= 650)
                v = c == 0 ? 1.0 : -1.0;
            x[(size_t)c][(size_t)i] = (float)v + noise(rng);
        }
    return x;
}

// What the colour stage does at 4x, so the way down sees content beyond the base band.
float shape(float v)
{
    return 0.8f * std::tanh(1.5f * v);
}

struct Result
{
    Channels up, down; // the 4x signal before shaping; the round trip through shape()
    std::vector<float> peak;
};

Result juceReference(const Channels& x)
{
    const int numChannels = (int)x.size();
    JuceOversampling os((size_t)numChannels, 2, JuceOversampling::filterHalfBandFIREquiripple, true, true);
    os.initProcessing((size_t)signalLength);
    juce::AudioBuffer<float> buffer(numChannels, signalLength);
    for (int c = 0; c < numChannels; ++c)
        buffer.copyFrom(c, 0, x[(size_t)c].data(), signalLength);
    juce::dsp::AudioBlock<float> block(buffer);
    auto up = os.processSamplesUp(block);

    Result r;
    r.peak.assign((size_t)signalLength, 0.0f);
    for (int c = 0; c < numChannels; ++c)
    {
        float* s = up.getChannelPointer((size_t)c);
        r.up.emplace_back(s, s + 4 * signalLength);
        for (int i = 0; i < signalLength; ++i)
            for (int k = 0; k < 4; ++k)
                r.peak[(size_t)i] = std::max(r.peak[(size_t)i], std::abs(s[4 * i + k]));
        for (int i = 0; i < 4 * signalLength; ++i)
            s[i] = shape(s[i]);
    }
    os.processSamplesDown(block);
    for (int c = 0; c < numChannels; ++c)
        r.down.emplace_back(buffer.getReadPointer(c), buffer.getReadPointer(c) + signalLength);
    return r;
}

enum class Split
{
    whole,
    single,
    uneven
};

std::vector<int> blockSizes(Split split)
{
    if (split == Split::whole)
        return {signalLength};
    if (split == Split::single)
        return std::vector<int>(signalLength, 1);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> size(0, 300);
    std::vector<int> sizes;
    for (int total = 0; total < signalLength;)
    {
        const int n = std::min(size(rng), signalLength - total);
        sizes.push_back(n);
        total += n;
    }
    return sizes;
}

// Runs the material through one object for the round trip and another for detection.
Result run(const Channels& x, Split split, const krvtest::KernelSet& kernels, std::string& kernelName)
{
    lm::HalfBandOversampler trip, detect;
    const int maxBlock = split == Split::whole ? signalLength : 300;
    trip.prepare(maxBlock, kernels.isa);
    detect.prepare(maxBlock, kernels.isa);
    kernelName = trip.kernelName();

    const int numChannels = (int)x.size();
    Result r;
    r.up.assign((size_t)numChannels, std::vector<float>(4 * signalLength));
    r.down.assign((size_t)numChannels, std::vector<float>(signalLength));
    r.peak.assign((size_t)signalLength, -1.0f);
    int position = 0;
    for (const int n : blockSizes(split))
    {
        const float* in[2] = {};
        float* out[2] = {};
        for (int c = 0; c < numChannels; ++c)
        {
            in[c] = x[(size_t)c].data() + position;
            out[c] = r.down[(size_t)c].data() + position;
        }
        float* const* up = trip.processUp(in, numChannels, n);
        for (int c = 0; c < numChannels; ++c)
            for (int i = 0; i < 4 * n; ++i)
            {
                r.up[(size_t)c][(size_t)(4 * position + i)] = up[c][i];
                up[c][i] = shape(up[c][i]);
            }
        trip.processDown(out, numChannels, n);
        detect.upPeak(in, numChannels, n, r.peak.data() + position);
        position += n;
    }
    return r;
}

float maxDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    float worst = 0.0f;
    for (size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

constexpr const char* kernelCaseNames[] = {"Baseline", "Avx2", "Avx512"};
static_assert(std::size(kernelCaseNames) == std::size(krvtest::kernelSets));

struct Case
{
    double rate;
    int channels;
    int kernels; // index into krvtest::kernelSets
    Split split;
};

std::string caseName(const testing::TestParamInfo<Case>& info)
{
    const auto& c = info.param;
    const char* splits[] = {"Whole", "Single", "Uneven"};
    return std::to_string((int)c.rate) + (c.channels == 1 ? "Mono" : "Stereo") + kernelCaseNames[c.kernels]
           + splits[(int)c.split];
}

std::vector<Case> allCases()
{
    std::vector<Case> cases;
    for (double rate : {44100.0, 48000.0, 96000.0})
        for (int channels : {1, 2})
            for (int kernels = 0; kernels < (int)std::size(krvtest::kernelSets); ++kernels)
                for (Split split : {Split::whole, Split::single, Split::uneven})
                    cases.push_back({rate, channels, kernels, split});
    return cases;
}

class OversamplerReference : public testing::TestWithParam<Case>
{
};

// The baseline kernels add and multiply exactly as JUCE does, so they must give its bits. The
// AVX2 kernels fuse each multiply-add (one rounding fewer per tap): at most 2.4e-7 (two units in
// the last place) on this full-scale material; 5e-7 still catches any wrong tap or sample. The
// AVX-512 kernels do the AVX2 arithmetic on more lanes, so they give the AVX2 bits. Every set
// computes every sample the same way whatever the block size, so every split gives the bits of
// the whole-block run.
TEST_P(OversamplerReference, MatchesJuceAndIgnoresBlockSize)
{
    const Case& param = GetParam();
    const auto x = material(param.rate, param.channels);
    std::string kernels, otherKernels;
    const Result ours = run(x, param.split, krvtest::kernelSets[param.kernels], kernels);
    const char* expected = krvtest::kernelSets[param.kernels].kernels;
    if (param.kernels == 0)
        ASSERT_EQ(kernels, expected);
    else if (kernels != expected)
        GTEST_SKIP() << "no " << expected << " kernels on this machine (" << kernels << ")";

    const Result reference = juceReference(x);
    const float bound = param.kernels == 0 ? 0.0f : 5e-7f;
    for (int c = 0; c < param.channels; ++c)
    {
        EXPECT_LE(maxDifference(ours.up[(size_t)c], reference.up[(size_t)c]), bound) << "up, channel " << c;
        EXPECT_LE(maxDifference(ours.down[(size_t)c], reference.down[(size_t)c]), bound) << "round trip, channel " << c;
    }
    EXPECT_LE(maxDifference(ours.peak, reference.peak), bound) << "detection";

    const auto expectSameBits = [&](const Result& other)
    {
        for (int c = 0; c < param.channels; ++c)
        {
            EXPECT_EQ(ours.up[(size_t)c], other.up[(size_t)c]) << "channel " << c;
            EXPECT_EQ(ours.down[(size_t)c], other.down[(size_t)c]) << "channel " << c;
        }
        EXPECT_EQ(ours.peak, other.peak);
    };
    if (param.split != Split::whole)
    {
        SCOPED_TRACE("against the whole-block run");
        expectSameBits(run(x, Split::whole, krvtest::kernelSets[param.kernels], otherKernels));
    }
    if (kernels == "avx512")
    {
        SCOPED_TRACE("against the AVX2 kernels");
        expectSameBits(run(x, param.split, krvtest::kernelSets[1], otherKernels));
        EXPECT_EQ(otherKernels, "avx2");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OversamplerReference, testing::ValuesIn(allCases()), caseName);

// A mono block in a stereo stream leaves the second channel's memories as they were: that
// channel carries on as if the mono blocks had never happened, and the first channel as if it
// had always been alone. (JUCE's class differs here: its second stage runs on every channel it
// was built for, on stale data.)
TEST(HalfBandOversampler, MonoBlocksLeaveTheSecondChannelAlone)
{
    constexpr int n = 256, blocks = 9;
    const auto x = material(48000.0, 2);
    auto isMono = [](int block) { return block % 3 == 1; };
    lm::HalfBandOversampler mixed, first, second;
    for (auto* os : {&mixed, &first, &second})
        os->prepare(n);

    std::vector<float> out[2], alone(n);
    out[0] = out[1] = std::vector<float>(n);
    for (int block = 0; block < blocks; ++block)
    {
        const int numChannels = isMono(block) ? 1 : 2;
        const float* in[2] = {x[0].data() + block * n, x[1].data() + block * n};
        float* outs[2] = {out[0].data(), out[1].data()};
        mixed.processUp(in, numChannels, n);
        mixed.processDown(outs, numChannels, n);

        float* aloneOut[1] = {alone.data()};
        first.processUp(in, 1, n);
        first.processDown(aloneOut, 1, n);
        EXPECT_EQ(out[0], alone) << "block " << block;
        if (numChannels == 2)
        {
            const float* secondIn[1] = {in[1]};
            second.processUp(secondIn, 1, n);
            second.processDown(aloneOut, 1, n);
            EXPECT_EQ(out[1], alone) << "block " << block;
        }
    }
}

// The documented timing, checked on a slow sine rather than against JUCE: the 4x signal lags
// by upDelay() (35.75 samples), the round trip by latency() (61), both as JUCE reports.
TEST(HalfBandOversampler, LatencyAndUpsamplingDelay)
{
    lm::HalfBandOversampler os;
    os.prepare(512);
    JuceOversampling reference(2, 2, JuceOversampling::filterHalfBandFIREquiripple, true, true);
    reference.initProcessing(512);
    EXPECT_EQ(os.latency(), 61);
    EXPECT_EQ((float)os.latency(), reference.getLatencyInSamples());
    EXPECT_EQ(os.upDelay(), 35.75);

    const double w = 6.283185307179586 * 500.0 / 48000.0;
    std::vector<float> x(4096), y(4096), up(4 * 4096);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = (float)(0.5 * std::sin(w * (double)i));
    for (int start = 0; start < 4096; start += 512)
    {
        const float* in[1] = {x.data() + start};
        float* out[1] = {y.data() + start};
        float* const* u = os.processUp(in, 1, 512);
        std::copy_n(u[0], 4 * 512, up.data() + 4 * start);
        os.processDown(out, 1, 512);
    }
    float upError = 0.0f, tripError = 0.0f;
    for (int i = 200; i < 4096; ++i)
    {
        for (int k = 0; k < 4; ++k)
        {
            const double expected = 0.5 * std::sin(w * (i + k / 4.0 - os.upDelay()));
            upError = std::max(upError, (float)std::abs(up[(size_t)(4 * i + k)] - expected));
        }
        const double expected = 0.5 * std::sin(w * (i - os.latency()));
        tripError = std::max(tripError, (float)std::abs(y[(size_t)i] - expected));
    }
    EXPECT_LT(upError, 1e-4f);
    EXPECT_LT(tripError, 1e-4f);
}

// The audio-thread calls allocate nothing, whatever the block size and channel count.
TEST(HalfBandOversampler, ProcessingDoesNotAllocate)
{
    for (const auto& kernels : krvtest::kernelSets)
    {
        lm::HalfBandOversampler os;
        os.prepare(512, kernels.isa);
        const auto x = material(48000.0, 2);
        std::vector<float> out0(512), out1(512), peak(512);
        float* out[2] = {out0.data(), out1.data()};

        counting = true;
        allocations = 0;
        for (int n : {512, 1, 37, 0, 256})
            for (int numChannels : {1, 2})
            {
                const float* in[2] = {x[0].data(), x[1].data()};
                os.processUp(in, numChannels, n);
                os.processDown(out, numChannels, n);
                os.upPeak(in, numChannels, n, peak.data());
            }
        os.reset();
        counting = false;
        EXPECT_EQ(allocations, 0) << os.kernelName();
    }
}
} // namespace

TEST(JuceOversampler, SixtyOneSamplesAtEveryRateAndUpsamplingLagsThirtyFive)
{
    for (double rate : {22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0})
    {
        SCOPED_TRACE(rate);
        int latency = -1;
        const auto os = krvtest::makeJuceOversampler(64, latency);
        EXPECT_EQ(os->getLatencyInSamples(), 61.0f);
        EXPECT_EQ(latency, 61);
        EXPECT_EQ(os->getOversamplingFactor(), 4u);
    }

    // The last of the four upsampled values of sample i is input sample i - 35, bit for bit.
    const auto x = krvtest::whiteNoise(4000, 0.0, 11);
    krvtest::Stereo in(4000);
    in.left = x;
    using OS = juce::dsp::Oversampling<float>;
    OS os(2, 2, OS::filterHalfBandFIREquiripple, true, true);
    os.initProcessing(4000);
    float* channels[2] = {in.left.data(), in.right.data()};
    juce::dsp::AudioBlock<float> block(channels, 1, 4000);
    const auto up = os.processSamplesUp(block);
    for (int i = 35; i < 4000; ++i)
        ASSERT_EQ(up.getSample(0, 4 * i + 3), x[(size_t)(i - 35)]) << i;
}

// The engine keeps JUCE's four half-band designs as stored floats, so that it needs no JUCE: they
// must be exactly what JUCE designs for the arguments its Oversampling passes.
TEST(HalfBandDesigns, AreJucesDesignsBitForBit)
{
    for (const bool up : {true, false})
        for (int stage = 0; stage < 2; ++stage)
        {
            SCOPED_TRACE(testing::Message() << (up ? "up" : "down") << ", stage " << stage);
            const float transition = (up ? 0.10f : 0.12f) * (stage == 0 ? 0.5f : 1.0f);
            const float stopbandDb = (up ? -90.0f : -75.0f) + 10.0f * (float)stage;
            const auto juce =
                juce::dsp::FilterDesign<float>::designFIRLowpassHalfBandEquirippleMethod(transition, stopbandDb);
            const auto ours = lm::halfband::design(stage, up);
            ASSERT_EQ(ours.order, (int)juce->getFilterOrder());
            EXPECT_EQ(std::memcmp(ours.taps, juce->getRawCoefficients(), sizeof(float) * (size_t)(ours.order + 1)), 0);
        }
}
