// The output's true peak holds the ceiling: lm::TruePeakGuard against an independent naive
// reference, and the whole processor on hard signals measured by two outside meters (a 16x
// band-limited interpolator written here and libebur128).
#include "engine/limiter/TruePeakGuard.h"
#include "processor/Processor.h"

#include "support/Ebur128TruePeak.h"
#include "support/EngineSignals.h"
#include "support/ProcessorDriver.h"
#include "support/KernelSets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace
{
using krvtest::Stereo;
constexpr double pi = 3.14159265358979323846;

double besselI0(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 80; ++k)
    {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

//==============================================================================
// The meter: 16x polyphase interpolation with a 2049-tap Kaiser-windowed sinc (cut-off at half
// the base rate), in double precision; the true peak is the largest magnitude on that grid.
class SixteenTimesMeter
{
public:
    SixteenTimesMeter()
    {
        const int length = 2049, centre = length / 2;
        const double beta = 10.0;
        std::vector<double> h((size_t)length);
        for (int i = 0; i < length; ++i)
        {
            const double d = (i - centre) / (double)factor; // in base-rate samples
            const double r = (i - centre) / (double)centre;
            const double sinc = d == 0.0 ? 1.0 : std::sin(pi * d) / (pi * d);
            h[(size_t)i] = sinc * besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / besselI0(beta);
        }
        // Phase p holds the taps i = p + factor * k; output point j + (p')/16 uses phase p'.
        phase.resize(factor);
        for (int i = 0; i < length; ++i)
            phase[(size_t)(i % factor)].push_back(h[(size_t)i]);
        for (auto& taps : phase)
        {
            double sum = 0.0;
            for (double v : taps)
                sum += v;
            for (double& v : taps)
                v /= sum;
        }
    }

    // The largest magnitude on the grid between samples `from` and `to` (default: everywhere),
    // computed with the whole signal around them, silence beyond its ends.
    double truePeakDb(const Stereo& s, int from = 0, int to = -1) const
    {
        double peak = 0.0;
        for (int c = 0; c < 2; ++c)
        {
            const auto& x = s.channel(c);
            const int n = (int)x.size();
            for (int p = 0; p < factor; ++p)
            {
                const auto& taps = phase[(size_t)p];
                const int k0 = 1024 / factor; // tap k reads input sample j + k0 - k
                for (int j = from; j < (to < 0 ? n : to); ++j)
                {
                    double acc = 0.0;
                    for (int k = 0; k < (int)taps.size(); ++k)
                    {
                        const int at = j + k0 - k;
                        if (at >= 0 && at < n)
                            acc += taps[(size_t)k] * x[(size_t)at];
                    }
                    peak = std::max(peak, std::fabs(acc));
                }
            }
        }
        return 20.0 * std::log10(std::max(peak, 1e-12));
    }

private:
    static constexpr int factor = 16;
    std::vector<std::vector<double>> phase;
};


//==============================================================================
// Hard signals, all at about full scale before the input gain.
Stereo denseProgramme(double rate, int n)
{
    auto s = krvtest::programme(rate, n, 7);
    const auto kick = krvtest::kickPlusSub(rate, n, 0.18);
    const auto noise = krvtest::whiteNoise(n, -12.0, 8);
    for (int j = 0; j < n; ++j)
    {
        s.left[(size_t)j] = 0.6f * s.left[(size_t)j] + 0.5f * kick[(size_t)j] + noise[(size_t)j];
        s.right[(size_t)j] = 0.6f * s.right[(size_t)j] + 0.5f * kick[(size_t)j] - noise[(size_t)j];
    }
    return s;
}
Stereo whiteNoise(double, int n)
{
    Stereo s(n);
    s.left = krvtest::whiteNoise(n, 0.0, 11);
    s.right = krvtest::whiteNoise(n, 0.0, 12);
    return s;
}
Stereo square(double rate, int n)
{
    Stereo s(n);
    s.left = krvtest::fullScaleSquare(rate, n);
    s.right = krvtest::fullScaleSquare(rate, n, 1503.0);
    return s;
}
Stereo sineBelowQuarterRate(double rate, int n)
{
    Stereo s(n);
    s.left = krvtest::sine(rate, n, rate / 4.0 - 7.0, 1.0);
    s.right = krvtest::sine(rate, n, rate / 4.0 - 7.0, 1.0, 1.0);
    return s;
}
// Abrupt 20 ms bursts of tones up high and low, with 20 ms gaps.
Stereo toneBursts(double rate, int n)
{
    Stereo s(n);
    const int burst = (int)(0.02 * rate);
    for (int j = 0; j < n; ++j)
    {
        const int index = j / burst;
        if (index % 2 == 1)
            continue;
        const double hz = (index / 2) % 2 == 0 ? 0.37 * rate : 3000.0;
        s.left[(size_t)j] = (float)std::sin(2.0 * pi * hz * j / rate + 0.3);
        s.right[(size_t)j] = (float)std::sin(2.0 * pi * hz * j / rate + 1.9);
    }
    return s;
}
// Full-band noise at +12 dB, clipped at full scale.
Stereo clippedNoise(double, int n)
{
    Stereo s(n);
    s.left = krvtest::whiteNoise(n, 12.0, 21);
    s.right = krvtest::whiteNoise(n, 12.0, 22);
    for (auto* ch : {&s.left, &s.right})
        for (float& v : *ch)
            v = std::clamp(v, -1.0f, 1.0f);
    return s;
}

struct Signal
{
    const char* name;
    std::function<Stereo(double, int)> make;
};

struct Setting
{
    float inputDb, ceilingDb, releaseMs;
};

using krvtest::setParameter;

Stereo render(lm::Processor& p, const Stereo& in, int blockSize)
{
    Stereo out = in;
    juce::MidiBuffer midi;
    for (int start = 0; start < in.size(); start += blockSize)
    {
        const int n = std::min(blockSize, in.size() - start);
        float* channels[2] = {out.left.data() + start, out.right.data() + start};
        juce::AudioBuffer<float> buffer(channels, 2, n);
        p.processBlock(buffer, midi);
    }
    return out;
}

bool sanitized()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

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

//==============================================================================
TEST(TruePeakCeiling, HardSignalsStayWithinATenthOfADecibelOnBothMeters)
{
    const Signal signals[] = {{"dense programme", denseProgramme}, {"white noise", whiteNoise},
                              {"square", square},                  {"sine 7 Hz below fs/4", sineBelowQuarterRate},
                              {"tone bursts", toneBursts},         {"clipped noise", clippedNoise}};
    const Setting settings[] = {{12.0f, -1.0f, 50.0f}, {12.0f, -0.1f, 50.0f}, {24.0f, -6.0f, 10.0f}};
    const char* colours[] = {"Clean", "Warm", "Tape"};
    const SixteenTimesMeter meter;
    // Instrumented builds look for memory errors, not for the worst case: a short run at one rate.
    const double seconds = sanitized() ? 0.02 : 0.3;
    const std::vector<double> rates = sanitized() ? std::vector<double>{48000.0}
                                                  : std::vector<double>{44100.0, 48000.0, 96000.0};

    double worst16 = -1e9, worstEbu = -1e9;
    std::printf("| rate | signal | colour | worst excess, 16x (dB) | worst excess, libebur128 (dB) |\n");
    for (double rate : rates)
    {
        const int n = (int)(seconds * rate);
        for (const auto& signal : signals)
        {
            // Silence after the signal lets the output end as it really would, rather than cut off.
            auto in = signal.make(rate, n);
            for (auto* ch : {&in.left, &in.right})
                ch->resize((size_t)n + 1024, 0.0f);
            for (int colour = 0; colour < 3; ++colour)
            {
                double rowWorst16 = -1e9, rowWorstEbu = -1e9;
                for (const auto& s : settings)
                {
                    lm::Processor p;
                    setParameter(p, "lm_input", s.inputDb);
                    setParameter(p, "lm_ceiling", s.ceilingDb);
                    setParameter(p, "lm_release", s.releaseMs);
                    setParameter(p, "lm_color", (float)colour);
                    p.prepareToPlay(rate, 512);
                    const auto out = render(p, in, 512);
                    const double over16 = meter.truePeakDb(out) - s.ceilingDb;
                    const double overEbu = krvtest::ebur128TruePeakDb(out, rate) - s.ceilingDb;
                    EXPECT_LE(over16, 0.1) << rate << " Hz, " << signal.name << ", " << colours[colour] << ", in "
                                           << s.inputDb << " ceiling " << s.ceilingDb;
                    EXPECT_LE(overEbu, 0.1) << rate << " Hz, " << signal.name << ", " << colours[colour]
                                            << ", in " << s.inputDb << " ceiling " << s.ceilingDb;
                    rowWorst16 = std::max(rowWorst16, over16);
                    rowWorstEbu = std::max(rowWorstEbu, overEbu);
                }
                std::printf("| %.1f kHz | %s | %s | %+.3f | %+.3f |\n", rate / 1000.0, signal.name, colours[colour],
                            rowWorst16, rowWorstEbu);
                worst16 = std::max(worst16, rowWorst16);
                worstEbu = std::max(worstEbu, rowWorstEbu);
            }
        }
    }
    std::printf("worst excess over every case: 16x %+.3f dB, libebur128 %+.3f dB\n", worst16, worstEbu);
}
} // namespace
