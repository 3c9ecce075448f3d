#include "engine/loudness/LoudnessMeter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lm
{
namespace
{
constexpr auto relaxed = std::memory_order_relaxed;

// 100 ms at 1 GHz; far beyond any audio rate, it only keeps the conversion to int defined.
constexpr double maxBlockLength = 1.0e8;
} // namespace

double loudnessOfPower(double power) noexcept
{
    return power > 0.0 ? -0.691 + 10.0 * std::log10(power) : -std::numeric_limits<double>::infinity();
}

void LoudnessMeter::prepare(double sampleRate)
{
    // Rounded in double and limited before the conversion, so no rate a host can pass (0, NaN,
    // absurdly high) makes the conversion undefined.
    const double samplesPer100Ms = std::round(0.1 * sampleRate);
    blockLength = samplesPer100Ms >= 1.0 ? (int)std::min(samplesPer100Ms, maxBlockLength) : 1;

    {
        // Stage 1: the high-shelf pre-filter.
        const double K = std::tan(5284.078578647628 / sampleRate);
        const double Vh = std::pow(10.0, 0.19999219269866736);
        const double Vb = std::pow(Vh, 0.4996667741545416);
        const double Q = 0.7071752369554196;
        const double a0 = 1.0 + K / Q + K * K;
        for (auto& f : preFilter)
        {
            f.b0 = (Vh + Vb * K / Q + K * K) / a0;
            f.b1 = 2.0 * (K * K - Vh) / a0;
            f.b2 = (Vh - Vb * K / Q + K * K) / a0;
            f.a1 = 2.0 * (K * K - 1.0) / a0;
            f.a2 = (1.0 - K / Q + K * K) / a0;
        }
    }
    {
        // Stage 2: the RLB high-pass; its numerator stays unnormalised.
        const double K = std::tan(119.8061151453059 / sampleRate);
        const double Q = 0.5003270373238773;
        const double d = 1.0 + K / Q + K * K;
        for (auto& f : rlbFilter)
        {
            f.b0 = 1.0;
            f.b1 = -2.0;
            f.b2 = 1.0;
            f.a1 = 2.0 * (K * K - 1.0) / d;
            f.a2 = (1.0 - K / Q + K * K) / d;
        }
    }
    reset();
}

void LoudnessMeter::reset() noexcept
{
    for (auto* f : {&preFilter[0], &preFilter[1], &rlbFilter[0], &rlbFilter[1]})
        f->s1 = f->s2 = 0.0;
    blockSum = 0.0;
    blockSampleCount = 0;
    blocksFilled = 0;
    ringIndex = 0;
    blockPowers.fill(0.0);
    for (auto& c : histogramCounts)
        c.store(0, relaxed);
    for (auto& p : histogramPowers)
        p.store(0.0, relaxed);
    shortTermLufs.store(-std::numeric_limits<float>::infinity());
}

void LoudnessMeter::process(const float* left, const float* right, int numSamples) noexcept
{
    if (resetRequested.exchange(false))
        reset();
    if (numSamples <= 0)
        return;

    // Up to each 100 ms boundary at a time, the filters and the sum in locals: nothing in the
    // inner loop waits on memory.
    for (int i = 0; i < numSamples;)
    {
        const int end = std::min(numSamples, i + (blockLength - blockSampleCount));
        Biquad pre0 = preFilter[0], rlb0 = rlbFilter[0], pre1 = preFilter[1], rlb1 = rlbFilter[1];
        double sum = blockSum;
        if (right != nullptr)
            for (int j = i; j < end; ++j)
            {
                const double yL = rlb0.step(pre0.step((double)left[j]));
                const double yR = rlb1.step(pre1.step((double)right[j]));
                sum += yL * yL + yR * yR;
            }
        else
            for (int j = i; j < end; ++j)
            {
                const double yL = rlb0.step(pre0.step((double)left[j]));
                sum += yL * yL;
            }
        preFilter[0] = pre0;
        rlbFilter[0] = rlb0;
        preFilter[1] = pre1;
        rlbFilter[1] = rlb1;
        blockSum = sum;
        blockSampleCount += end - i;
        i = end;
        if (blockSampleCount == blockLength)
            completeBlock();
    }
}

void LoudnessMeter::completeBlock() noexcept
{
    blockPowers[(size_t)ringIndex] = blockSum / blockLength;
    ringIndex = (ringIndex + 1) % ringSize;
    blockSum = 0.0;
    blockSampleCount = 0;
    blocksFilled = std::min(blocksFilled + 1, ringSize);

    if (blocksFilled >= 4)
    {
        double sum = 0.0;
        for (int k = 1; k <= 4; ++k)
            sum += blockPowers[(size_t)((ringIndex - k + ringSize) % ringSize)];
        const double power = 0.25 * sum;
        const double loudness = loudnessOfPower(power);
        if (loudness > -70.0)
        {
            // Limited while still a double: an unstable filter (a rate far below any audio rate)
            // can make the power infinite, and converting that to int would be undefined.
            const double position = std::floor((loudness + 70.0) * 10.0);
            const int bin = position < (double)(numBins - 1) ? (int)position : numBins - 1;
            auto& count = histogramCounts[(size_t)bin];
            count.store(count.load(relaxed) + 1, relaxed);
            auto& cell = histogramPowers[(size_t)bin];
            cell.store(cell.load(relaxed) + power, relaxed);
        }
    }

    if (blocksFilled >= ringSize)
    {
        double sum = 0.0;
        for (double p : blockPowers)
            sum += p;
        shortTermLufs.store((float)loudnessOfPower(sum / ringSize));
    }
}

float LoudnessMeter::getIntegratedLufs() const noexcept
{
    constexpr float none = -std::numeric_limits<float>::infinity();
    std::uint64_t n = 0;
    double s = 0.0;
    for (int i = 0; i < numBins; ++i)
    {
        n += histogramCounts[(size_t)i].load(relaxed);
        s += histogramPowers[(size_t)i].load(relaxed);
    }
    if (n == 0)
        return none;

    const double absoluteGated = loudnessOfPower(s / (double)n);

    // The relative gate on the histogram. Bins wholly above the threshold count in full; a
    // threshold on a bin edge (up to rounding) keeps the bin that starts there. The top bin has
    // no upper edge (every window from +9.9 LUFS up), so a threshold inside it keeps it whole:
    // dropping it would show no value at all for a programme of +20 LUFS.
    // A reading torn by a concurrent reset can see counts without power: the threshold is then
    // minus infinity and every bin counts.
    const double threshold = absoluteGated - 10.0;
    const double position = (threshold + 70.0) * 10.0;
    if (std::isnan(position))
        return none;
    int start = 0;
    if (position >= (double)(numBins - 1))
        start = numBins - 1;
    else if (position > 0.0)
        start = (int)std::ceil(position - 0.000000001);

    double n2 = 0.0;
    double s2 = 0.0;
    if (start > 0 && (double)start - position > 0.000000001)
    {
        // The bin below holds the threshold. Dropping it whole, or keeping a share in proportion
        // to where the threshold cuts it, puts the result up to half a unit away from an exact
        // gate on programme material, since near the threshold a single bin can hold several per
        // cent of the windows. Its mean power says where its windows lie: one window is kept
        // exactly when it reaches the threshold; several are taken as spread evenly around
        // their mean, as widely as the bin allows, and the share above the threshold counts.
        const auto count = histogramCounts[(size_t)(start - 1)].load(relaxed);
        const double power = histogramPowers[(size_t)(start - 1)].load(relaxed);
        if (count > 0 && power > 0.0)
        {
            const double mean = loudnessOfPower(power / count);
            const double binFloor = -70.0 + 0.1 * (start - 1);
            const double halfSpread = std::min(mean - binFloor, binFloor + 0.1 - mean);
            const double share = (count == 1 || !(halfSpread > 0.0))
                                     ? (mean >= threshold ? 1.0 : 0.0)
                                     : std::clamp((mean + halfSpread - threshold) / (2.0 * halfSpread), 0.0, 1.0);
            n2 = share * count;
            s2 = share * power;
        }
    }
    for (int i = start; i < numBins; ++i)
    {
        n2 += histogramCounts[(size_t)i].load(relaxed);
        s2 += histogramPowers[(size_t)i].load(relaxed);
    }
    if (n2 <= 0.0 || s2 / n2 <= 0.0)
        return none;
    return (float)loudnessOfPower(s2 / n2);
}
} // namespace lm
