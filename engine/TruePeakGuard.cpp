#include "engine/TruePeakGuard.h"

#include "engine/CpuDispatch.h"
#include "engine/FastMath.h"
#include "engine/GuardWindow.h"

#include <algorithm>
#include <cassert>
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

guard::Kernel designKernel()
{
    constexpr int taps = TruePeakGuard::taps, phases = TruePeakGuard::phases;
    constexpr double beta = 8.0, halfWidth = taps / 2.0;
    const double pi = std::acos(-1.0);
    guard::Kernel k{};
    for (int p = 1; p <= phases / 2; ++p)
    {
        double h[taps];
        double sum = 0.0;
        for (int t = 0; t < taps; ++t)
        {
            const double d = (t - (TruePeakGuard::pastTaps - 1)) - (double)p / phases;
            const double r = d / halfWidth;
            const double window =
                std::fabs(r) < 1.0 ? besselI0(beta * std::sqrt(1.0 - r * r)) / besselI0(beta) : 0.0;
            h[t] = std::sin(pi * d) / (pi * d) * window;
            sum += h[t];
        }
        for (int t = 0; t < guard::half; ++t)
        {
            k.even[p - 1][t] = (float)((h[t] + h[taps - 1 - t]) / (2.0 * sum));
            if (p < phases / 2)
                k.odd[p - 1][t] = (float)((h[t] - h[taps - 1 - t]) / (2.0 * sum));
        }
    }
    return k;
}

const guard::Kernel& kernel()
{
    static const guard::Kernel k = designKernel();
    return k;
}

} // namespace

namespace guard
{
namespace
{
#include "engine/GuardWindow.inl"
} // namespace

WindowPeak baselineWindowPeak(int meterFactor)
{
    return windowPeakFor(meterFactor);
}
} // namespace guard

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

void TruePeakGuard::prepare(double sampleRate)
{
    (void)kernel(); // built here, not on the audio thread
    // Upsampled point factor * i + k is the sum over j of h[factor * j + k] x[i - j]; the filter
    // delays by (meterTaps - 1) / 2 upsampled points, so that point lies k / factor after sample
    // i - delay. Written as weights of the received samples around the interval's first sample.
    meterFactor = sampleRate < 96000.0 ? 4 : sampleRate < 192000.0 ? 2 : 1;
    meterWeights = {};
    int firstTap = historyLength, lastTap = 0;
    if (meterFactor > 1)
    {
        const auto h = meterPrototype(meterFactor);
        const int delay = (meterTaps - 1) / 2 / meterFactor; // whole samples: 6 at 4x, 12 at 2x
        for (int k = 1; k < meterFactor; ++k)
            for (int j = 0; k + meterFactor * j < meterTaps; ++j)
            {
                const int tap = pastTaps - 1 + delay - j; // received sample n + delay - j
                // Taps from 72 on are read backwards, as the window's group 9.
                const int at = tap < meterBase + 24 ? tap - meterBase : 24 + (meterBase + 31 - tap);
                meterWeights[(size_t)k - 1][(size_t)at] = (float)h[(size_t)(k + meterFactor * j)];
                firstTap = std::min(firstTap, tap);
                lastTap = std::max(lastTap, tap);
            }
    }
    // The inner loop reads meter groups 1 .. 2 at 4x and 0 .. 3 at 2x.
    assert(meterFactor != 4 || ((firstTap - meterBase) / 8 == 1 && (lastTap - meterBase) / 8 == 2));
    assert(meterFactor != 2 || ((firstTap - meterBase) / 8 == 0 && (lastTap - meterBase) / 8 == 3));
    windowPeak = guard::baselineWindowPeak(meterFactor);
    if (const auto avx2 = guard::avx2WindowPeak(meterFactor); avx2 != nullptr && avx2KernelsAllowed())
        windowPeak = avx2;
    for (auto* rings : {&history, &historyBackwards})
        for (auto& h : *rings)
            h.assign((size_t)historyLength * 2, 0.0f);
    audioDelay.setLength(latency);
    reset();
}

void TruePeakGuard::reset() noexcept
{
    for (auto* rings : {&history, &historyBackwards})
        for (auto& h : *rings)
            std::fill(h.begin(), h.end(), 0.0f);
    historyIndex = backwardsIndex = 0;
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

double TruePeakGuard::push(float* y, const float* const* aheadBackwards, int aheadCount, double aheadGain,
                           int numChannels, double ceilingGain) noexcept
{
    aheadCount = std::clamp(aheadCount, 0, aheadTaps);
    const guard::Kernel& k = kernel();
    guard::Window windows[2]{};
    // The newest sample is stored after the estimate: until then the windows read old slots in its
    // place, which they ignore.
    const int nextBackwards = backwardsIndex == 0 ? historyLength - 1 : backwardsIndex - 1;
    for (int c = 0; c < numChannels; ++c)
    {
        auto& window = windows[c];
        window.received = history[(size_t)c].data() + historyIndex + 1;
        window.receivedBackwards = historyBackwards[(size_t)c].data() + nextBackwards;
        window.newest = y[c];
        window.aheadBackwards = aheadBackwards[c];
        window.scale = (float)aheadGain;
        window.limit = (float)ceilingGain;
        if (aheadCount < aheadTaps)
        {
            auto& padded = paddedAhead[(size_t)c];
            std::fill(padded.begin(), padded.end(), 0.0f);
            std::copy(aheadBackwards[c], aheadBackwards[c] + aheadCount, padded.end() - aheadCount);
            window.aheadBackwards = padded.data();
        }
    }
    const float peak = windowPeak(k, windows, numChannels, lastGridValue.data(), meterWeights[0].data());
    for (int c = 0; c < numChannels; ++c)
    {
        auto& h = history[(size_t)c];
        auto& back = historyBackwards[(size_t)c];
        h[(size_t)historyIndex] = h[(size_t)(historyIndex + historyLength)] = y[c];
        back[(size_t)nextBackwards] = back[(size_t)(nextBackwards + historyLength)] = y[c];
    }
    backwardsIndex = nextBackwards;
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
    const double reductionDb = std::max(averageSum * (1.0 / rampLength), 0.0);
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
