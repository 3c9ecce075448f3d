// Loudness meter: K-weighting design, the sine cases of EBU Tech 3341, agreement with libebur128,
// block-size invariance, the absolute and relative gates, silence and reset requests.
#include "engine/loudness/LoudnessMeter.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr float noValue = -std::numeric_limits<float>::infinity();

// splitmix64, so every run and platform sees the same noise.
struct Rng
{
    std::uint64_t state;
    explicit Rng(std::uint64_t seed) : state(seed) {}
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double unit() { return (double)(next() >> 11) * (1.0 / 9007199254740992.0); }
    double bipolar() { return 2.0 * unit() - 1.0; }
    double between(double lo, double hi) { return lo + (hi - lo) * unit(); }
};

double gainOfDb(double db) { return std::pow(10.0, db / 20.0); }

// Independent of the meter's own helper, so a wrong constant there cannot hide here.
double powerOfLufs(double lufs) { return std::pow(10.0, (lufs + 0.691) / 10.0); }

struct Stereo
{
    std::vector<float> left, right;
    size_t size() const { return left.size(); }
    void append(float l, float r)
    {
        left.push_back(l);
        right.push_back(r);
    }
};

// 1 kHz sine, identical on both channels, with a continuous phase across the level changes.
// A level of minus infinity is digital silence.
struct Segment
{
    double seconds;
    double dbfs;
};

std::vector<float> sine1k(double rate, const std::vector<Segment>& segments)
{
    std::vector<float> out;
    size_t n = 0;
    for (const auto& s : segments)
    {
        const auto end = n + (size_t)std::llround(s.seconds * rate);
        const double amplitude = std::isfinite(s.dbfs) ? gainOfDb(s.dbfs) : 0.0;
        for (; n < end; ++n)
            out.push_back((float)(amplitude * std::sin(2.0 * pi * 1000.0 * (double)n / rate)));
    }
    return out;
}

// Feeds the samples in calls of `chunk` (the last one shorter) and hands the meter to `afterCall`
// after each call, with the number of samples fed so far.
void feed(lm::LoudnessMeter& meter, const float* left, const float* right, size_t n, size_t chunk,
          const std::function<void(const lm::LoudnessMeter&, size_t)>& afterCall = {})
{
    for (size_t start = 0; start < n; start += chunk)
    {
        const size_t count = std::min(chunk, n - start);
        meter.process(left + start, right != nullptr ? right + start : nullptr, (int)count);
        if (afterCall)
            afterCall(meter, start + count);
    }
}

void feedStereo(lm::LoudnessMeter& meter, const std::vector<float>& mono, size_t chunk = 512)
{
    feed(meter, mono.data(), mono.data(), mono.size(), chunk);
}

// Short-term value after every completed 100 ms block.
std::vector<float> shortTermPerBlock(lm::LoudnessMeter& meter, const std::vector<float>& mono)
{
    std::vector<float> values;
    feed(meter, mono.data(), mono.data(), mono.size(), (size_t)meter.blockLength,
         [&](const lm::LoudnessMeter& m, size_t) { values.push_back(m.getShortTermLufs()); });
    return values;
}

std::uint64_t windowsCounted(const lm::LoudnessMeter& meter)
{
    std::uint64_t n = 0;
    for (const auto& c : meter.histogramCounts)
        n += c.load();
    return n;
}

std::string rateName(const testing::TestParamInfo<double>& info)
{
    return std::to_string((long)info.param) + "Hz";
}

//==============================================================================
TEST(LoudnessDesign, CoefficientsAt48kHzAreTheTabulatedOnes)
{
    lm::LoudnessMeter meter;
    meter.prepare(48000.0);
    for (int ch = 0; ch < 2; ++ch)
    {
        SCOPED_TRACE(ch);
        const auto& pre = meter.preFilter[(size_t)ch];
        EXPECT_NEAR(pre.b0, 1.53512486, 1e-8);
        EXPECT_NEAR(pre.b1, -2.69169619, 1e-8);
        EXPECT_NEAR(pre.b2, 1.19839281, 1e-8);
        EXPECT_NEAR(pre.a1, -1.69065929, 1e-8);
        EXPECT_NEAR(pre.a2, 0.73248077, 1e-8);

        const auto& rlb = meter.rlbFilter[(size_t)ch];
        EXPECT_EQ(rlb.b0, 1.0);
        EXPECT_EQ(rlb.b1, -2.0);
        EXPECT_EQ(rlb.b2, 1.0);
        EXPECT_NEAR(rlb.a1, -1.99004745, 1e-8);
        EXPECT_NEAR(rlb.a2, 0.99007225, 1e-8);
    }
}

TEST(LoudnessDesign, ConstructedMeterIsIdentityAt48kHzBlocks)
{
    const lm::LoudnessMeter meter;
    EXPECT_EQ(meter.blockLength, 4800);
    for (const auto* f : {&meter.preFilter[0], &meter.preFilter[1], &meter.rlbFilter[0], &meter.rlbFilter[1]})
    {
        lm::Biquad copy = *f;
        EXPECT_EQ(copy.step(0.625), 0.625);
        EXPECT_EQ(copy.step(-3.0), -3.0);
    }
    EXPECT_EQ(meter.getShortTermLufs(), noValue);
    EXPECT_EQ(meter.getIntegratedLufs(), noValue);
}

TEST(LoudnessDesign, BlockLengthIsTheNearest100ms)
{
    struct Case
    {
        double rate;
        int expected;
    };
    const Case cases[] = {
        {44100.0, 4410}, {48000.0, 4800}, {96000.0, 9600}, {11025.0, 1103}, // 1102.5 rounds away from zero
        {69313.0, 6931}, {15.0, 2},       {14.99, 1},       {4.0, 1},        {0.0, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.rate);
        lm::LoudnessMeter meter;
        meter.prepare(c.rate);
        EXPECT_EQ(meter.blockLength, c.expected);
    }
}

//==============================================================================
// EBU Tech 3341 sine cases, generated here, at three rates including an odd one.
class Tech3341 : public testing::TestWithParam<double>
{
protected:
    double rate = GetParam();
};

TEST_P(Tech3341, IntegratedCases1To5)
{
    const double silentish = -72.0;
    struct Case
    {
        const char* name;
        std::vector<Segment> segments;
        double integrated;
        bool shortTermAtEnd; // a steady tone also gives its level as the last short-term value
    };
    const Case cases[] = {
        {"case 1", {{20.0, -23.0}}, -23.0, true},
        {"case 2", {{20.0, -33.0}}, -33.0, true},
        {"case 3", {{10.0, -36.0}, {60.0, -23.0}, {10.0, -36.0}}, -23.0, false},
        {"case 4", {{10.0, silentish}, {10.0, -36.0}, {60.0, -23.0}, {10.0, -36.0}, {10.0, silentish}}, -23.0, false},
        {"case 5", {{20.0, -26.0}, {20.1, -20.0}, {20.0, -26.0}}, -23.0, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        lm::LoudnessMeter meter;
        meter.prepare(rate);
        feedStereo(meter, sine1k(rate, c.segments));
        EXPECT_NEAR(meter.getIntegratedLufs(), c.integrated, 0.1);
        if (c.shortTermAtEnd)
        {
            EXPECT_NEAR(meter.getShortTermLufs(), c.integrated, 0.1);
        }
    }
}

TEST_P(Tech3341, Case9ShortTermOfAlternatingLevelsIsSteady)
{
    std::vector<Segment> segments;
    for (int i = 0; i < 5; ++i)
    {
        segments.push_back({1.34, -20.0});
        segments.push_back({1.66, -30.0});
    }
    lm::LoudnessMeter meter;
    meter.prepare(rate);
    const auto values = shortTermPerBlock(meter, sine1k(rate, segments));
    ASSERT_GE(values.size(), 140u);
    for (size_t block = 0; block < values.size(); ++block)
    {
        SCOPED_TRACE(block);
        if (block < 29)
            EXPECT_EQ(values[block], noValue);
        else
            EXPECT_NEAR(values[block], -23.0, 0.1);
    }
}

// A 3 s burst reaches its full level in some 3 s window only if the short-term value is updated
// often enough: every 100 ms leaves at most 50 ms of the burst outside the best window.
TEST_P(Tech3341, Case10BurstsAtEveryOffsetReachTheirLevel)
{
    for (int offsetMs = 0; offsetMs < 100; offsetMs += 7)
    {
        SCOPED_TRACE(offsetMs);
        lm::LoudnessMeter meter;
        meter.prepare(rate);
        const auto values = shortTermPerBlock(
            meter, sine1k(rate, {{0.5 + offsetMs / 1000.0, -INFINITY}, {3.0, -23.0}, {1.0, -INFINITY}}));
        EXPECT_NEAR(*std::max_element(values.begin(), values.end()), -23.0, 0.1);
    }
}

TEST_P(Tech3341, Case11BurstsOfRisingLevelEachReachTheirLevel)
{
    // 20 bursts from -38 to -19 dBFS; the pauses are longer than 3 s, so no window holds two
    // bursts, and their odd lengths move each burst to a different place in the 100 ms grid.
    std::vector<Segment> segments;
    std::vector<double> burstStart, levels;
    double t = 0.0;
    for (int i = 0; i < 20; ++i)
    {
        const double pause = 3.0 + 0.0137 * i;
        segments.push_back({pause, -INFINITY});
        t += pause;
        burstStart.push_back(t);
        levels.push_back(-38.0 + i);
        segments.push_back({3.0, -38.0 + i});
        t += 3.0;
    }
    segments.push_back({3.5, -INFINITY});
    burstStart.push_back(t + 3.5);

    lm::LoudnessMeter meter;
    meter.prepare(rate);
    const auto values = shortTermPerBlock(meter, sine1k(rate, segments));
    const double blockSeconds = meter.blockLength / rate;
    for (size_t i = 0; i < levels.size(); ++i)
    {
        SCOPED_TRACE(levels[i]);
        float best = noValue;
        for (size_t block = 0; block < values.size(); ++block)
        {
            const double end = (double)(block + 1) * blockSeconds;
            if (end > burstStart[i] && end <= burstStart[i + 1])
                best = std::max(best, values[block]);
        }
        EXPECT_NEAR(best, levels[i], 0.1);
    }
}

// A mono feed has no second channel to add and is not compensated: 3.01 LU below the same tone
// on two channels.
TEST_P(Tech3341, MonoFeedReads3dBBelowStereo)
{
    const auto tone = sine1k(rate, {{10.0, -18.0}});
    lm::LoudnessMeter stereo, mono;
    stereo.prepare(rate);
    mono.prepare(rate);
    feedStereo(stereo, tone);
    feed(mono, tone.data(), nullptr, tone.size(), 512);

    const double offset = 10.0 * std::log10(2.0);
    EXPECT_NEAR(stereo.getShortTermLufs(), -18.0, 0.01);
    EXPECT_NEAR(stereo.getIntegratedLufs(), -18.0, 0.01);
    EXPECT_NEAR(mono.getShortTermLufs(), stereo.getShortTermLufs() - offset, 0.01);
    EXPECT_NEAR(mono.getIntegratedLufs(), stereo.getIntegratedLufs() - offset, 0.01);
}

// The -40 dBFS windows fall below the relative gate; only the three windows across the step
// pull the integrated value slightly below -20.
TEST_P(Tech3341, StepDownBy20dBIsGatedOut)
{
    lm::LoudnessMeter meter;
    meter.prepare(rate);
    feedStereo(meter, sine1k(rate, {{10.0, -20.0}, {10.0, -40.0}}));
    EXPECT_NEAR(meter.getShortTermLufs(), -40.0, 0.01);
    EXPECT_NEAR(meter.getIntegratedLufs(), -20.06, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Rates, Tech3341, testing::Values(44100.0, 48000.0, 69313.0), rateName);

//==============================================================================
// Agreement with libebur128 on stereo material that is not a steady tone.

// Bursts of independent noise on each channel, of random length and level, with silence between.
Stereo noiseBursts(double rate, double seconds, std::uint64_t seed)
{
    Rng rng(seed);
    Stereo s;
    const auto total = (size_t)(seconds * rate);
    while (s.size() < total)
    {
        const auto burst = (size_t)(rng.between(0.15, 2.5) * rate);
        const double gl = gainOfDb(rng.between(-45.0, -8.0));
        const double gr = gl * gainOfDb(rng.between(-6.0, 0.0));
        for (size_t i = 0; i < burst; ++i)
            s.append((float)(gl * rng.bipolar()), (float)(gr * rng.bipolar()));
        const auto pause = (size_t)(rng.between(0.05, 1.5) * rate);
        for (size_t i = 0; i < pause; ++i)
            s.append(0.0f, 0.0f);
    }
    return s;
}

// Phrases of a few partials and low-passed noise under a syllable-rate envelope, at drifting
// levels and panned differently, separated by pauses of digital silence.
Stereo programme(double rate, double seconds, std::uint64_t seed)
{
    Rng rng(seed);
    Stereo s;
    const auto total = (size_t)(seconds * rate);
    double noiseState = 0.0;
    const double noiseCoefficient = std::exp(-2.0 * pi * 2500.0 / rate);
    while (s.size() < total)
    {
        const auto phrase = (size_t)(rng.between(2.0, 6.0) * rate);
        const double level = gainOfDb(rng.between(-32.0, -12.0));
        const double pan = rng.between(0.2, 0.8);
        const double f0 = rng.between(90.0, 300.0);
        const double syllable = rng.between(3.0, 6.0);
        for (size_t i = 0; i < phrase; ++i)
        {
            const double t = (double)i / rate;
            noiseState = noiseCoefficient * noiseState + (1.0 - noiseCoefficient) * rng.bipolar();
            const double tone = 0.5 * std::sin(2.0 * pi * f0 * t) + 0.3 * std::sin(2.0 * pi * 3.0 * f0 * t) +
                                0.15 * std::sin(2.0 * pi * 11.0 * f0 * t);
            const double envelope = std::abs(std::sin(pi * syllable * t));
            const double x = level * envelope * (tone + 2.0 * noiseState);
            s.append((float)(x * (1.0 - pan)), (float)(x * pan + 0.1 * level * noiseState));
        }
        const auto pause = (size_t)(rng.between(0.5, 3.0) * rate);
        for (size_t i = 0; i < pause; ++i)
            s.append(0.0f, 0.0f);
    }
    return s;
}

// 15 s of noise at -30 dBFS followed by 15 s 10 dB louder.
Stereo tenDbStep(double rate, std::uint64_t seed)
{
    Rng rng(seed);
    Stereo s;
    const auto half = (size_t)(15.0 * rate);
    for (size_t i = 0; i < 2 * half; ++i)
    {
        const double g = gainOfDb(i < half ? -30.0 : -20.0);
        s.append((float)(g * rng.bipolar()), (float)(g * rng.bipolar()));
    }
    return s;
}

struct Ebur128Deleter
{
    void operator()(ebur128_state* st) const { ebur128_destroy(&st); }
};

class AgainstLibebur128 : public testing::TestWithParam<double>
{
};

TEST_P(AgainstLibebur128, ShortTermAndIntegratedAgree)
{
    const double rate = GetParam();
    struct Case
    {
        const char* name;
        Stereo signal;
    };
    const Case cases[] = {
        {"noise bursts", noiseBursts(rate, 40.0, 11)},
        {"programme with pauses", programme(rate, 60.0, 23)},
        {"10 dB step", tenDbStep(rate, 37)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        lm::LoudnessMeter meter;
        meter.prepare(rate);
        std::unique_ptr<ebur128_state, Ebur128Deleter> reference(
            ebur128_init(2, (unsigned long)rate, EBUR128_MODE_S | EBUR128_MODE_I));
        ASSERT_NE(reference, nullptr);

        const auto block = (size_t)meter.blockLength;
        std::vector<float> interleaved(2 * block);
        int shortTermCompared = 0, integratedCompared = 0;
        size_t blocks = 0;
        feed(meter, c.signal.left.data(), c.signal.right.data(), c.signal.size(), block,
             [&](const lm::LoudnessMeter& m, size_t fed) {
                 const size_t count = fed - blocks * block;
                 for (size_t i = 0; i < count; ++i)
                 {
                     interleaved[2 * i] = c.signal.left[blocks * block + i];
                     interleaved[2 * i + 1] = c.signal.right[blocks * block + i];
                 }
                 ASSERT_EQ(ebur128_add_frames_float(reference.get(), interleaved.data(), count), EBUR128_SUCCESS);
                 if (count < block)
                     return;
                 ++blocks;

                 double shortTerm = 0.0;
                 ASSERT_EQ(ebur128_loudness_shortterm(reference.get(), &shortTerm), EBUR128_SUCCESS);
                 // Below -70 only the filters' decaying tails after a burst remain; the display
                 // shows nothing there.
                 if (blocks >= 30 && shortTerm > -70.0)
                 {
                     SCOPED_TRACE(blocks);
                     EXPECT_NEAR(m.getShortTermLufs(), shortTerm, 0.01);
                     ++shortTermCompared;
                 }
                 if (blocks % 10 == 0)
                 {
                     double integrated = 0.0;
                     ASSERT_EQ(ebur128_loudness_global(reference.get(), &integrated), EBUR128_SUCCESS);
                     SCOPED_TRACE(blocks);
                     if (std::isfinite(integrated))
                     {
                         EXPECT_NEAR(m.getIntegratedLufs(), integrated, 0.1);
                         ++integratedCompared;
                     }
                     else
                     {
                         EXPECT_EQ(m.getIntegratedLufs(), noValue);
                     }
                 }
             });
        // Guards against a signal that, by mistake, leaves nothing to compare.
        EXPECT_GT(shortTermCompared, 100);
        EXPECT_GT(integratedCompared, 20);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, AgainstLibebur128, testing::Values(44100.0, 96000.0), rateName);

//==============================================================================
void expectSameMeasurement(const lm::LoudnessMeter& a, const lm::LoudnessMeter& b)
{
    EXPECT_EQ(a.getShortTermLufs(), b.getShortTermLufs());
    EXPECT_EQ(a.getIntegratedLufs(), b.getIntegratedLufs());
    EXPECT_EQ(a.blockSampleCount, b.blockSampleCount);
    EXPECT_EQ(a.blocksFilled, b.blocksFilled);
    EXPECT_EQ(a.ringIndex, b.ringIndex);
    EXPECT_EQ(a.blockSum, b.blockSum);
    EXPECT_EQ(a.blockPowers, b.blockPowers);
    for (size_t ch = 0; ch < 2; ++ch)
    {
        EXPECT_EQ(a.preFilter[ch].s1, b.preFilter[ch].s1);
        EXPECT_EQ(a.preFilter[ch].s2, b.preFilter[ch].s2);
        EXPECT_EQ(a.rlbFilter[ch].s1, b.rlbFilter[ch].s1);
        EXPECT_EQ(a.rlbFilter[ch].s2, b.rlbFilter[ch].s2);
    }
    for (size_t i = 0; i < lm::LoudnessMeter::numBins; ++i)
    {
        EXPECT_EQ(a.histogramCounts[i].load(), b.histogramCounts[i].load()) << "bin " << i;
        EXPECT_EQ(a.histogramPowers[i].load(), b.histogramPowers[i].load()) << "bin " << i;
    }
}

TEST(LoudnessBlocks, HostBlockSizeDoesNotChangeTheMeasurement)
{
    const auto signal = programme(48000.0, 12.3, 5);
    for (const bool mono : {false, true})
    {
        SCOPED_TRACE(mono ? "mono" : "stereo");
        const float* right = mono ? nullptr : signal.right.data();
        lm::LoudnessMeter whole;
        whole.prepare(48000.0);
        whole.process(signal.left.data(), right, (int)signal.size());
        ASSERT_TRUE(std::isfinite(whole.getShortTermLufs()));

        lm::LoudnessMeter single;
        single.prepare(48000.0);
        feed(single, signal.left.data(), right, signal.size(), 1);
        expectSameMeasurement(single, whole);

        // Random sizes, empty calls included, so blocks end anywhere inside a call.
        lm::LoudnessMeter ragged;
        ragged.prepare(48000.0);
        Rng rng(99);
        for (size_t start = 0; start < signal.size();)
        {
            const auto count = std::min((size_t)rng.between(0.0, 3000.0), signal.size() - start);
            ragged.process(signal.left.data() + start, mono ? nullptr : right + start, (int)count);
            start += count;
        }
        expectSameMeasurement(ragged, whole);
    }
}

TEST(LoudnessBlocks, FirstValuesAppearAfter400msAnd3s)
{
    lm::LoudnessMeter meter;
    meter.prepare(48000.0);
    const auto tone = sine1k(48000.0, {{3.5, -18.0}});
    struct Step
    {
        size_t fedUpTo;
        bool integrated, shortTerm;
    };
    const Step steps[] = {{19199, false, false}, {19200, true, false}, {143999, true, false}, {144000, true, true}};
    size_t fed = 0;
    for (const auto& s : steps)
    {
        SCOPED_TRACE(s.fedUpTo);
        meter.process(tone.data() + fed, tone.data() + fed, (int)(s.fedUpTo - fed));
        fed = s.fedUpTo;
        EXPECT_EQ(std::isfinite(meter.getIntegratedLufs()), s.integrated);
        EXPECT_EQ(std::isfinite(meter.getShortTermLufs()), s.shortTerm);
    }
}

//==============================================================================
// The gates, on windows of chosen power: an unprepared meter has identity filters, and with
// one-sample blocks and a gain in the first filter section, the samples 0, 0, 0, 1 make exactly
// one window, of power gain² / 4.
struct GateFixture
{
    lm::LoudnessMeter meter;

    explicit GateFixture(double gain)
    {
        meter.blockLength = 1;
        meter.preFilter[0].b0 = gain;
        const float samples[] = {0.0f, 0.0f, 0.0f, 1.0f};
        meter.process(samples, nullptr, 4);
    }

    static double windowPower(double gain) { return 0.25 * (gain * gain); }
    static double loudness(double gain) { return -0.691 + 10.0 * std::log10(windowPower(gain)); }

    // The gain whose window is as close to `lufs` as the arithmetic allows, exactly on it if
    // `exact` (searched among neighbouring doubles; the loudness steps are finer than its ulp).
    static double gainFor(double lufs, bool exact)
    {
        double gain = std::sqrt(4.0 * powerOfLufs(lufs));
        if (!exact)
            return gain;
        for (int i = 0; i < 100000 && loudness(gain) != lufs; ++i)
            gain = std::nextafter(gain, loudness(gain) < lufs ? INFINITY : 0.0);
        EXPECT_EQ(loudness(gain), lufs) << "no window lands exactly on " << lufs;
        return gain;
    }
};

TEST(LoudnessGates, WindowsEnterTheBinOfTheirLoudnessWithTheirOwnPower)
{
    struct Case
    {
        const char* name;
        double lufs;
        bool exact;
        int bin; // -1: not counted
    };
    const Case cases[] = {
        {"exactly -70 is gated", -70.0, true, -1},
        {"just above -70", std::nextafter(-70.0, 0.0), true, 0},
        {"-69.95", -69.95, false, 0},
        {"-23.04", -23.04, false, 469},
        {"+9.95", 9.95, false, 799},
        {"+15", 15.0, false, 799},
        {"+25, far above the last edge", 25.0, false, 799},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const double gain = GateFixture::gainFor(c.lufs, c.exact);
        GateFixture f(gain);
        ASSERT_EQ(f.meter.blocksFilled, 4);
        if (c.bin < 0)
        {
            EXPECT_EQ(windowsCounted(f.meter), 0u);
            EXPECT_EQ(f.meter.getIntegratedLufs(), noValue);
            continue;
        }
        EXPECT_EQ(windowsCounted(f.meter), 1u);
        EXPECT_EQ(f.meter.histogramCounts[(size_t)c.bin].load(), 1u);
        EXPECT_EQ(f.meter.histogramPowers[(size_t)c.bin].load(), GateFixture::windowPower(gain));
        // A single window is its own integrated loudness, whatever its level.
        EXPECT_NEAR(f.meter.getIntegratedLufs(), c.lufs, 1e-4);
    }
}

// The relative gate, on a histogram filled with chosen windows and checked against the gate
// applied exactly to the same windows. A number of loud windows, all alike, set the ungated mean
// so that the threshold (10 LU below it) lands where the case needs it; the quiet windows lie
// in bin 400, from -30.0 to -29.9 LUFS.
struct GatedWindows
{
    std::vector<double> powers;

    GatedWindows(const std::vector<double>& quietLufs, int loudCount, double threshold)
    {
        double quietSum = 0.0;
        for (double l : quietLufs)
        {
            powers.push_back(powerOfLufs(l));
            quietSum += powers.back();
        }
        const double total = (double)(loudCount + (int)quietLufs.size());
        const double loud = (total * powerOfLufs(threshold + 10.0) - quietSum) / loudCount;
        powers.insert(powers.end(), (size_t)loudCount, loud);
    }

    static double lufs(double power) { return -0.691 + 10.0 * std::log10(power); }

    void fill(lm::LoudnessMeter& meter) const
    {
        for (double p : powers)
        {
            const auto bin = (size_t)std::floor((lufs(p) + 70.0) * 10.0);
            meter.histogramCounts[bin].store(meter.histogramCounts[bin].load() + 1);
            meter.histogramPowers[bin].store(meter.histogramPowers[bin].load() + p);
        }
    }

    double exactlyGated() const
    {
        double sum = 0.0;
        for (double p : powers)
            sum += p;
        const double threshold = lufs(sum / (double)powers.size()) - 10.0;
        double kept = 0.0;
        int n = 0;
        for (double p : powers)
            if (lufs(p) >= threshold)
            {
                kept += p;
                ++n;
            }
        return lufs(kept / n);
    }
};

TEST(LoudnessGates, RelativeGateAgreesWithTheExactGate)
{
    struct Case
    {
        const char* name;
        std::vector<double> quiet;
        int loudCount;
        double threshold;
        double tolerance;
    };
    const std::vector<double> spread{-29.99, -29.97, -29.95, -29.93, -29.91};
    const Case cases[] = {
        {"threshold below the quiet bin", {-29.95}, 9, -30.2, 1e-4},
        {"threshold on the quiet bin's lower edge", {-29.95}, 9, -30.0, 1e-4},
        {"one window in the threshold's bin, above it", {-29.95}, 9, -29.97, 1e-4},
        {"one window in the threshold's bin, below it", {-29.95}, 9, -29.93, 1e-4},
        // Spread windows are estimated as a continuum over the bin, which can be off by a part
        // of one window (about 0.1 LU each here); dropping or keeping the whole bin is off by two.
        {"threshold low in a spread bin", spread, 40, -29.985, 0.03},
        {"threshold mid-way in a spread bin", spread, 40, -29.955, 0.03},
        {"threshold high in a spread bin", spread, 40, -29.925, 0.03},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const GatedWindows windows(c.quiet, c.loudCount, c.threshold);
        lm::LoudnessMeter meter;
        windows.fill(meter);
        ASSERT_EQ(windowsCounted(meter), windows.powers.size());
        EXPECT_NEAR(meter.getIntegratedLufs(), windows.exactlyGated(), c.tolerance);
    }
}

//==============================================================================
TEST(LoudnessSilence, SilenceFromTheStartNeverEnters)
{
    lm::LoudnessMeter meter;
    meter.prepare(48000.0);
    const std::vector<float> silence((size_t)48000 * 10, 0.0f);
    feedStereo(meter, silence);
    EXPECT_EQ(meter.blocksFilled, 30);
    for (double p : meter.blockPowers)
        EXPECT_EQ(p, 0.0);
    EXPECT_EQ(meter.getShortTermLufs(), noValue);
    EXPECT_EQ(windowsCounted(meter), 0u);
    EXPECT_EQ(meter.getIntegratedLufs(), noValue);
}

// After a tone stops, only the windows that still hold part of it (or of the filters' ringing
// right after it) are counted; windows of silence never are, so a long pause leaves the
// integrated value as it was.
TEST(LoudnessSilence, PauseDoesNotLowerTheIntegratedValue)
{
    lm::LoudnessMeter meter;
    meter.prepare(48000.0);
    const auto signal = sine1k(48000.0, {{5.0, -20.0}, {20.0, -INFINITY}});
    const size_t oneSecondAfterTone = 6 * 48000;
    feed(meter, signal.data(), signal.data(), oneSecondAfterTone, 512);
    const float afterTone = meter.getIntegratedLufs();
    const auto windowsAfterTone = windowsCounted(meter);
    // Windows ending at blocks 4 to 53 hold the tone (blocks 1 to 50); at most one more holds
    // the ringing of the filters.
    EXPECT_GE(windowsAfterTone, 50u);
    EXPECT_LE(windowsAfterTone, 51u);
    // 47 full windows and three holding 3/4, 1/2 and 1/4 of the tone.
    EXPECT_NEAR(afterTone, -20.0 + 10.0 * std::log10(48.5 / 50.0), 0.01);

    feed(meter, signal.data() + oneSecondAfterTone, signal.data() + oneSecondAfterTone,
         signal.size() - oneSecondAfterTone, 512);
    EXPECT_EQ(windowsCounted(meter), windowsAfterTone);
    EXPECT_EQ(meter.getIntegratedLufs(), afterTone);
    EXPECT_LT(meter.getShortTermLufs(), -70.0f);
}

//==============================================================================
struct LoudnessReset : testing::Test
{
    lm::LoudnessMeter meter;
    std::vector<float> tone = sine1k(48000.0, {{5.0, -18.0}});

    void SetUp() override
    {
        meter.prepare(48000.0);
        feedStereo(meter, tone);
        ASSERT_NEAR(meter.getShortTermLufs(), -18.0, 0.01);
        ASSERT_NEAR(meter.getIntegratedLufs(), -18.0, 0.01);
    }
};

TEST_F(LoudnessReset, RequestAloneChangesNothingUntilTheNextProcess)
{
    const float shortTerm = meter.getShortTermLufs();
    const float integrated = meter.getIntegratedLufs();
    meter.requestReset();
    EXPECT_EQ(meter.getShortTermLufs(), shortTerm);
    EXPECT_EQ(meter.getIntegratedLufs(), integrated);

    // An empty call is still the next process: the reset happens there.
    meter.process(tone.data(), tone.data(), 0);
    EXPECT_EQ(meter.getShortTermLufs(), noValue);
    EXPECT_EQ(meter.getIntegratedLufs(), noValue);
    EXPECT_EQ(windowsCounted(meter), 0u);
    EXPECT_FALSE(meter.resetRequested.load());
}

TEST_F(LoudnessReset, RequestsCollapseIntoOneReset)
{
    meter.requestReset();
    meter.requestReset();
    meter.process(tone.data(), tone.data(), 2 * 48000);
    // A second reset at this call would throw away the first 2 s and leave no short-term value.
    meter.process(tone.data() + 2 * 48000, tone.data() + 2 * 48000, 48000 + 4800);
    EXPECT_NEAR(meter.getShortTermLufs(), -18.0, 0.01);
    EXPECT_EQ(windowsCounted(meter), 31u - 3u);
}

// After a reset the meter measures exactly as a freshly prepared one: filter memories, blocks,
// ring and histogram are cleared, and the coefficients are kept.
TEST_F(LoudnessReset, ResetMeasuresLikeAFreshMeter)
{
    const auto next = programme(48000.0, 8.0, 77);
    meter.requestReset();
    feed(meter, next.left.data(), next.right.data(), next.size(), 480);

    lm::LoudnessMeter fresh;
    fresh.prepare(48000.0);
    feed(fresh, next.left.data(), next.right.data(), next.size(), 480);
    expectSameMeasurement(meter, fresh);
}

TEST_F(LoudnessReset, PrepareStartsANewMeasurementForTheNewRate)
{
    meter.prepare(44100.0);
    EXPECT_EQ(meter.blockLength, 4410);
    EXPECT_EQ(meter.getShortTermLufs(), noValue);
    EXPECT_EQ(meter.getIntegratedLufs(), noValue);
    const auto tone44 = sine1k(44100.0, {{4.0, -18.0}});
    feedStereo(meter, tone44);
    EXPECT_NEAR(meter.getShortTermLufs(), -18.0, 0.01);
}
} // namespace
