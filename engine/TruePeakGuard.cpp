#include "engine/TruePeakGuard.h"

#include "engine/FastMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lm
{
namespace
{
double besselI0(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 60; ++k)
    {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

// Kaiser-windowed sinc with its cut-off at half the sample rate: within 1e-4 of the ideal
// fractional delay up to 0.48 of the sample rate. Each phase is scaled to unit gain at DC.
std::array<float, TruePeakGuard::taps * TruePeakGuard::phases> designCoefficients()
{
    constexpr int taps = TruePeakGuard::taps, phases = TruePeakGuard::phases;
    constexpr double beta = 8.0, halfWidth = taps / 2.0;
    const double pi = std::acos(-1.0);
    std::array<float, taps * phases> table{};
    for (int p = 0; p < phases; ++p)
    {
        if (p == 0)
        {
            table[(size_t)(TruePeakGuard::pastTaps - 1) * phases] = 1.0f; // the sample itself, exactly
            continue;
        }
        double h[taps];
        double sum = 0.0;
        for (int t = 0; t < taps; ++t)
        {
            const double d = (t - (TruePeakGuard::pastTaps - 1)) - (double)p / phases;
            const double r = d / halfWidth;
            const double window = std::fabs(r) < 1.0 ? besselI0(beta * std::sqrt(1.0 - r * r)) / besselI0(beta) : 0.0;
            h[t] = std::sin(pi * d) / (pi * d) * window;
            sum += h[t];
        }
        for (int t = 0; t < taps; ++t)
            table[(size_t)(t * phases + p)] = (float)(h[t] / sum);
    }
    return table;
}
// The grid values of one interval: phases x taps multiply-adds, the guard's whole cost. The eight
// phases form one vector (two SSE registers on any x86-64, one AVX register where the compiler can
// pick that variant at load time). Additions stay in tap order, so every variant gives the same bits.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__) && !defined(__clang__)
__attribute__((target_clones("arch=haswell", "default")))
#endif
void interpolate(const float* coef, const float* received, const float* ahead, int aheadCount, float aheadGain,
                 float limit, float* grid)
{
    static_assert(TruePeakGuard::phases == 8, "one lane per phase");
    // Two four-lane vectors: native on every x86-64 and ARM; wider generic vectors are lowered
    // through memory where the target has no 256-bit registers.
    typedef float Lanes __attribute__((vector_size(16)));
    Lanes low = {}, high = {};
    auto add = [&](const float* h, float x)
    {
        Lanes a, b;
        std::memcpy(&a, h, sizeof a);
        std::memcpy(&b, h + 4, sizeof b);
        low += a * x;
        high += b * x;
    };
    constexpr int receivedTaps = TruePeakGuard::pastTaps + TruePeakGuard::nearTaps;
#pragma GCC unroll 4
    for (int t = 0; t < receivedTaps; ++t)
        add(coef + t * 8, received[t]);
    coef += receivedTaps * 8;
#pragma GCC unroll 4
    for (int t = 0; t < aheadCount; ++t)
        add(coef + t * 8, std::min(limit, std::max(-limit, ahead[t] * aheadGain)));
    std::memcpy(grid, &low, sizeof low);
    std::memcpy(grid + 4, &high, sizeof high);
}

// What the meter-style upsampler reads at the interval's points: at most four phases.
float meterPeak(const std::array<float, 4>* weights, const float* received, int first, int last)
{
    typedef float Lanes __attribute__((vector_size(16)));
    Lanes acc = {};
    for (int t = first; t <= last; ++t)
    {
        Lanes w;
        std::memcpy(&w, weights[t].data(), sizeof w);
        acc += w * received[t];
    }
    float v[4];
    std::memcpy(v, &acc, sizeof v);
    return std::max(std::max(std::fabs(v[0]), std::fabs(v[1])), std::max(std::fabs(v[2]), std::fabs(v[3])));
}
} // namespace

std::array<double, TruePeakGuard::meterTaps> TruePeakGuard::meterPrototype(int factor)
{
    const double pi = std::acos(-1.0);
    std::array<double, meterTaps> h{};
    for (int j = 0; j < meterTaps; ++j)
    {
        const double m = j - (meterTaps - 1) / 2.0;
        const double x = m * pi / factor;
        const double sinc = m == 0.0 ? 1.0 : std::sin(x) / x;
        h[(size_t)j] = sinc * 0.5 * (1.0 - std::cos(2.0 * pi * j / (meterTaps - 1)));
    }
    return h;
}

const std::array<float, TruePeakGuard::taps * TruePeakGuard::phases>& TruePeakGuard::coefficients()
{
    static const auto table = designCoefficients();
    return table;
}

float TruePeakGuard::intervalPeak(float before, const float* v) noexcept
{
    float best = std::fabs(v[0]);
    for (int k = 0; k < phases; ++k)
    {
        const float sign = v[k] < 0.0f ? -1.0f : 1.0f;
        const float a = sign * (k == 0 ? before : v[k - 1]);
        const float b = sign * v[k];
        const float c = sign * v[k + 1];
        best = std::max(best, b);
        // A local maximum: the top of the parabola through it and its neighbours. Its height
        // above b is at most an eighth of |a - 2b + c|, so it cannot run away.
        const float curvature = a - 2.0f * b + c;
        if (b >= a && b >= c && curvature < 0.0f)
            best = std::max(best, b - 0.125f * (a - c) * (a - c) / curvature);
    }
    return best;
}

void TruePeakGuard::prepare(double sampleRate)
{
    (void)coefficients(); // built here, not on the audio thread

    // Upsampled point factor * i + k is the sum over j of h[factor * j + k] x[i - j]; the filter
    // delays by (meterTaps - 1) / 2 upsampled points, so that point lies k / factor after sample
    // i - delay. Written as weights of the received samples around the interval's first sample.
    meterFactor = sampleRate < 96000.0 ? 4 : sampleRate < 192000.0 ? 2 : 1;
    meterWeights = {};
    meterFirstTap = historyLength;
    meterLastTap = 0;
    if (meterFactor > 1)
    {
        const auto h = meterPrototype(meterFactor);
        const int delay = (meterTaps - 1) / 2 / meterFactor; // whole samples: 6 at 4x, 12 at 2x
        for (int k = 0; k < meterFactor; ++k)
            for (int j = 0; k + meterFactor * j < meterTaps; ++j)
            {
                const int tap = pastTaps - 1 + delay - j; // received sample n + delay - j
                meterWeights[(size_t)tap][(size_t)k] = (float)h[(size_t)(k + meterFactor * j)];
                meterFirstTap = std::min(meterFirstTap, tap);
                meterLastTap = std::max(meterLastTap, tap);
            }
    }
    for (auto& h : history)
        h.assign((size_t)historyLength * 2, 0.0f);
    audioDelay.setLength(latency);
    reset();
}

void TruePeakGuard::reset() noexcept
{
    for (auto& h : history)
        std::fill(h.begin(), h.end(), 0.0f);
    historyIndex = 0;
    lastGridValue = {};
    audioDelay.clear();
    windowValues = {};
    windowTimes = {};
    windowHead = windowTail = 0;
    averageRing = {};
    averageIndex = 0;
    averageSum = 0.0;
    nonZeroInAverage = 0;
    sampleCounter = 0;
}

double TruePeakGuard::push(float* y, const float* const* ahead, int aheadCount, double aheadGain, int numChannels,
                           double ceilingGain) noexcept
{
    aheadCount = std::clamp(aheadCount, 0, aheadTaps);
    const auto& coef = coefficients();
    float peak = 0.0f;
    for (int c = 0; c < numChannels; ++c)
    {
        auto& h = history[(size_t)c];
        h[(size_t)historyIndex] = h[(size_t)(historyIndex + historyLength)] = y[c];
        const float* received = h.data() + historyIndex + 1; // oldest first, historyLength samples

        float grid[phases + 1];
        interpolate(coef.data(), received, ahead[c], aheadCount, (float)aheadGain, (float)ceilingGain, grid);
        grid[phases] = received[pastTaps]; // the interval's end: the next sample itself
        peak = std::max(peak, intervalPeak(lastGridValue[(size_t)c], grid));
        if (meterFactor > 1)
            peak = std::max(peak, meterPeak(meterWeights.data(), received, meterFirstTap, meterLastTap));
        lastGridValue[(size_t)c] = grid[phases - 1];
    }
    historyIndex = historyIndex + 1 == historyLength ? 0 : historyIndex + 1;

    // NaN-safe: only a finite peak above the ceiling asks for a reduction.
    // Against the ceiling as a float: a sample the limiter clamped may sit half a float step above
    // the exact ceiling, and that is no excess.
    const double requiredDb =
        peak > (float)ceilingGain ? std::min(20.0 * std::log10(peak / ceilingGain), 600.0) : 0.0;

    // Sliding maximum over windowLength requirements, then a moving average over rampLength: the
    // gain ramps in over rampLength samples and holds holdLength samples around the interval.
    constexpr int cap = windowLength + 1;
    while (windowHead != windowTail && windowTimes[(size_t)windowHead] <= sampleCounter - windowLength)
        windowHead = windowHead + 1 == cap ? 0 : windowHead + 1;
    while (windowHead != windowTail)
    {
        const int last = windowTail == 0 ? cap - 1 : windowTail - 1;
        if (requiredDb < windowValues[(size_t)last])
            break;
        windowTail = last;
    }
    windowValues[(size_t)windowTail] = requiredDb;
    windowTimes[(size_t)windowTail] = sampleCounter++;
    windowTail = windowTail + 1 == cap ? 0 : windowTail + 1;
    const double windowMax = windowValues[(size_t)windowHead];

    const double leaving = averageRing[(size_t)averageIndex];
    nonZeroInAverage += (windowMax != 0.0) - (leaving != 0.0);
    averageSum = nonZeroInAverage == 0 ? 0.0 : averageSum + windowMax - leaving;
    averageRing[(size_t)averageIndex] = windowMax;
    averageIndex = averageIndex + 1 == rampLength ? 0 : averageIndex + 1;
    const double reductionDb = std::max(averageSum / rampLength, 0.0);
    const double gain = reductionToGain(reductionDb);

    for (int c = 0; c < numChannels; ++c)
    {
        const float x = audioDelay.push(c, y[c]);
        double out = reductionDb > 0.0 ? x * gain : (double)x;
        if (out > ceilingGain)
            out = ceilingGain;
        else if (out < -ceilingGain)
            out = -ceilingGain;
        else if (out != out)
            out = 0.0;
        y[c] = (float)out;
    }
    audioDelay.advance();
    return reductionDb;
}
} // namespace lm
