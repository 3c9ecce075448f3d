// lm::ColourStage: the three modes against an independent reference, the documented edge cases
// as tables, mode switches, block-size invariance and mono.
#include "engine/colour/ColourStage.h"
#include "engine/common/FastMath.h"

#include "support/EngineSignals.h"
#include "support/JuceOversampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numeric>
#include <vector>

namespace
{
using krvtest::Stereo;

// Delay of the stage in base-rate samples, the same in the three modes. The reference, the lag
// checks and the plateau windows all count with it.
constexpr int latency = 61;
// Drive used unless a test passes its own: 3 dB is a gain of 1.4125.
constexpr float driveDb = 3.0f;

// Processes a copy of `in` block by block and returns it. The lengths in `blocks` must not add up
// to more than in.size(), and the callers keep each within the size they gave to prepare().
// modeFor receives the block's index, so a test can change the mode between blocks. The stage is
// not reset here: its memories carry on from any earlier run.
Stereo runStage(lm::ColourStage& stage, const Stereo& in, int numChannels, const std::vector<int>& blocks,
                const std::function<int(int)>& modeFor, float drive = driveDb)
{
    Stereo out = in;
    int start = 0;
    for (size_t b = 0; b < blocks.size(); ++b)
    {
        float* channels[2] = {out.left.data() + start, out.right.data() + start};
        stage.process(channels, numChannels, blocks[b], modeFor((int)b), drive);
        start += blocks[b];
    }
    return out;
}

// Runs one mode from start to end on a newly prepared stage, so that the result depends on nothing
// that ran before.
Stereo runMode(double rate, const Stereo& in, int numChannels, int mode, int blockSize = 512,
               float drive = driveDb)
{
    lm::ColourStage stage;
    stage.prepare(rate, blockSize);
    return runStage(
        stage, in, numChannels, krvtest::equalBlocks(in.size(), blockSize), [mode](int) { return mode; }, drive);
}

// The curves exactly as described: single precision, drive d, slope-normalised.
float curve(float s, int mode, float drive)
{
    // Decibels to a linear gain: 3 dB gives 10^(3/20) = 1.4125.
    const float d = (float)std::pow(10.0, drive / 20.0);
    const float t = std::tanh(0.25f);
    // Slope of the curve at zero input before the drive. For tanh shifted by 0.25 it is 1 -
    // tanh(0.25)^2 = 0.940; for the arctangent the factors pi/2 and 2/pi cancel, which leaves 1.
    const float slope = mode == 2 ? 1.0f : 1.0f - t * t;
    // Subtracting t makes zero input give zero output in spite of the 0.25 shift. The shift also
    // makes positive input saturate sooner: at 3 dB, +1 gives 0.686 / 1.328 = 0.516, but -1 gives
    // -1.067 / 1.328 = -0.803.
    const float y = mode == 2 ? std::atan(d * s * 1.5707964f) * 0.63661975f : std::tanh(d * s + 0.25f) - t;
    return y / (d * slope);
}

// Coefficients already divided by a0. The recursion subtracts a1 and a2, so their signs must
// follow that convention.
struct HighPass
{
    double b0, b1, b2, a1, a2;
};

// Second-order high-pass from the well-known audio EQ cookbook formulas, with Q = sqrt(0.5). The
// cut-off is 10 Hz but at most 0.45 of the rate, which keeps it below half the rate: at a rate of
// 20 Hz it is 9 Hz.
HighPass cookbookHighPass(double rate)
{
    const double fc = std::min(0.45 * rate, 10.0);
    const double w = fc * 2.0 * 3.14159265358979323846 / rate;
    const double alpha = std::sin(w) / (2.0 * std::sqrt(0.5));
    const double a0 = 1.0 + alpha, cw = std::cos(w);
    return {(1.0 + cw) * 0.5 / a0, -(1.0 + cw) / a0, (1.0 + cw) * 0.5 / a0, -2.0 * cw / a0,
            (1.0 - alpha) / a0};
}

// Independent reference: its own oversampler in the same configuration over the whole signal,
// the curve, the downsampler, the high-pass and a plain index delay; no code shared with the stage.
Stereo referenceStage(double rate, const Stereo& in, int numChannels, int mode, float drive = driveDb)
{
    using OS = juce::dsp::Oversampling<float>;
    OS os(2, 2, OS::filterHalfBandFIREquiripple, true, true);
    const int n = in.size();
    // The whole signal goes through as a single block, so the oversampler must be prepared for n
    // samples.
    os.initProcessing((size_t)n);
    // `wet` is processed in place: the block below points into it, and processSamplesDown() writes
    // the result back there. `in` stays untouched for the dry path.
    Stereo wet = in;
    float* channels[2] = {wet.left.data(), wet.right.data()};
    juce::dsp::AudioBlock<float> block(channels, (size_t)numChannels, (size_t)n);
    auto up = os.processSamplesUp(block);
    // The upsampled block refers to the oversampler's own memory. Changing it in place is what
    // passes the curve's output on to processSamplesDown().
    for (size_t c = 0; c < up.getNumChannels(); ++c)
        for (size_t i = 0; i < up.getNumSamples(); ++i)
            up.getChannelPointer(c)[i] = curve(up.getChannelPointer(c)[i], mode, drive);
    os.processSamplesDown(block);

    const auto hp = cookbookHighPass(rate);
    Stereo out = in;
    for (int c = 0; c < numChannels; ++c)
    {
        // Transposed direct form II with two memories in double precision. They start at zero for
        // each channel, as after prepare().
        double s1 = 0.0, s2 = 0.0;
        for (int j = 0; j < n; ++j)
        {
            const double x = wet.channel(c)[(size_t)j];
            const double y = x * hp.b0 + s1;
            s1 = x * hp.b1 - y * hp.a1 + s2;
            s2 = x * hp.b2 - y * hp.a2;
            // A plain shift: output sample 61 is input sample 0, and the 61 samples before it are
            // zero.
            const float dry = j >= latency ? in.channel(c)[(size_t)(j - latency)] : 0.0f;
            // Only mode 1 uses the high-pass output. Mode 2 takes the downsampled signal as it is,
            // and mode 0 skips the oversampler altogether.
            out.channel(c)[(size_t)j] = mode == 0 ? dry : mode == 1 ? (float)y : wet.channel(c)[(size_t)j];
        }
    }
    return out;
}

// Average over the half-open range [from, to), which must not be empty because its length is the
// divisor. The 0.0 start value makes the sum run in double precision.
double mean(const std::vector<float>& v, int from, int to)
{
    return std::accumulate(v.begin() + from, v.begin() + to, 0.0) / (to - from);
}

double rms(const std::vector<float>& v, int from, int to)
{
    double sum = 0.0;
    for (int i = from; i < to; ++i)
        sum += (double)v[(size_t)i] * v[(size_t)i];
    return std::sqrt(sum / (to - from));
}

//==============================================================================
TEST(ColourStage, ConstructedState)
{
    // Before prepare() the stage must report no delay and an empty kernel name, and its filter
    // must be the identity: b0 = 1 with the rest zero means y = x.
    const lm::ColourStage stage;
    EXPECT_EQ(stage.latency(), 0);
    EXPECT_STREQ(stage.kernelName(), "");
    const auto h = stage.highPassDesign();
    EXPECT_EQ(h.b0, 1.0);
    EXPECT_EQ(h.b1, 0.0);
    EXPECT_EQ(h.b2, 0.0);
    EXPECT_EQ(h.a1, 0.0);
    EXPECT_EQ(h.a2, 0.0);
}

TEST(ColourStage, PrepareGivesSixtyOneSamplesATenHertzHighPassAndClearsEveryMemory)
{
    struct Case
    {
        double rate, fc;
    };
    // The last case is there for the limit on the cut-off: 0.45 * 20 = 9 Hz is less than 10 Hz. In
    // the other cases the 10 Hz applies.
    for (const Case c : {Case{44100.0, 10.0}, Case{48000.0, 10.0}, Case{88200.0, 10.0}, Case{96000.0, 10.0},
                         Case{192000.0, 10.0}, Case{20.0, 9.0}})
    {
        SCOPED_TRACE(c.rate);
        lm::ColourStage stage, fresh;
        // Dirty it first: prepare must clear the delay and the filter memories, so that it then
        // gives exactly what a fresh stage gives.
        stage.prepare(c.rate, 256);
        // Mode 1 is used because its output depends on the high-pass memories as well as on the
        // oversampler's, so leftovers in either would show in the comparison.
        runStage(stage, krvtest::randomSignal(1000, 3), 2, krvtest::equalBlocks(1000, 256), [](int) { return 1; });
        // A larger maximum than the first time, so preparing again with another block size is
        // covered too.
        stage.prepare(c.rate, 300);
        fresh.prepare(c.rate, 300);
        EXPECT_EQ(stage.latency(), latency);
        const auto probe = krvtest::randomSignal(2000, 4);
        const auto a = runStage(stage, probe, 2, krvtest::equalBlocks(2000, 300), [](int) { return 1; });
        const auto b = runStage(fresh, probe, 2, krvtest::equalBlocks(2000, 300), [](int) { return 1; });
        EXPECT_TRUE(krvtest::bitEqual(a.left, b.left));
        EXPECT_TRUE(krvtest::bitEqual(a.right, b.right));

        // The design is worked out again here and compared to within rounding. b2 must equal b0
        // exactly, as both come from the same expression.
        const auto h = stage.highPassDesign();
        const double w = c.fc * 2.0 * 3.14159265358979323846 / c.rate;
        const double alpha = std::sin(w) / (2.0 * std::sqrt(0.5)), a0 = 1.0 + alpha;
        EXPECT_NEAR(h.b0, (1.0 + std::cos(w)) * 0.5 / a0, 1e-15);
        EXPECT_NEAR(h.b1, -(1.0 + std::cos(w)) / a0, 1e-15);
        EXPECT_EQ(h.b2, h.b0);
        EXPECT_NEAR(h.a1, -2.0 * std::cos(w) / a0, 1e-15);
        EXPECT_NEAR(h.a2, (1.0 - alpha) / a0, 1e-15);
    }
    // Fixed numbers for 48 kHz, so that a mistake made both in the stage and in the formulas above
    // would still be noticed.
    lm::ColourStage stage;
    stage.prepare(48000.0, 512);
    const auto h = stage.highPassDesign();
    EXPECT_NEAR(h.b0, 0.999074828, 1e-9);
    EXPECT_NEAR(h.b1, -1.998149655, 1e-9);
    EXPECT_NEAR(h.a1, -1.998148799, 1e-9);
    EXPECT_NEAR(h.a2, 0.998150511, 1e-9);
}

// Checks curve() itself rather than the stage, because the reference and several expected levels
// below rest on it.
TEST(ColourStage, CurvesHaveUnitSlopeAndTheDescribedLevels)
{
    struct Case
    {
        int mode;
        float input, expected, tolerance;
    };
    // Inputs of 1e6 show the limits at 3 dB of drive. Mode 2 ends at 1 / 1.4125 = 0.708 on both
    // sides; mode 1 ends at (1 - 0.245) / 1.328 = 0.569 above and -(1 + 0.245) / 1.328 = -0.938
    // below.
    const Case cases[] = {
        {2, 1.0f, 0.517f, 5e-4f},   {2, -1.0f, -0.517f, 5e-4f}, {1, 1.0f, 0.516f, 5e-4f},
        {1, -1.0f, -0.803f, 5e-4f}, {2, 1e6f, 0.708f, 5e-4f},   {2, -1e6f, -0.708f, 5e-4f},
        {1, 1e6f, 0.569f, 5e-4f},   {1, -1e6f, -0.938f, 5e-4f}, {2, 0.0f, 0.0f, 0.0f},
        {1, 0.0f, 0.0f, 0.0f},      {0, 0.0f, 0.0f, 0.0f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(curve(c.input, c.mode, driveDb), c.expected, c.tolerance) << c.mode << " " << c.input;
    // At 1e-4 the curve is nearly a straight line, so output divided by input gives its slope at
    // zero.
    for (int mode : {1, 2})
        EXPECT_NEAR(curve(1e-4f, mode, driveDb) / 1e-4f, 1.0f, 1e-4f) << mode;
    EXPECT_NEAR((float)std::pow(10.0, 3.0 / 20.0), 1.4125376f, 1e-7f);
    EXPECT_NEAR(1.0f - std::tanh(0.25f) * std::tanh(0.25f), 0.94001484f, 1e-7f);
}

//==============================================================================
TEST(ColourStage, CleanIsTheInputDelayedBySixtyOneSamplesBitForBit)
{
    // Arithmetic that flushes subnormals to zero would lose this value, so it shows whether Clean
    // really passes the samples on unchanged.
    const float tiny = 1.0e-40f; // subnormal
    for (double rate : {44100.0, 48000.0, 96000.0})
        for (int channels : {1, 2})
            for (int blockSize : {1, 64, 512})
            {
                SCOPED_TRACE(testing::Message()
                             << rate << " Hz, " << channels << " ch, blocks " << blockSize);
                const int n = 3000;
                auto in = krvtest::randomSignal(n, 7);
                // Samples that processing could easily alter: a negative zero, a subnormal and
                // levels far beyond full scale. The one in the right channel is checked only in
                // the stereo runs.
                in.left[100] = -0.0f;
                in.left[101] = tiny;
                in.left[102] = 1.0e5f;
                in.right[103] = -7.5e3f;
                const auto out = runMode(rate, in, channels, 0, blockSize);
                for (int c = 0; c < channels; ++c)
                    for (int j = 0; j < n; ++j)
                    {
                        // Compared by bits because -0.0f == 0.0f holds for floats, so an ordinary
                        // comparison would miss a lost sign. The first 61 samples must be positive
                        // zero.
                        const float expected = j >= latency ? in.channel(c)[(size_t)(j - latency)] : 0.0f;
                        ASSERT_EQ(krvtest::bitsOf(out.channel(c)[(size_t)j]), krvtest::bitsOf(expected)) << j;
                    }
            }
}

// One row of the comparison. maxBlock is both the size given to prepare() and the upper limit of
// the random block lengths; `programme` chooses music-like material instead of random noise with
// jumps and spikes.
struct ReferenceCase
{
    const char* name;
    double rate;
    int channels, mode, maxBlock;
    bool programme;
    float drive;
};

// Test names and failure messages show the case's name rather than its bytes.
void PrintTo(const ReferenceCase& c, std::ostream* os)
{
    *os << c.name;
}

class ColourReference : public testing::TestWithParam<ReferenceCase>
{
};

// The stage gets the signal in random blocks while the reference takes it whole, so an error at a
// block boundary shows up as well as one in the curve.
TEST_P(ColourReference, StageFollowsTheIndependentReference)
{
    const auto c = GetParam();
    const int n = (int)(0.5 * c.rate);
    auto in = c.programme ? krvtest::programme(c.rate, n, 12) : krvtest::randomSignal(n, 13);
    lm::ColourStage stage;
    stage.prepare(c.rate, c.maxBlock);
    const auto out = runStage(
        stage, in, c.channels, krvtest::randomSplits(n, c.maxBlock, 14), [&](int) { return c.mode; },
        c.drive);
    const auto ref = referenceStage(c.rate, in, c.channels, c.mode, c.drive);
    // The stage's curves are vectorised approximations (within 2e-7 of the library's); Clean is
    // the delayed input either way.
    double worst = 0.0;
    // Only the channels that were processed are compared; in a mono case the right one is left
    // out.
    for (int ch = 0; ch < c.channels; ++ch)
        for (int j = 0; j < n; ++j)
            worst = std::max(worst, (double)std::fabs(out.channel(ch)[(size_t)j] - ref.channel(ch)[(size_t)j]));
    // Clean has no tolerance at all, since its samples are only delayed.
    EXPECT_LE(worst, c.mode == 0 ? 0.0 : 1e-6);
}

// The cases cover the three modes, one and two channels, three rates and drives of 0, 3 and 9 dB.
// The last argument turns each name into a part of the test's name, where GoogleTest accepts only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Signals, ColourReference,
                         testing::Values(ReferenceCase{"warm_48k_programme", 48000.0, 2, 1, 512, true, 3.0f},
                                         ReferenceCase{"tape_48k_programme", 48000.0, 2, 2, 512, true, 3.0f},
                                         ReferenceCase{"clean_48k_programme", 48000.0, 2, 0, 512, true, 3.0f},
                                         ReferenceCase{"warm_44k1_random_mono", 44100.0, 1, 1, 100, false,
                                                       3.0f},
                                         ReferenceCase{"tape_96k_random", 96000.0, 2, 2, 2048, false, 3.0f},
                                         ReferenceCase{"warm_96k_programme", 96000.0, 2, 1, 64, true, 3.0f},
                                         ReferenceCase{"tape_44k1_drive_0", 44100.0, 2, 2, 333, true, 0.0f},
                                         ReferenceCase{"warm_48k_drive_9", 48000.0, 1, 1, 777, false, 9.0f}),
                         [](const testing::TestParamInfo<ReferenceCase>& info)
                         { return std::string(info.param.name); });

// An amplitude of 0.01 keeps the signal on the nearly straight part of the curves, so neither the
// level nor the waveform should change noticeably.
TEST(ColourStage, SmallSineKeepsItsLevelAndIsDelayedSixtyOneSamples)
{
    struct Case
    {
        double rate, hz;
        int mode;
    };
    for (const Case c : {Case{48000.0, 1000.0, 1}, Case{48000.0, 1000.0, 2}, Case{44100.0, 1000.0, 1},
                         Case{44100.0, 1000.0, 2}, Case{96000.0, 1000.0, 1}, Case{96000.0, 1000.0, 2},
                         Case{48000.0, 100.0, 1}, Case{48000.0, 100.0, 2}, Case{48000.0, 10000.0, 1},
                         Case{48000.0, 10000.0, 2}})
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.hz << " Hz sine, mode " << c.mode);
        const int n = (int)c.rate;
        Stereo in(n);
        in.left = krvtest::sine(c.rate, n, c.hz, 0.01);
        const auto out = runMode(c.rate, in, 1, c.mode);
        const int from = n / 2, to = n; // whole periods at every rate used here
        // The input's window starts 61 samples earlier than the output's, so both cover the same
        // stretch of the sine.
        const double levelDb =
            20.0 * std::log10(rms(out.left, from, to) / rms(in.left, from - latency, to - latency));
        EXPECT_NEAR(levelDb, 0.0, 0.1);
        if (c.hz != 1000.0)
            continue; // a 100 Hz sine carries the high-pass's phase lead; 10 kHz repeats every 4.8 samples
        // The best-matching whole-sample delay is 61, and the waveform follows the input closely.
        int bestLag = -1;
        double bestError = 1e9;
        // The 23 lags tried span less than one period of 1 kHz, which is 44.1 samples at the
        // lowest rate, so a match one period away cannot win.
        for (int lag = 50; lag <= 72; ++lag)
        {
            double error = 0.0;
            for (int j = from; j < to; ++j)
                error += std::pow(out.left[(size_t)j] - in.left[(size_t)(j - lag)], 2.0);
            if (error < bestError)
                bestError = error, bestLag = lag;
        }
        EXPECT_EQ(bestLag, latency);
        // The limit is an RMS error of 0.0002.
        EXPECT_LT(std::sqrt(bestError / (to - from)), 0.01 * 0.02); // within 2 % of the amplitude
    }
}

// White noise resembles itself at no other shift, so this search can run from 0 to 130 without the
// false matches that a periodic signal would give. Its peak of 0.01 keeps the curves nearly
// linear.
TEST(ColourStage, LowLevelNoiseComesOutSixtyOneSamplesLaterInEveryMode)
{
    for (double rate : {44100.0, 48000.0, 96000.0})
        for (int mode : {0, 1, 2})
        {
            const int n = 20000;
            Stereo in(n);
            in.left = krvtest::whiteNoise(n, -40.0, 5);
            const auto out = runMode(rate, in, 1, mode);
            int bestLag = -1;
            double bestError = 1e9;
            for (int lag = 0; lag <= 130; ++lag)
            {
                double error = 0.0;
                // The sum starts at sample 10000, so j - lag stays inside the signal and the
                // start-up is left out.
                for (int j = n / 2; j < n; ++j)
                    error += std::pow(out.left[(size_t)j] - in.left[(size_t)(j - lag)], 2.0);
                if (error < bestError)
                    bestError = error, bestLag = lag;
            }
            EXPECT_EQ(bestLag, latency) << rate << " Hz, mode " << mode;
        }
}

TEST(ColourStage, WarmIsAsymmetricAndRemovesItsDcTapeIsSymmetricAndKeepsInputDc)
{
    for (double rate : {44100.0, 48000.0, 96000.0})
    {
        SCOPED_TRACE(rate);
        // Two seconds in all. The first gives the high-pass time to settle; the second is measured
        // and holds 100 whole periods of the 100 Hz sine, so the sine itself adds nothing to the
        // mean.
        const int n = 2 * (int)rate, from = n / 2;
        Stereo strong(n);
        strong.left = krvtest::sine(rate, n, 100.0, 1.0);
        const auto warm = runMode(rate, strong, 1, 1);
        const auto tape = runMode(rate, strong, 1, 2);
        const auto top = [&](const Stereo& s)
        { return *std::max_element(s.left.begin() + from, s.left.end()); };
        const auto bottom = [&](const Stereo& s)
        { return *std::min_element(s.left.begin() + from, s.left.end()); };

        // Warm: the positive half-waves are compressed harder; the curve's own DC would be large...
        double curveDc = 0.0;
        // The curve is applied straight to the input samples here, without oversampling, to get
        // the DC that Warm would have without its high-pass.
        for (int j = from; j < n; ++j)
            curveDc += curve(strong.left[(size_t)j], 1, driveDb);
        curveDc /= n - from;
        EXPECT_LT(curveDc, -0.05);
        // Removing the negative DC shifts both peaks upwards, so less asymmetry remains than the
        // curve's own 0.803 against 0.516.
        EXPECT_GT(-bottom(warm) - top(warm), 0.05);
        // ... but the high-pass leaves none of it.
        EXPECT_NEAR(mean(warm.left, from, n), 0.0, 1e-4);

        // Tape: symmetric, nothing to remove.
        EXPECT_NEAR(top(tape) + bottom(tape), 0.0, 1e-3);
        EXPECT_NEAR(mean(tape.left, from, n), 0.0, 1e-4);

        // Input that carries DC: Tape keeps it (through its curve), Warm removes it.
        Stereo offset(n);
        // With the offset of 0.2 added, the input runs from -0.1 to 0.5.
        offset.left = krvtest::sine(rate, n, 100.0, 0.3);
        for (auto& s : offset.left)
            s += 0.2f;
        double tapeDc = 0.0;
        for (int j = from; j < n; ++j)
            tapeDc += curve(offset.left[(size_t)j], 2, driveDb);
        tapeDc /= n - from;
        EXPECT_NEAR(mean(runMode(rate, offset, 1, 2).left, from, n), tapeDc, 2e-3);
        // Makes sure that the DC compared above is a substantial one, so the check cannot pass
        // with both values near zero.
        EXPECT_GT(tapeDc, 0.15);
        EXPECT_NEAR(mean(runMode(rate, offset, 1, 1).left, from, n), 0.0, 1e-4);
    }
}

TEST(ColourStage, TapeSquareSettlesOnPlateausOfAbout0517)
{
    for (double rate : {44100.0, 48000.0, 96000.0})
    {
        SCOPED_TRACE(rate);
        // 240 samples at 48 kHz. At 44.1 kHz the 220.5 is cut to 220, which makes the square about
        // 100.2 Hz.
        const int half = (int)(rate / 200.0); // 100 Hz, whole-sample half periods
        const int n = 40 * half;
        Stereo in(n);
        for (int j = 0; j < n; ++j)
            in.left[(size_t)j] = (j / half) % 2 == 0 ? 1.0f : -1.0f;
        in.right = in.left;
        const auto tape = runMode(rate, in, 2, 2);
        const auto warm = runMode(rate, in, 2, 1);
        // The middle half of each late plateau, after the filters' ringing.
        for (int p = 20; p < 38; ++p)
        {
            const float sign = p % 2 == 0 ? 1.0f : -1.0f;
            // Plateau p starts at p * half in the input and 61 samples later in the output. At 48
            // kHz, p = 20 gives the range from 4921 up to but not including 5041.
            const int a = p * half + latency + half / 4, b = p * half + latency + 3 * half / 4;
            for (int j = a; j < b; ++j)
            {
                ASSERT_NEAR(tape.left[(size_t)j], sign * 0.517f, 2e-3f) << j;
                ASSERT_EQ(tape.left[(size_t)j], tape.right[(size_t)j]);
            }
        }
        // Warm: +1 gives 0.516 and -1 gives -0.803; the high-pass centres the square but keeps the
        // step between the plateaus.
        const int p = 30;
        // Plateau 30 is even and so positive, and the next one is negative; each is read at its
        // middle. Their difference is compared rather than the levels, because the high-pass moves
        // both.
        const float up = warm.left[(size_t)(p * half + latency + half / 2)];
        const float down = warm.left[(size_t)((p + 1) * half + latency + half / 2)];
        EXPECT_NEAR(up - down, 0.516f + 0.803f, 0.03f);
    }
}

//==============================================================================
// Runs the stage with mode(b) per block; returns the output.
Stereo runModes(double rate, const Stereo& in, const std::vector<int>& blocks, const std::vector<int>& modes)
{
    // Prepared for 512, so no block may be longer, and `modes` needs an entry for each block.
    lm::ColourStage stage;
    stage.prepare(rate, 512);
    return runStage(stage, in, 2, blocks, [&](int b) { return modes[(size_t)b]; });
}

TEST(ColourStage, SwitchingBetweenCleanAndWarmContinuesEachSignalBitForBit)
{
    // Clean and Warm run the same curve all along; a switch only picks the other signal.
    for (double rate : {44100.0, 48000.0})
    {
        const int n = 30000;
        const auto in = krvtest::programme(rate, n, 21);
        const auto blocks = krvtest::randomSplits(n, 512, 22);
        std::vector<int> modes;
        krvtest::Rng rng(23);
        for (size_t b = 0; b < blocks.size(); ++b)
            modes.push_back(rng.between(0, 1));
        const auto out = runModes(rate, in, blocks, modes);
        // Two runs with one mode throughout, over the same blocks. Each block of the switched run
        // must match the run of the mode it was processed in.
        const Stereo single[2] = {runModes(rate, in, blocks, std::vector<int>(blocks.size(), 0)),
                                  runModes(rate, in, blocks, std::vector<int>(blocks.size(), 1))};
        int start = 0, switches = 0;
        for (size_t b = 0; b < blocks.size(); ++b)
        {
            switches += b > 0 && modes[b] != modes[b - 1];
            for (int c = 0; c < 2; ++c)
                for (int j = start; j < start + blocks[b]; ++j)
                    ASSERT_EQ(krvtest::bitsOf(out.channel(c)[(size_t)j]),
                              krvtest::bitsOf(single[modes[b]].channel(c)[(size_t)j]))
                        << "block " << b << " sample " << j;
            start += blocks[b];
        }
        // Guards against a draw of modes with hardly any switches, which would pass without
        // testing anything.
        EXPECT_GT(switches, 10);
    }
}

// Tape runs the other curve through the same oversampler, and Warm's high-pass has followed the
// Tape signal meanwhile; a switch that involves Tape therefore has a short transition, but no gap
// and no change of latency. Figures measured at 48 kHz on programme material.
TEST(ColourStage, SwitchingToOrFromTapeConvergesToTheSingleModeSignal)
{
    const double rate = 48000.0;
    // The switch falls at sample 20480, the start of block 40, because a mode applies to a whole
    // block.
    const int n = (int)(3.0 * rate), switchAt = 40 * 512;
    const auto in = krvtest::programme(rate, n, 21);
    const auto blocks = krvtest::equalBlocks(n, 512);
    const int switchBlock = switchAt / 512;
    struct Case
    {
        int from, to;
        int exactAfter; // samples after the switch from which the output is bit-identical (-1: not required)
        double after10ms, after100ms, after500ms; // largest difference after these times
    };
    // Leaving Tape for Clean must be exact at once, as Clean is the delayed input. Going to Tape
    // may differ for up to 64 samples. From Tape to Warm the high-pass still holds memory of the
    // other curve, so only a decay is required.
    const Case cases[] = {
        {0, 2, 64, 0.0, 0.0, 0.0},
        {1, 2, 64, 0.0, 0.0, 0.0},
        {2, 0, 0, 0.0, 0.0, 0.0},
        {2, 1, -1, 0.03, 1e-3, 1e-6},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        std::vector<int> modes(blocks.size(), c.from);
        std::fill(modes.begin() + switchBlock, modes.end(), c.to);
        const auto out = runModes(rate, in, blocks, modes);
        const auto target = runModes(rate, in, blocks, std::vector<int>(blocks.size(), c.to));
        const auto before = runModes(rate, in, blocks, std::vector<int>(blocks.size(), c.from));
        // Up to the switch, the old mode exactly.
        for (int j = 0; j < switchAt; ++j)
            ASSERT_EQ(krvtest::bitsOf(out.left[(size_t)j]), krvtest::bitsOf(before.left[(size_t)j])) << j;
        // Stays at -1 if no sample differs, which is the only value that passes when exactAfter is
        // 0.
        int lastDifference = -1;
        double worst = 0.0, worst10 = 0.0, worst100 = 0.0, worst500 = 0.0;
        for (int j = switchAt; j < n; ++j)
            for (int ch = 0; ch < 2; ++ch)
            {
                const double d = std::fabs(out.channel(ch)[(size_t)j] - target.channel(ch)[(size_t)j]);
                if (d > 0.0)
                    lastDifference = j - switchAt;
                worst = std::max(worst, d);
                // The windows overlap and each runs to the end of the signal: they start 480, 4800
                // and 24000 samples after the switch, so a late rise would fail too.
                if (j - switchAt >= (int)(0.01 * rate))
                    worst10 = std::max(worst10, d);
                if (j - switchAt >= (int)(0.1 * rate))
                    worst100 = std::max(worst100, d);
                if (j - switchAt >= (int)(0.5 * rate))
                    worst500 = std::max(worst500, d);
            }
        std::printf(
            "[ switch    ] %d -> %d: last difference %d samples after the switch, largest %.3g, after 10 ms "
            "%.3g, after 100 ms %.3g, after 500 ms %.3g\n",
            c.from, c.to, lastDifference, worst, worst10, worst100, worst500);
        if (c.exactAfter >= 0)
        {
            EXPECT_LT(lastDifference, c.exactAfter);
        }
        EXPECT_LE(worst10, c.after10ms);
        EXPECT_LE(worst100, c.after100ms);
        EXPECT_LE(worst500, c.after500ms);
        // No gap: the first sample after the switch is already close to the new mode's signal.
        EXPECT_LT(std::fabs(out.left[(size_t)switchAt] - target.left[(size_t)switchAt]), 0.1);
    }
}

TEST(ColourStage, SilenceGivesExactSilenceInEveryMode)
{
    for (double rate : {44100.0, 48000.0, 96000.0})
        for (int mode : {0, 1, 2})
        {
            lm::ColourStage stage;
            stage.prepare(rate, 128);
            // Fills the memories with a loud signal first, so that the silence below has something
            // to be disturbed by if prepare() left any of it.
            runStage(stage, krvtest::randomSignal(5000, 2), 2, krvtest::equalBlocks(5000, 128), [](int) { return 1; });
            stage.prepare(rate, 128); // silence since prepare, not since construction
            const auto out =
                runStage(stage, Stereo(20000), 2, krvtest::equalBlocks(20000, 128), [mode](int) { return mode; });
            // The comparison with zero bits also rejects a negative zero.
            for (int c = 0; c < 2; ++c)
                for (float v : out.channel(c))
                    ASSERT_EQ(krvtest::bitsOf(v), 0u) << mode;
        }
}

TEST(ColourStage, BlockSizeDoesNotChangeTheResult)
{
    for (int mode : {0, 1, 2})
        for (int channels : {1, 2})
        {
            SCOPED_TRACE(testing::Message() << "mode " << mode << ", " << channels << " ch");
            // Each mode is tried at one rate: Warm at 44.1 kHz, the others at 96 kHz.
            const double rate = mode == 1 ? 44100.0 : 96000.0;
            const int n = 20000;
            const auto in = krvtest::programme(rate, n, 31);
            auto run = [&](int maxBlock, const std::vector<int>& blocks)
            {
                lm::ColourStage stage;
                stage.prepare(rate, maxBlock);
                return runStage(stage, in, channels, blocks, [mode](int) { return mode; });
            };
            // A single block of all 20000 samples is the yardstick for the three other ways of
            // dividing the signal.
            const auto whole = run(n, {n});
            // The first run uses blocks of one sample on a stage prepared for 16, so blocks much
            // shorter than the maximum are covered too.
            for (const auto& other :
                 {run(16, std::vector<int>((size_t)n, 1)), run(1000, krvtest::randomSplits(n, 1000, 32)),
                  run(512, krvtest::equalBlocks(n, 512))})
                for (int c = 0; c < channels; ++c)
                    EXPECT_EQ(krvtest::firstDifference(whole.channel(c), other.channel(c)), -1);
        }
}

TEST(ColourStage, MonoEqualsTheLeftChannelOfStereoWithSilentRight)
{
    for (int mode : {0, 1, 2})
        for (double rate : {44100.0, 48000.0, 96000.0})
        {
            SCOPED_TRACE(testing::Message() << "mode " << mode << ", " << rate << " Hz");
            const int n = 15000;
            // Both channels start as zeros and only the left one is filled, so the right stays
            // silent.
            Stereo in(n);
            in.left = krvtest::programme(rate, n, 41).left;
            const auto mono = runMode(rate, in, 1, mode, 256);
            const auto stereo = runMode(rate, in, 2, mode, 256);
            EXPECT_EQ(krvtest::firstDifference(mono.left, stereo.left), -1);
            // Any leak from the left channel would show here, and so would an offset from Warm's
            // shifted curve, which must give exactly zero for zero input.
            for (float v : stereo.right)
                ASSERT_EQ(krvtest::bitsOf(v), 0u);
        }
}
} // namespace
