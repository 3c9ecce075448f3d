// lm::TruePeakGuard against an independent naive reference: the interpolation, the hold and
// ramp, any split of the blocks, and every kernel set. The whole chain's ceiling is in
// test_ceiling.cpp.
#include "engine/limiter/TruePeakGuard.h"

#include "support/EngineSignals.h"
#include "support/KernelSets.h"
#include "support/TruePeakReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace
{
using krvtest::Stereo;
using krvtest::besselI0;
using krvtest::hardSignals::clippedNoise;
using krvtest::SixteenTimesMeter;
constexpr double pi = 3.14159265358979323846;

//==============================================================================
// The guard alone, fed a whole signal with its exact future as the prediction, as far as `reach`.
struct GuardRun
{
    Stereo out;
    std::vector<double> reductionDb;
    std::string kernels; // the guard's kernelName()
};

// Block sizes, used in turn: the default crosses the guard's own stretches and its vectors' lanes.
const std::vector<int> unevenPieces = {1, 7, 300, 33, 129, 8, 2};

GuardRun runGuard(const Stereo& in, int numChannels, double ceilingGain, double rate = 48000.0,
                  int reach = lm::TruePeakGuard::aheadTaps, const std::vector<int>& pieces = unevenPieces,
                  lm::simd::Isa isa = lm::simd::fromEnvironment())
{
    lm::TruePeakGuard guard;
    guard.prepare(rate, isa);
    const int n = in.size();
    GuardRun run{in, std::vector<double>((size_t)n), guard.kernelName()};
    // The exact future, silence after the end.
    std::vector<float> ahead[2] = {in.left, in.right};
    for (auto& a : ahead)
        a.resize((size_t)(n + lm::TruePeakGuard::aheadTaps + lm::TruePeakGuard::readableMargin), 0.0f);
    const std::vector<double> unity((size_t)n, 1.0);
    for (size_t done = 0, i = 0; done < (size_t)n; ++i)
    {
        const int m = std::min(pieces[i % pieces.size()], n - (int)done);
        float* y[2] = {run.out.left.data() + done, run.out.right.data() + done};
        const float* aheadOf[2] = {ahead[0].data() + done, ahead[1].data() + done};
        guard.process(y, numChannels, m, {aheadOf, reach, unity.data() + done}, ceilingGain,
                      run.reductionDb.data() + done);
        done += (size_t)m;
    }
    return run;
}

// The variant a kernel set gave, or an empty string where this machine repeats an earlier set.
GuardRun runGuardWith(const krvtest::KernelSet& kernels, const Stereo& in, int numChannels, double ceilingGain,
                      double rate = 48000.0, int reach = lm::TruePeakGuard::aheadTaps,
                      const std::vector<int>& pieces = unevenPieces)
{
    return runGuard(in, numChannels, ceilingGain, rate, reach, pieces, kernels.isa);
}

// Straight from the description, with plain loops over whole arrays: the 128-tap Kaiser sinc
// evaluated directly in double for every grid point, the parabola at every local maximum, the
// largest requirement of the last 16 re-scanned and the last 13 of those re-summed. The window of
// interval i reads nothing beyond sample i + 12 + reach (the prediction's reach).
std::vector<double> referenceReductionDb(const Stereo& in, int numChannels, double ceilingGain, double rate,
                                         int reach)
{
    const int factor = rate < 96000.0 ? 4 : rate < 192000.0 ? 2 : 1; // the meter's upsampling
    const int n = in.size(), phases = 8, past = 64, taps = 128;
    auto sample = [&](int c, int i) { return i >= 0 && i < n ? (double)in.channel(c)[(size_t)i] : 0.0; };
    auto gridValue = [&](int c, int i, int p)
    {
        if (p == 0)
            return sample(c, i);
        double acc = 0.0, sum = 0.0;
        for (int t = 0; t < taps; ++t)
        {
            const double d = (t - (past - 1)) - (double)p / phases;
            const double r = d / (taps / 2.0);
            const double h = std::sin(pi * d) / (pi * d) * besselI0(8.0 * std::sqrt(1.0 - r * r)) / besselI0(8.0);
            const int at = i + t - (past - 1);
            acc += h * (at > i + 12 + reach ? 0.0 : sample(c, at));
            sum += h;
        }
        return acc / sum;
    };
    // Interval i's requirement; the guard also sees the 12 intervals before the first sample.
    const int first = -12;
    std::vector<double> required((size_t)(n - first), 0.0);
    for (int i = first; i < n; ++i)
    {
        double peak = 0.0;
        for (int c = 0; c < numChannels; ++c)
        {
            std::vector<double> v;
            v.push_back(i > first ? gridValue(c, i - 1, phases - 1) : 0.0);
            for (int p = 0; p < phases; ++p)
                v.push_back(gridValue(c, i, p));
            v.push_back(sample(c, i + 1));
            // What a meter reads: a 49-tap Hann-windowed sinc, 24 / factor samples of delay.
            for (int k = 0; k < factor; ++k)
            {
                double reading = 0.0;
                for (int j = 0; factor * j + k < 49; ++j)
                {
                    const int tap = factor * j + k;
                    const double m = tap - 24.0;
                    const double h = (m == 0.0 ? 1.0 : std::sin(m * pi / factor) / (m * pi / factor)) * 0.5 *
                                     (1.0 - std::cos(2.0 * pi * tap / 48.0));
                    reading += h * sample(c, i + 24 / factor - j);
                }
                peak = std::max(peak, std::fabs(reading));
            }
            for (int k = 1; k <= phases; ++k)
            {
                const double sign = v[(size_t)k] < 0.0 ? -1.0 : 1.0;
                const double a = sign * v[(size_t)k - 1], b = sign * v[(size_t)k], cc = sign * v[(size_t)k + 1];
                peak = std::max(peak, b);
                if (b >= a && b >= cc && a - 2 * b + cc < 0.0)
                    peak = std::max(peak, b - (a - cc) * (a - cc) / (8.0 * (a - 2 * b + cc)));
            }
        }
        required[(size_t)(i - first)] = peak > (float)ceilingGain ? 20.0 * std::log10(peak / ceilingGain) : 0.0;
    }
    // Step w sees interval w - 12. The reduction at step j, which applies to the sample that
    // entered 25 steps before, averages the last 13 maxima of the last 16 requirements.
    std::vector<double> reduction((size_t)n, 0.0);
    for (int j = 0; j < n; ++j)
    {
        double sum = 0.0;
        for (int a = std::max(0, j - 12); a <= j; ++a)
        {
            double m = 0.0;
            for (int w = std::max(0, a - 15); w <= a; ++w)
                m = std::max(m, required[(size_t)(w - 12 - first)]);
            sum += m;
        }
        reduction[(size_t)j] = sum / 13.0;
    }
    return reduction;
}

TEST(TruePeakGuard, FollowsTheNaiveReference)
{
    struct Case
    {
        const char* name;
        int channels;
        Stereo in;
        double ceilingDb;
        double rate = 48000.0;
        int reach = lm::TruePeakGuard::aheadTaps;
    };
    const double rate = 48000.0;
    const int n = 2400;
    auto limited = krvtest::programme(rate, n, 5);
    for (auto* ch : {&limited.left, &limited.right})
        for (float& v : *ch)
            v = std::clamp(v, -0.89f, 0.89f); // a clamped signal, as the limiter hands it over
    Stereo quarter(n);
    quarter.left = krvtest::quarterRateSine(rate, n, 1.0);
    Case cases[] = {{"clamped programme, stereo", 2, limited, -1.0},
                    {"quarter-rate sine, mono", 1, quarter, -0.5},
                    {"clipped noise, stereo", 2, clippedNoise(rate, n), -0.1},
                    // The meter reads at 2x, then not at all.
                    {"clipped noise, stereo, 96 kHz", 2, clippedNoise(96000.0, n), -0.1, 96000.0},
                    {"clamped programme, stereo, 192 kHz", 2, limited, -1.0, 192000.0},
                    // As below 8 kHz, where the limiter's delay holds fewer samples than the window.
                    {"clipped noise, stereo, short prediction", 2, clippedNoise(rate, n), -0.1, rate, 30}};
    for (auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const double ceilingGain = std::pow(10.0, c.ceilingDb / 20.0);
        // Clamped to the ceiling, as the limiter hands every sample over (its predictions too).
        for (auto* ch : {&c.in.left, &c.in.right})
            for (float& v : *ch)
                v = std::clamp(v, -(float)ceilingGain, (float)ceilingGain);
        const auto ref = referenceReductionDb(c.in, c.channels, ceilingGain, c.rate, c.reach);
        EXPECT_GT(*std::max_element(ref.begin(), ref.end()), 0.05); // the signal really asks for a reduction
        for (const auto& kernels : krvtest::kernelSets)
        {
            SCOPED_TRACE(kernels.name);
            const auto run = runGuardWith(kernels, c.in, c.channels, ceilingGain, c.rate, c.reach);
            if (kernels.baseline)
                EXPECT_EQ(run.kernels, kernels.kernels);
            else if (run.kernels != kernels.kernels)
                continue; // this CPU has no such variant: an earlier set ran it already
            double worst = 0.0;
            for (int j = 0; j < n; ++j)
            {
                worst = std::max(worst, std::fabs(run.reductionDb[(size_t)j] - ref[(size_t)j]));
                const int from = j - lm::TruePeakGuard::latency;
                for (int ch = 0; ch < c.channels; ++ch)
                {
                    const float x = from >= 0 ? c.in.channel(ch)[(size_t)from] : 0.0f;
                    const double expected = std::clamp(x * std::pow(10.0, -run.reductionDb[(size_t)j] / 20.0),
                                                       -ceilingGain, ceilingGain);
                    ASSERT_NEAR(run.out.channel(ch)[(size_t)j], expected, 1e-7) << j;
                }
            }
            EXPECT_LT(worst, 2e-4); // float interpolation against double, nothing more
        }
    }
}

// Every variant computes each sample the same way whatever the blocks: any split gives the bits of
// the whole-signal run (a grid value carried wrongly across vectors or stretches would show here
// even where it stays within the naive reference's tolerance).
TEST(TruePeakGuard, AnySplitGivesTheBitsOfTheWholeRun)
{
    const double rate = 48000.0;
    const int n = 3000;
    const double ceilingGain = std::pow(10.0, -1.0 / 20.0);
    // Programme driven 8 dB into the ceiling, and clipped noise: both clamped as the limiter hands
    // them over.
    Stereo signals[] = {krvtest::programme(rate, n, 9), clippedNoise(rate, n)};
    for (auto& signal : signals)
        for (auto* ch : {&signal.left, &signal.right})
            for (float& v : *ch)
                v = std::clamp(v * 2.5f, -(float)ceilingGain, (float)ceilingGain);
    const std::vector<int> splits[] = {{1}, {15, 17}, {127, 128, 129}, {5, 300, 64, 3}};
    for (const auto& kernels : krvtest::kernelSets)
        for (const auto& signal : signals)
            for (int channels : {1, 2})
            {
                SCOPED_TRACE(testing::Message() << kernels.name << ", signal " << (&signal - signals) << ", "
                                                << channels << " channel(s)");
                const auto whole =
                    runGuardWith(kernels, signal, channels, ceilingGain, rate, lm::TruePeakGuard::aheadTaps, {n});
                EXPECT_GT(*std::max_element(whole.reductionDb.begin(), whole.reductionDb.end()), 0.05);
                for (const auto& pieces : splits)
                {
                    const auto split =
                        runGuardWith(kernels, signal, channels, ceilingGain, rate, lm::TruePeakGuard::aheadTaps, pieces);
                    EXPECT_EQ(split.kernels, whole.kernels);
                    EXPECT_EQ(split.reductionDb, whole.reductionDb) << "pieces of " << pieces[0];
                    for (int c = 0; c < channels; ++c)
                        EXPECT_EQ(split.out.channel(c), whole.out.channel(c)) << "pieces of " << pieces[0];
                }
            }
}

TEST(TruePeakGuard, AnInterSamplePeakIsBroughtToTheCeilingAndQuietAudioPassesBitForBit)
{
    const double rate = 48000.0;
    const int n = 4000;
    const SixteenTimesMeter meter;
    // Samples at 0.7071 x amplitude, the waveform between them at the amplitude: 0.5 dB over.
    Stereo loud(n);
    loud.left = krvtest::quarterRateSine(rate, n, std::pow(10.0, -0.5 / 20.0));
    loud.right = loud.left;
    const auto run = runGuard(loud, 2, std::pow(10.0, -1.0 / 20.0));
    EXPECT_NEAR(meter.truePeakDb(run.out, n / 4, n - 200), -1.0, 0.02); // after the onset, before the cut

    // Noise whose true peak stays under the ceiling leaves exactly as it came, 25 samples later.
    Stereo quiet(n);
    quiet.left = krvtest::whiteNoise(n, -12.0, 3);
    quiet.right = krvtest::whiteNoise(n, -12.0, 4);
    const auto same = runGuard(quiet, 2, std::pow(10.0, -1.0 / 20.0));
    for (int c = 0; c < 2; ++c)
        for (int j = 0; j < n; ++j)
            ASSERT_EQ(same.out.channel(c)[(size_t)j],
                      j >= lm::TruePeakGuard::latency ? quiet.channel(c)[(size_t)(j - 25)] : 0.0f)
                << j;
    EXPECT_EQ(*std::max_element(same.reductionDb.begin(), same.reductionDb.end()), 0.0);
}

} // namespace
