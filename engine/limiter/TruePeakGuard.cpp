#include "engine/limiter/TruePeakGuard.h"

#include "engine/common/FastMath.h"
#include "engine/limiter/GuardPeaks.h"
#include "engine/simd/Kernels.h"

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
            for (int lane = 0; lane < 4; ++lane)
            {
                k.evenQuads[p - 1][t][lane] = k.even[p - 1][t];
                if (p < phases / 2)
                    k.oddQuads[p - 1][t][lane] = k.odd[p - 1][t];
            }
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

void TruePeakGuard::prepare(double sampleRate, simd::Isa isa)
{
    static_assert(guard::maxLanes <= margin, "the buffers' readable margin");
    (void)kernel(); // built here, not on the audio thread
    // Upsampled point factor * i + k is the sum over j of h[factor * j + k] x[i - j]; the filter
    // delays by (meterTaps - 1) / 2 upsampled points, so that point lies k / factor after sample
    // i - delay. Written as weights of the window's taps around the interval's first sample.
    const int factor = sampleRate < 96000.0 ? 4 : sampleRate < 192000.0 ? 2 : 1;
    meter = {};
    meter.phases = factor - 1;
    if (factor > 1)
    {
        const auto h = meterPrototype(factor);
        const int delay = (meterTaps - 1) / 2 / factor; // whole samples: 6 at 4x, 12 at 2x
        const int lastTap = pastTaps - 1 + delay;
        meter.first = lastTap - (meterTaps - 2) / factor; // phase 0's outermost taps are not read
        meter.count = lastTap - meter.first + 1;
        assert(meter.count <= guard::maxMeterCount && lastTap < receivedTaps);
        for (int k = 1; k < factor; ++k)
            for (int j = 0; k + factor * j < meterTaps; ++j) // tap lastTap - j: received sample n + delay - j
                meter.weights[k - 1][lastTap - j - meter.first] = (float)h[(size_t)(k + factor * j)];
    }
    const auto& kernels = simd::kernels(isa);
    peaksOf = kernels.peaksFor(meter.phases);
    peaksName = kernels.name;

    for (auto& line : received)
        line.assign((size_t)(receivedTaps + stretchLength + margin), 0.0f);
    aheadGains.assign((size_t)(stretchLength + margin), 0.0f);
    peaks.assign((size_t)(stretchLength + margin), 0.0f);
    required.assign((size_t)(windowLength - 1 + stretchLength), 0.0);
    held.assign((size_t)(rampLength - 1 + stretchLength), 0.0);
    gains.assign((size_t)stretchLength, 1.0);
    for (auto& span : spans)
        span.assign((size_t)(windowLength + stretchLength), 0.0);
    reset();
}

void TruePeakGuard::reset() noexcept
{
    for (auto& line : received)
        std::fill(line.begin(), line.end(), 0.0f);
    std::fill(required.begin(), required.end(), 0.0);
    std::fill(held.begin(), held.end(), 0.0);
    lastGridValue = {};
}

void TruePeakGuard::process(float* const* y, int numChannels, int n, const Prediction& ahead, double ceilingGain,
                            double* reductionDb) noexcept
{
    const int aheadCount = std::clamp(ahead.count, 0, aheadTaps);
    for (int done = 0; done < n; done += stretchLength)
    {
        const float* aheadFrom[2] = {ahead.samples[0] + done, numChannels > 1 ? ahead.samples[1] + done : nullptr};
        float* at[2] = {y[0] + done, numChannels > 1 ? y[1] + done : nullptr};
        processStretch(at, numChannels, std::min(stretchLength, n - done), {aheadFrom, aheadCount, ahead.gain + done},
                       ceilingGain, reductionDb + done);
    }
}

void TruePeakGuard::processStretch(float* const* y, int numChannels, int n, const Prediction& prediction,
                                   double ceilingGain, double* reductionDb) noexcept
{
    constexpr int history = receivedTaps - 1;
    guard::Stretch stretch{};
    for (int c = 0; c < numChannels; ++c)
    {
        std::copy(y[c], y[c] + n, received[(size_t)c].data() + history);
        stretch.received[c] = received[(size_t)c].data();
        // Read where the caller keeps it: the limiter's own history.
        stretch.ahead[c] = prediction.samples[c];
    }
    for (int j = 0; j < n; ++j)
        aheadGains[(size_t)j] = (float)prediction.gain[j];
    stretch.aheadGain = aheadGains.data();
    stretch.aheadCount = prediction.count;
    stretch.numChannels = numChannels;
    stretch.n = n;
    stretch.limit = (float)ceilingGain;
    peaksOf(kernel(), meter, stretch, lastGridValue.data(), peaks.data());

    // Each requirement in dB; NaN-safe: only a finite peak above the ceiling asks for a reduction.
    // Against the ceiling as a float: a sample the limiter clamped may sit half a float step above
    // the exact ceiling, and that is no excess.
    double* const requiredDb = required.data() + (windowLength - 1);
    for (int j = 0; j < n; ++j)
    {
        const float peak = peaks[(size_t)j];
        requiredDb[j] = peak > stretch.limit ? std::min(20.0 * std::log10(peak / ceilingGain), maxRequiredDb) : 0.0;
    }
    // The largest requirement of the last windowLength, then their moving average over rampLength:
    // the gain ramps in over rampLength samples and holds holdLength samples around the interval.
    // Both by doubling (over 2, 4, 8 and 16 samples; 13 = 8 + 4 + 1), each step a loop over whole
    // arrays. Sums of whole windows, so a run of silence returns to exactly 0 and passes untouched.
    static_assert(windowLength == 16 && rampLength == 13, "the doubling steps below");
    double* const heldDb = held.data() + (rampLength - 1);
    double* const two = spans[0].data() + windowLength;
    double* const four = spans[1].data() + windowLength;
    double* const eight = spans[2].data() + windowLength;
    for (int j = -14; j < n; ++j)
        two[j] = std::max(requiredDb[j], requiredDb[j - 1]);
    for (int j = -12; j < n; ++j)
        four[j] = std::max(two[j], two[j - 2]);
    for (int j = -8; j < n; ++j)
        eight[j] = std::max(four[j], four[j - 4]);
    for (int j = 0; j < n; ++j)
        heldDb[j] = std::max(eight[j], eight[j - 8]);
    for (int j = -11; j < n; ++j)
        two[j] = heldDb[j] + heldDb[j - 1];
    for (int j = -9; j < n; ++j)
        four[j] = two[j] + two[j - 2];
    for (int j = -5; j < n; ++j)
        eight[j] = four[j] + four[j - 4];
    for (int j = 0; j < n; ++j)
        reductionDb[j] = (eight[j] + four[j - 8] + heldDb[j - 12]) * (1.0 / rampLength);
    const int pairs = n & ~1;
    for (int j = 0; j < pairs; j += 2)
    {
        DoublePair reduction;
        std::memcpy(&reduction, reductionDb + j, sizeof reduction);
        const DoublePair gain = reductionToGain(reduction);
        std::memcpy(gains.data() + j, &gain, sizeof gain);
    }
    for (int j = pairs; j < n; ++j)
        gains[(size_t)j] = reductionToGain(reductionDb[j]);

    // The sample that entered `latency` samples earlier, at its gain (exactly 1 without a
    // reduction), clamped.
    for (int c = 0; c < numChannels; ++c)
    {
        float* line = received[(size_t)c].data();
        applyGainWithin(line + (history - latency), gains.data(), n, ceilingGain, y[c]);
        std::memmove(line, line + n, sizeof(float) * history);
    }
    std::memmove(required.data(), required.data() + n, sizeof(double) * (windowLength - 1));
    std::memmove(held.data(), held.data() + n, sizeof(double) * (rampLength - 1));
}
} // namespace lm
