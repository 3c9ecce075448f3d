// lm::TruePeakLimiter, lm::DelayLine and the oversampler set-up: the documented edge cases as
// tables, an independent naive reference for the gain curve, block-size invariance, the clamp.
#include "engine/common/FastMath.h"
#include "engine/limiter/TruePeakLimiter.h"

#include "support/EngineSignals.h"
#include "support/JuceOversampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace
{
using krvtest::Stereo;

constexpr int oversamplerLatency = 61;
// The detection path (upsampling filters only) lags the input by 35 whole samples: the last of
// the four upsampled values of detection sample i is input sample i - 35.
constexpr int detectionLag = 35;
// The true-peak guard after the gain takes the last 25 samples of the delay: the limiter's own
// audio delay is lookahead + 36, and what its gain does shows at the output 25 samples later.
constexpr int guardLatency = lm::TruePeakGuard::latency;

double dbToGain(float db)
{
    return std::pow(10.0, db / 20.0);
}
float ceilingAsFloat(float ceilingDb)
{
    return (float)dbToGain(ceilingDb);
}
int lookaheadFor(double rate)
{
    return (int)std::max(1.0, std::ceil(rate * 0.002));
}

// Everything one run of the limiter produced.
struct LimiterRun
{
    Stereo out;
    std::vector<float> published; // blockGainReductionDb after each block
    std::vector<int> blockEnds;   // one past the last sample of each block
    std::vector<float> detect;    // the detection, concatenated over the blocks
    std::vector<double> guardDb;  // the guard's reduction at each output sample
};

// Settings for block b.
using SettingsForBlock = std::function<lm::LimiterSettings(int)>;

LimiterRun runLimiter(lm::TruePeakLimiter& limiter, const Stereo& in, int numChannels,
                      const std::vector<int>& blocks, const SettingsForBlock& settingsFor)
{
    LimiterRun run;
    run.out = in;
    int start = 0;
    for (size_t b = 0; b < blocks.size(); ++b)
    {
        const int n = blocks[b];
        float* channels[2] = {run.out.left.data() + start, run.out.right.data() + start};
        limiter.process(channels, numChannels, n, settingsFor((int)b));
        run.published.push_back(limiter.blockGainReductionDb());
        const auto trace = limiter.lastBlock();
        EXPECT_EQ(trace.numSamples, n);
        run.detect.insert(run.detect.end(), trace.detection, trace.detection + n);
        run.guardDb.insert(run.guardDb.end(), trace.guardReductionDb, trace.guardReductionDb + n);
        start += n;
        run.blockEnds.push_back(start);
    }
    return run;
}

LimiterRun runConstant(double rate, const Stereo& in, int numChannels, int blockSize,
                       lm::LimiterSettings settings)
{
    lm::TruePeakLimiter limiter;
    limiter.prepare(rate, blockSize);
    return runLimiter(limiter, in, numChannels, krvtest::equalBlocks(in.size(), blockSize),
                      [&](int) { return settings; });
}

//==============================================================================
// Independent reference. Detection comes from a separate juce::dsp::Oversampling in the same
// configuration; the gain curve is recomputed with plain loops: the sliding maximum re-scans the
// last lookahead + 1 held values and the average re-sums the last lookahead + 1 maxima for every
// sample. No rings, no running sum, no state shared with the limiter.

std::vector<float> referenceDetection(const Stereo& in, int numChannels)
{
    using OS = juce::dsp::Oversampling<float>;
    OS os(2, 2, OS::filterHalfBandFIREquiripple, true, true);
    const int n = in.size();
    os.initProcessing((size_t)n);
    os.reset();
    Stereo copy = in;
    float* channels[2] = {copy.left.data(), copy.right.data()};
    juce::dsp::AudioBlock<float> block(channels, (size_t)numChannels, (size_t)n);
    const auto up = os.processSamplesUp(block);
    std::vector<float> detect((size_t)n, 0.0f);
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < numChannels; ++c)
            for (int k = 0; k < 4; ++k)
                detect[(size_t)i] = std::max(detect[(size_t)i], std::fabs(up.getSample(c, 4 * i + k)));
    return detect;
}

struct ReferenceCurve
{
    std::vector<double> smoothedGain, reductionDb, gain;
};

ReferenceCurve referenceCurve(double rate, const std::vector<float>& detect, const std::vector<int>& blocks,
                              const SettingsForBlock& settingsFor)
{
    const int n = (int)detect.size();
    const int lookahead = lookaheadFor(rate);
    const int window = lookahead + 1;
    const double a = std::exp(-1.0 / (rate * 0.005));
    ReferenceCurve r;
    std::vector<double> held((size_t)n), windowMax((size_t)n);
    double previousHeld = 0.0, sg = -1.0;
    int j = 0;
    for (size_t b = 0; b < blocks.size(); ++b)
    {
        const auto s = settingsFor((int)b);
        const double inputGain = dbToGain(s.inputDb);
        const double ceilingGain = dbToGain(s.ceilingDb);
        const double releaseStep = 6.0 / std::max(s.releaseMs * 0.001 * rate, 1.0);
        if (sg < 0.0)
            sg = inputGain;
        for (int end = j + blocks[b]; j < end; ++j)
        {
            sg += (inputGain - sg) * (1.0 - a);
            const double level = detect[(size_t)j] * sg;
            const double over = level > ceilingGain ? 20.0 * std::log10(level / ceilingGain) : 0.0;
            held[(size_t)j] = std::max(previousHeld - releaseStep, over);
            previousHeld = held[(size_t)j];

            double m = held[(size_t)j];
            for (int t = std::max(0, j - lookahead); t <= j; ++t)
                m = std::max(m, held[(size_t)t]);
            windowMax[(size_t)j] = m;

            double sum = 0.0;
            for (int t = std::max(0, j - lookahead); t <= j; ++t)
                sum += windowMax[(size_t)t];
            const double reduction = std::max(sum / window, 0.0);
            r.smoothedGain.push_back(sg);
            r.reductionDb.push_back(reduction);
            r.gain.push_back(std::pow(10.0, -reduction / 20.0) * sg);
        }
    }
    return r;
}

struct CurveMatch
{
    int compared = 0, clampedBoth = 0, exactSamples = 0;
    double worstGainError = 0.0; // relative, over samples that were not clamped
    double worstGuardedGainError = 0.0;
    double worstPublishedError = 0.0;
};

// Compares the limiter's output with x[j - delay] x the reference gain of step j - guardLatency
// x the guard's own reduction, and each block's published reduction with the reference's largest
// reduction plus the guard's in that block.
CurveMatch compareWithReference(const Stereo& in, int numChannels, const LimiterRun& run,
                                const ReferenceCurve& ref, int delay, const SettingsForBlock& settingsFor)
{
    // The ceiling in force at each step: the limiter clamps with the one of step j - guardLatency,
    // the guard with the one of step j.
    std::vector<double> ceilingAt;
    for (size_t b = 0; b < run.blockEnds.size(); ++b)
        ceilingAt.resize((size_t)run.blockEnds[b], dbToGain(settingsFor((int)b).ceilingDb));

    CurveMatch m;
    int blockIndex = 0;
    double blockMax = 0.0;
    for (int j = 0; j < in.size(); ++j)
    {
        for (int c = 0; c < numChannels; ++c)
        {
            const float y = run.out.channel(c)[(size_t)j];
            if (j < delay)
            {
                EXPECT_EQ(y, 0.0f);
                continue;
            }
            const float x = in.channel(c)[(size_t)(j - delay)];
            const int step = j - guardLatency;
            const double limiterLimit = ceilingAt[(size_t)step], guardLimit = ceilingAt[(size_t)j];
            const double limiterGain = ref.gain[(size_t)step];
            const float limited = (float)std::clamp((double)x * limiterGain, -limiterLimit, limiterLimit);
            const bool guarded = run.guardDb[(size_t)j] > 0.0;
            const double guardGain = guarded ? std::pow(10.0, -run.guardDb[(size_t)j] / 20.0) : 1.0;
            const double yRef = std::clamp(limited * guardGain, -guardLimit, guardLimit);
            if (y == (float)yRef)
                ++m.exactSamples;
            if (std::fabs((double)x * limiterGain) >= limiterLimit || std::fabs(limited * guardGain) >= guardLimit)
            {
                // Clamped: only the sample's magnitude is checked, against the clamp's.
                EXPECT_NEAR(std::fabs(y), std::fabs(yRef), 2.4e-7 * std::fabs(yRef)) << "sample " << j;
                ++m.clampedBoth;
                continue;
            }
            if (std::fabs(y) < 1e-30f)
                continue;
            ++m.compared;
            // Where the guard acted, its float output is a second rounding.
            const double error = std::fabs(((double)y / x) / (limiterGain * guardGain) - 1.0);
            if (guarded)
                m.worstGuardedGainError = std::max(m.worstGuardedGainError, error);
            else
                m.worstGainError = std::max(m.worstGainError, error);
        }
        blockMax = std::max(blockMax, ref.reductionDb[(size_t)j] + run.guardDb[(size_t)j]);
        if (j + 1 == run.blockEnds[(size_t)blockIndex])
        {
            const double published = run.published[(size_t)blockIndex];
            m.worstPublishedError = std::max(m.worstPublishedError, std::fabs(published + blockMax));
            blockMax = 0.0;
            ++blockIndex;
        }
    }
    return m;
}

//==============================================================================
TEST(TruePeakLimiter, ConstructedState)
{
    const lm::TruePeakLimiter limiter;
    EXPECT_EQ(limiter.blockGainReductionDb(), 0.0f);
    EXPECT_EQ(limiter.lookahead(), 96);
    EXPECT_EQ(limiter.lastBlock().numSamples, 0);
}

TEST(TruePeakLimiter, LookaheadAndLatencyPerRate)
{
    struct Case
    {
        double rate;
        int lookahead, delay;
    };
    const Case cases[] = {
        {44100.0, 89, 150},   {48000.0, 96, 157}, {88200.0, 177, 238}, {96000.0, 192, 253},
        {192000.0, 384, 445}, {22050.0, 45, 106}, {8000.0, 16, 77},    {100.0, 1, 62},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.rate);
        for (int maxBlock : {1, 16, 512, 4096})
        {
            lm::TruePeakLimiter limiter;
            limiter.prepare(c.rate, maxBlock);
            EXPECT_EQ(limiter.lookahead(), c.lookahead);
            EXPECT_EQ(limiter.latency(), c.delay);
            EXPECT_EQ(limiter.latency() - limiter.lookahead(), oversamplerLatency);
        }
    }
}

TEST(TruePeakLimiter, PassThroughBelowTheCeilingIsTheDelayedInputTimesInputGain)
{
    struct Case
    {
        double rate;
        float inputDb, ceilingDb;
        int channels, blockSize;
    };
    const Case cases[] = {
        {48000.0, 0.0f, -1.0f, 2, 512},  {48000.0, 0.0f, -0.1f, 1, 64},  {44100.0, 0.0f, -6.0f, 2, 333},
        {96000.0, 0.0f, -1.0f, 2, 2048}, {48000.0, 6.0f, -1.0f, 2, 512}, {44100.0, 12.0f, -0.1f, 1, 100},
        {96000.0, 24.0f, -3.0f, 2, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, in " << c.inputDb << ", ceiling " << c.ceilingDb);
        const int n = 6000;
        const int delay = lookaheadFor(c.rate) + oversamplerLatency;
        // Noise whose true peak after the input gain stays 1 dB below the ceiling.
        const double peak = dbToGain(c.ceilingDb - 1.0f) / dbToGain(c.inputDb) / 2.5;
        Stereo in(n);
        in.left = krvtest::whiteNoise(n, 20.0 * std::log10(peak), 3);
        in.right = krvtest::whiteNoise(n, 20.0 * std::log10(peak), 4);
        const auto run = runConstant(c.rate, in, c.channels, c.blockSize, {c.inputDb, c.ceilingDb, 100.0f});

        const double inputGain = dbToGain(c.inputDb);
        ASSERT_LE(*std::max_element(run.detect.begin(), run.detect.end()) * inputGain, dbToGain(c.ceilingDb));
        for (int ch = 0; ch < c.channels; ++ch)
            for (int j = 0; j < n; ++j)
            {
                const float expected =
                    j >= delay ? (float)(in.channel(ch)[(size_t)(j - delay)] * inputGain) : 0.0f;
                ASSERT_EQ(run.out.channel(ch)[(size_t)j], expected) << "channel " << ch << " sample " << j;
            }
        for (float published : run.published)
            EXPECT_EQ(published, 0.0f);
    }
}

// One sample 6 dB over the ceiling, nothing else on its channel; a quiet constant on the other
// channel shows the applied gain sample by sample.
TEST(TruePeakLimiter, SingleSampleOverRampsInEqualStepsAndIsClampedToTheCeiling)
{
    struct Case
    {
        double rate;
        float releaseMs, ceilingDb, inputDb;
    };
    const Case cases[] = {
        {48000.0, 100.0f, -1.0f, 0.0f}, {44100.0, 100.0f, -1.0f, 0.0f}, {96000.0, 1000.0f, -0.1f, 0.0f},
        {48000.0, 10.0f, -6.0f, 0.0f},  {44100.0, 10.0f, -3.0f, 0.0f},  {48000.0, 100.0f, -1.0f, 6.0f},
        {96000.0, 50.0f, -2.0f, 12.0f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, release " << c.releaseMs << ", ceiling "
                                        << c.ceilingDb << ", in " << c.inputDb);
        const int lookahead = lookaheadFor(c.rate);
        const int delay = lookahead + oversamplerLatency;
        const int spikeAt = 1000, n = spikeAt + delay + 3 * lookahead + 200;
        const double inputGain = dbToGain(c.inputDb), ceilingGain = dbToGain(c.ceilingDb);
        const float carrier = 1.0e-3f;
        Stereo in(n);
        in.left[(size_t)spikeAt] = (float)(ceilingGain * std::pow(10.0, 6.0 / 20.0) / inputGain);
        std::fill(in.right.begin(), in.right.end(), carrier);

        const int blockSize = 64;
        const auto run = runConstant(c.rate, in, 2, blockSize, {c.inputDb, c.ceilingDb, c.releaseMs});

        // The spike is its own true-peak estimate, seen 35 samples later.
        const int seen = spikeAt + detectionLag;
        EXPECT_EQ(run.detect[(size_t)seen], in.left[(size_t)spikeAt]);
        EXPECT_EQ(*std::max_element(run.detect.begin() + spikeAt, run.detect.begin() + spikeAt + 200),
                  in.left[(size_t)spikeAt]);

        const double over = 20.0 * std::log10(in.left[(size_t)spikeAt] * inputGain / ceilingGain);
        EXPECT_NEAR(over, 6.0, 1e-5);
        const double step = 6.0 / (c.releaseMs * 0.001 * c.rate);
        const double window = lookahead + 1;
        auto appliedDb = [&](int j)
        { return -20.0 * std::log10(run.out.right[(size_t)j] / (carrier * inputGain)); };
        auto expectedDb = [&](int j)
        {
            const int k = j - seen; // samples since the estimate entered the window
            if (k < 0)
                return 0.0;
            if (k <= lookahead)
                return (k + 1) * over / window;
            const int m = k - lookahead;
            return over - step * m * (m + 1) / 2.0 / window;
        };
        for (int j = delay; j < seen + guardLatency + 2 * lookahead; ++j)
            ASSERT_NEAR(appliedDb(j), expectedDb(j - guardLatency), 2e-6) << "sample " << j;

        // The reduction shows at the output lookahead + 1 samples before the spike leaves, grows
        // by over / (lookahead + 1) per sample and is complete the sample before it leaves.
        const int leaves = spikeAt + delay;
        const int starts = seen + guardLatency;
        EXPECT_EQ(starts, leaves - (lookahead + 1));
        EXPECT_NEAR(appliedDb(starts - 1), 0.0, 1e-6);
        EXPECT_NEAR(appliedDb(starts + 1) - appliedDb(starts), over / window, 2e-6);
        EXPECT_NEAR(appliedDb(leaves - 1), over, 2e-6);
        EXPECT_NEAR(appliedDb(leaves), over - step / window, 2e-6);
        for (double g : run.guardDb)
            ASSERT_EQ(g, 0.0); // a lone sample at the ceiling has no inter-sample peak

        // The clamp sets the spike exactly to the ceiling; nothing else is on the left channel.
        EXPECT_EQ(run.out.left[(size_t)leaves], ceilingAsFloat(c.ceilingDb));
        for (int j = 0; j < n; ++j)
            if (j != leaves)
            {
                ASSERT_EQ(run.out.left[(size_t)j], 0.0f) << j;
            }

        // The block that reaches the full reduction publishes it.
        const int fullBlock = (leaves - 1 - guardLatency) / blockSize;
        EXPECT_NEAR(run.published[(size_t)fullBlock], -over, 1e-5);
        EXPECT_NEAR(run.published[(size_t)fullBlock], -6.0, 1e-4);
        EXPECT_EQ(*std::min_element(run.published.begin(), run.published.end()),
                  run.published[(size_t)fullBlock]);
    }
}

TEST(TruePeakLimiter, ReleaseFallsBySixDecibelsPerReleaseTime)
{
    struct Case
    {
        double rate;
        float releaseMs;
        double stepDb;
    };
    const Case cases[] = {
        {48000.0, 100.0f, 0.00125},        {44100.0, 100.0f, 6.0 / 4410.0},
        {96000.0, 1000.0f, 6.0 / 96000.0}, {48000.0, 10.0f, 0.0125},
        {44100.0, 1000.0f, 6.0 / 44100.0}, {96000.0, 37.0f, 6.0 / (0.037f * 96000.0)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, release " << c.releaseMs);
        const int lookahead = lookaheadFor(c.rate);
        const int delay = lookahead + oversamplerLatency;
        const int loudEnd = (int)(0.2 * c.rate);
        const int n = loudEnd + delay + 4 * lookahead + 400;
        const float carrier = 1.0e-3f;
        Stereo in(n);
        // 12 dB over a -1 dB ceiling, then silence.
        const auto loud = krvtest::sine(c.rate, loudEnd, 997.0, 3.5);
        std::copy(loud.begin(), loud.end(), in.left.begin());
        std::fill(in.right.begin(), in.right.end(), carrier);
        const auto run = runConstant(c.rate, in, 2, 256, {0.0f, -1.0f, c.releaseMs});

        auto appliedDb = [&](int j) { return -20.0 * std::log10(run.out.right[(size_t)j] / carrier); };
        // After the last over has left the window and the average, the curve is a straight line.
        const int from = loudEnd + detectionLag + 64 + 2 * lookahead + 2 + guardLatency;
        const int span = 200;
        ASSERT_GT(appliedDb(from + span), 0.1);
        // Per sample within the rounding of two float output samples (about 1e-6 dB each) ...
        for (int j = from; j < from + span; ++j)
            ASSERT_NEAR(appliedDb(j) - appliedDb(j + 1), c.stepDb, 3e-6) << j;
        // ... and exactly over a longer span.
        EXPECT_NEAR((appliedDb(from) - appliedDb(from + span)) / span, c.stepDb, 1e-8);
    }
}

TEST(TruePeakLimiter, InputGainStartsAtTargetThenGlidesWithFiveMillisecondTimeConstant)
{
    struct Case
    {
        double rate;
        float firstDb, laterDb;
    };
    const Case cases[] = {
        {48000.0, 6.0f, 6.0f}, {48000.0, 0.0f, 6.0f},   {44100.0, 0.0f, 6.0f},  {96000.0, 0.0f, 6.0f},
        {48000.0, 6.0f, 0.0f}, {48000.0, 24.0f, 24.0f}, {44100.0, 0.0f, 24.0f}, {96000.0, 18.0f, 3.0f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.firstDb << " then " << c.laterDb);
        const int delay = lookaheadFor(c.rate) + oversamplerLatency;
        const int firstLength = 1000, n = firstLength + (int)(0.05 * c.rate);
        Stereo in(n);
        // Far below any ceiling even at +24 dB.
        in.left = krvtest::whiteNoise(n, -60.0, 21);
        in.right = krvtest::whiteNoise(n, -60.0, 22);

        lm::TruePeakLimiter limiter;
        limiter.prepare(c.rate, n);
        const std::vector<int> blocks{firstLength, n - firstLength};
        const auto run =
            runLimiter(limiter, in, 2, blocks,
                       [&](int b) {
                           return lm::LimiterSettings{b == 0 ? c.firstDb : c.laterDb, -1.0f, 100.0f};
                       });

        const double first = dbToGain(c.firstDb), later = dbToGain(c.laterDb);
        const double a = std::exp(-1.0 / (c.rate * 0.005));
        // The smoothed gain of each step; output j carries step j - guardLatency.
        std::vector<double> expected((size_t)n);
        double g = first;
        for (int j = 0; j < n; ++j)
        {
            g += ((j < firstLength ? first : later) - g) * (1.0 - a);
            if (j < firstLength)
                ASSERT_EQ(g, first); // no glide in the first block: the full gain at once
            expected[(size_t)j] = g;
        }
        for (int j = delay; j < n; ++j)
            for (int ch = 0; ch < 2; ++ch)
            {
                const double x = in.channel(ch)[(size_t)(j - delay)];
                const double want = expected[(size_t)(j - guardLatency)];
                ASSERT_NEAR(run.out.channel(ch)[(size_t)j] / x / want, 1.0, 6.0e-8) << j;
                if (j - guardLatency < firstLength)
                {
                    ASSERT_EQ(run.out.channel(ch)[(size_t)j], (float)(x * first)) << j;
                }
            }
        // 5 ms after the change the gain has covered 1 - 1/e of the way.
        if (c.firstDb != c.laterDb)
        {
            const int j = firstLength + (int)std::lround(0.005 * c.rate) - 1 + guardLatency;
            const double gj = run.out.left[(size_t)j] / (double)in.left[(size_t)(j - delay)];
            EXPECT_NEAR((gj - first) / (later - first), 1.0 - std::exp(-1.0), 2e-3);
            // The first sample after the change has already moved, but only by a small step.
            const int j0 = firstLength + guardLatency;
            const double g0 = run.out.left[(size_t)j0] / (double)in.left[(size_t)(j0 - delay)];
            EXPECT_NEAR((g0 - first) / (later - first), 1.0 - a, 1e-4);
        }
    }
}

TEST(TruePeakLimiter, MonoEqualsTheLeftChannelOfStereoWithSilentRight)
{
    for (double rate : {44100.0, 48000.0, 96000.0})
        for (float inputDb : {0.0f, 12.0f})
        {
            SCOPED_TRACE(testing::Message() << rate << " Hz, in " << inputDb);
            const int n = (int)(0.6 * rate);
            Stereo in(n);
            in.left = krvtest::programme(rate, n, 5).left;
            Stereo stereoIn = in;
            std::fill(stereoIn.right.begin(), stereoIn.right.end(), 0.0f);

            lm::TruePeakLimiter mono, stereo;
            mono.prepare(rate, 512);
            stereo.prepare(rate, 512);
            const lm::LimiterSettings settings{inputDb, -1.0f, 80.0f};
            const auto blocks = krvtest::randomSplits(n, 512, 8);
            const auto a = runLimiter(mono, in, 1, blocks, [&](int) { return settings; });
            const auto b = runLimiter(stereo, stereoIn, 2, blocks, [&](int) { return settings; });

            EXPECT_TRUE(krvtest::bitEqual(a.out.left, b.out.left));
            EXPECT_EQ(krvtest::firstDifference(a.out.left, b.out.left), -1);
            EXPECT_EQ(a.published, b.published);
            for (float v : b.out.right)
                ASSERT_EQ(v, 0.0f);
            if (inputDb > 0.0f)
            {
                EXPECT_LT(*std::min_element(a.published.begin(), a.published.end()), -1.0f);
            }
            // The right input buffer of the mono call was never written.
            for (int j = 0; j < n; ++j)
                ASSERT_EQ(a.out.right[(size_t)j], in.right[(size_t)j]);
        }
}

TEST(TruePeakLimiter, SilenceGivesSilenceAndNoReduction)
{
    for (double rate : {44100.0, 48000.0, 96000.0})
    {
        const int n = 5000;
        const auto run = runConstant(rate, Stereo(n), 2, 480, {24.0f, -6.0f, 10.0f});
        for (int c = 0; c < 2; ++c)
            for (float v : run.out.channel(c))
                ASSERT_EQ(krvtest::bitsOf(v), 0u);
        for (float p : run.published)
            ASSERT_EQ(p, 0.0f);
    }
}

TEST(TruePeakLimiter, PrepareAgainResetsEveryMemory)
{
    const double rate = 48000.0;
    const int n = 20000;
    const auto noisy = krvtest::randomSignal(n, 31);
    const auto prog = krvtest::programme(rate, n, 32);
    const lm::LimiterSettings settings{9.0f, -2.0f, 300.0f};

    lm::TruePeakLimiter used;
    used.prepare(44100.0, 300);
    runLimiter(used, noisy, 2, krvtest::equalBlocks(n, 300),
               [&](int) {
                   return lm::LimiterSettings{3.0f, -1.0f, 50.0f};
               });
    used.prepare(rate, 512);
    const auto again = runLimiter(used, prog, 2, krvtest::equalBlocks(n, 512), [&](int) { return settings; });
    const auto fresh = runConstant(rate, prog, 2, 512, settings);
    EXPECT_TRUE(krvtest::bitEqual(again.out.left, fresh.out.left));
    EXPECT_TRUE(krvtest::bitEqual(again.out.right, fresh.out.right));
    EXPECT_EQ(again.published, fresh.published);
}

//==============================================================================
struct ReferenceCase
{
    const char* name;
    double rate;
    int channels;
    int seconds10; // length in tenths of a second
    bool programme;
    bool changingSettings;
    int maxBlock;
};

// Test names and failure messages show the case's name rather than its bytes.
void PrintTo(const ReferenceCase& c, std::ostream* os)
{
    *os << c.name;
}

class LimiterReference : public testing::TestWithParam<ReferenceCase>
{
};

TEST_P(LimiterReference, NaiveSlidingMaximumAndAverageGiveTheSameGainCurve)
{
    const auto c = GetParam();
    const int n = (int)(c.rate * c.seconds10 / 10);
    auto in = c.programme ? krvtest::programme(c.rate, n, 77) : krvtest::randomSignal(n, 78);
    if (c.channels == 1)
        std::fill(in.right.begin(), in.right.end(), 0.0f);

    std::vector<lm::LimiterSettings> perBlock;
    const auto blocks = krvtest::randomSplits(n, c.maxBlock, 79);
    krvtest::Rng rng(80);
    for (size_t b = 0; b < blocks.size(); ++b)
    {
        if (c.changingSettings)
            perBlock.push_back({(float)(0.1 * rng.between(0, 240)), (float)(-0.1 * rng.between(1, 60)),
                                (float)rng.between(10, 1000)});
        else
            perBlock.push_back({8.0f, -1.0f, 60.0f});
    }
    const SettingsForBlock settingsFor = [&](int b) { return perBlock[(size_t)b]; };

    lm::TruePeakLimiter limiter;
    limiter.prepare(c.rate, c.maxBlock);
    const auto run = runLimiter(limiter, in, c.channels, blocks, settingsFor);

    // Detection follows JUCE's oversampler within the rounding of its fused multiply-adds; the
    // gain curve is then checked exactly on the limiter's own detection.
    const auto detect = referenceDetection(in, c.channels);
    double worstDetection = 0.0;
    for (size_t i = 0; i < detect.size(); ++i)
        worstDetection = std::max(worstDetection, (double)(std::fabs(detect[i] - run.detect[i]) / std::max(1.0f, detect[i])));
    EXPECT_LE(worstDetection, 5e-7); // relative above full scale: the test material reaches +18 dBFS

    const auto ref = referenceCurve(c.rate, run.detect, blocks, settingsFor);
    const int delay = lookaheadFor(c.rate) + oversamplerLatency;
    const auto m = compareWithReference(in, c.channels, run, ref, delay, settingsFor);
    const double maxReduction = *std::max_element(ref.reductionDb.begin(), ref.reductionDb.end());
    std::printf(
        "[ reference ] %-26s %6d samples, %5d compared, %5d clamped, %6.2f%% bit-equal, worst gain error "
        "%.3g, worst published error %.3g dB, deepest reduction %.1f dB\n",
        c.name, n * c.channels, m.compared, m.clampedBoth, 100.0 * m.exactSamples / (n * c.channels),
        m.worstGainError, m.worstPublishedError, maxReduction);
    EXPECT_GT(maxReduction, 3.0); // the material really is limited
    EXPECT_GT(m.compared, n * c.channels / 2);
    EXPECT_LE(m.worstGainError, 6.2e-8); // the float rounding of the output sample, nothing more
    EXPECT_LE(m.worstGuardedGainError, 1.3e-7);
    EXPECT_LE(m.worstPublishedError, 1.0e-5);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, LimiterReference,
    testing::Values(ReferenceCase{"programme_48k_stereo", 48000.0, 2, 30, true, false, 512},
                    ReferenceCase{"programme_44k1_stereo", 44100.0, 2, 20, true, false, 333},
                    ReferenceCase{"programme_96k_mono", 96000.0, 1, 15, true, false, 2048},
                    ReferenceCase{"random_48k_stereo", 48000.0, 2, 30, false, false, 4096},
                    ReferenceCase{"random_44k1_mono_changing", 44100.0, 1, 20, false, true, 256},
                    ReferenceCase{"programme_48k_changing", 48000.0, 2, 20, true, true, 128},
                    ReferenceCase{"random_96k_stereo_changing", 96000.0, 2, 15, false, true, 1024}),
    [](const testing::TestParamInfo<ReferenceCase>& info) { return std::string(info.param.name); });

// With one-sample blocks the published value is the reduction of that very sample.
TEST(TruePeakLimiter, PerSampleReductionMatchesTheReference)
{
    const double rate = 48000.0;
    const int n = 24000;
    const auto in = krvtest::programme(rate, n, 90);
    const std::vector<int> blocks((size_t)n, 1);
    const SettingsForBlock settingsFor = [](int) { return lm::LimiterSettings{10.0f, -0.5f, 40.0f}; };
    lm::TruePeakLimiter limiter;
    limiter.prepare(rate, 16);
    const auto run = runLimiter(limiter, in, 2, blocks, settingsFor);
    const auto ref = referenceCurve(rate, run.detect, blocks, settingsFor);
    int reduced = 0;
    for (int j = 0; j < n; ++j)
    {
        const float expected = (float)-(ref.reductionDb[(size_t)j] + run.guardDb[(size_t)j]);
        ASSERT_NEAR(run.published[(size_t)j], expected, std::fabs(expected) * 2.4e-7 + 1e-9) << j;
        reduced += ref.reductionDb[(size_t)j] > 0.0;
    }
    EXPECT_GT(reduced, n / 4);
}

//==============================================================================
TEST(TruePeakLimiter, BlockSizeDoesNotChangeTheResult)
{
    struct Case
    {
        double rate;
        int channels;
        bool programme;
        lm::LimiterSettings settings;
    };
    const Case cases[] = {
        {48000.0, 2, true, {6.0f, -1.0f, 100.0f}},
        {44100.0, 1, false, {12.0f, -0.1f, 10.0f}},
        {96000.0, 2, false, {24.0f, -6.0f, 1000.0f}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
        const int n = (int)(0.5 * c.rate);
        auto in = c.programme ? krvtest::programme(c.rate, n, 41) : krvtest::randomSignal(n, 42);
        // After the blocks, the same continuation: every memory left behind shows in its output.
        const auto next = krvtest::randomSignal(n / 4, 44);
        auto run = [&](int maxBlock, const std::vector<int>& blocks)
        {
            lm::TruePeakLimiter limiter;
            limiter.prepare(c.rate, maxBlock);
            auto r = runLimiter(limiter, in, c.channels, blocks, [&](int) { return c.settings; });
            auto after = runLimiter(limiter, next, c.channels, krvtest::equalBlocks(next.size(), maxBlock),
                                    [&](int) { return c.settings; });
            return std::make_pair(r, after.out);
        };
        const auto whole = run(n, {n});
        const auto single = run(16, std::vector<int>((size_t)n, 1));
        const auto random = run(700, krvtest::randomSplits(n, 700, 43));
        const auto host = run(512, krvtest::equalBlocks(n, 512));
        for (const auto* other : {&single, &random, &host})
        {
            EXPECT_EQ(krvtest::firstDifference(whole.first.out.left, other->first.out.left), -1);
            EXPECT_EQ(krvtest::firstDifference(whole.first.out.right, other->first.out.right), -1);
            EXPECT_EQ(krvtest::firstDifference(whole.second.left, other->second.left), -1);
            EXPECT_EQ(krvtest::firstDifference(whole.second.right, other->second.right), -1);
        }
        EXPECT_LT(whole.first.published[0], -1.0f);
        // The one-block run publishes the deepest reduction of all the small blocks.
        EXPECT_EQ(whole.first.published[0],
                  *std::min_element(single.first.published.begin(), single.first.published.end()));
    }
}

//==============================================================================
TEST(TruePeakLimiter, NoOutputSampleExceedsTheCeilingWhileSettingsMove)
{
    // Input gain, ceiling and release jump at random block boundaries. A rising input gain reaches
    // audio that was detected at the lower gain: the final clamp must catch it.
    for (double rate : {44100.0, 48000.0, 96000.0})
    {
        const int n = (int)(0.8 * rate);
        auto in = krvtest::programme(rate, n, 51);
        const auto square = krvtest::fullScaleSquare(rate, n);
        for (int j = n / 2; j < n; ++j)
            in.right[(size_t)j] = square[(size_t)j];
        const auto blocks = krvtest::randomSplits(n, 2048, 52);
        std::vector<lm::LimiterSettings> perBlock;
        krvtest::Rng rng(53);
        for (size_t b = 0; b < blocks.size(); ++b)
            perBlock.push_back({(float)(0.1 * rng.between(0, 240)), (float)(-0.1 * rng.between(1, 60)),
                                (float)rng.between(10, 1000)});
        lm::TruePeakLimiter limiter;
        limiter.prepare(rate, 2048);
        const auto run = runLimiter(limiter, in, 2, blocks, [&](int b) { return perBlock[(size_t)b]; });
        int start = 0, atCeiling = 0;
        for (size_t b = 0; b < blocks.size(); ++b)
        {
            const float ceiling = ceilingAsFloat(perBlock[b].ceilingDb);
            for (int j = start; j < start + blocks[b]; ++j)
                for (int c = 0; c < 2; ++c)
                {
                    ASSERT_LE(std::fabs(run.out.channel(c)[(size_t)j]), ceiling) << j;
                    atCeiling += std::fabs(run.out.channel(c)[(size_t)j]) >= ceiling * 0.944f;
                }
            start += blocks[b];
        }
        std::printf("[ clamp     ] %.0f Hz: %d of %d samples within 0.5 dB of the ceiling\n", rate, atCeiling, 2 * n);
        EXPECT_GT(atCeiling, 0); // the material really pushes against the ceiling
    }
}

// Without the processor's input mend the limiter still keeps every output sample finite and
// inside the ceiling (NaN-safe clamp, capped detection level).
TEST(TruePeakLimiter, NonFiniteInputNeverLeavesTheCeiling)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float bad : {nan, inf, -inf, 1.0e30f, FLT_MAX})
        for (int channels : {1, 2})
        {
            SCOPED_TRACE(testing::Message() << bad << ", " << channels << " channels");
            const double rate = 48000.0;
            const int n = 20000;
            auto in = krvtest::programme(rate, n, 61);
            for (int j = 5000; j < 5100; ++j)
                in.left[(size_t)j] = bad;
            in.right[7000] = bad;
            const auto run = runConstant(rate, in, channels, 512, {12.0f, -1.0f, 10.0f});
            const float ceiling = ceilingAsFloat(-1.0f);
            for (int c = 0; c < channels; ++c)
                for (float v : run.out.channel(c))
                    ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= ceiling) << v;
            for (float p : run.published)
                ASSERT_TRUE(std::isfinite(p) && p <= 0.0f);
        }
}
} // namespace
