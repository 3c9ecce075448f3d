#include "engine/limiter/TruePeakLimiter.h"

#include "engine/common/FastMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lm
{
void TruePeakLimiter::prepare(double rate, int maxBlockSize, simd::Isa isa)
{
    sampleRate = rate;
    lookaheadSamples = (int)std::max(1.0, std::ceil(rate * 0.002));
    detector.prepare(maxBlockSize, isa);
    delay = latency() - TruePeakGuard::latency;
    inputGain.prepare(rate);
    curve.prepare(lookaheadSamples);
    guard.prepare(rate, isa);
    for (auto& line : history)
        line.assign((size_t)(delay + maxBlockSize + TruePeakGuard::readableMargin), 0.0f);
    detection.assign((size_t)maxBlockSize, 0.0f);
    for (auto* values : {&gain, &curveDb, &guardDb})
        values->assign((size_t)maxBlockSize, 0.0);
    lastBlockSize = 0;
    blockReductionDb = 0.0f;
}

void TruePeakLimiter::process(float* const* channels, int numChannels, int n, const LimiterSettings& settings) noexcept
{
    const double ceilingGain = std::pow(10.0, settings.ceilingDb / 20.0);
    const double releaseStep = 6.0 / std::max(settings.releaseMs * 0.001 * sampleRate, 1.0);

    inputGain.process(std::pow(10.0, settings.inputDb / 20.0), gain.data(), n);
    detector.upPeak(channels, numChannels, n, detection.data());
    curve.process(detection.data(), gain.data(), n, ceilingGain, releaseStep, curveDb.data());

    // The gains over the whole block, two at a time (the same operations lane by lane as alone).
    const int pairs = n & ~1;
    for (int j = 0; j < pairs; j += 2)
    {
        DoublePair reduction, smoothing;
        std::memcpy(&reduction, curveDb.data() + j, sizeof reduction);
        std::memcpy(&smoothing, gain.data() + j, sizeof smoothing);
        const DoublePair g = reductionToGain(reduction) * smoothing;
        std::memcpy(gain.data() + j, &g, sizeof g);
    }
    for (int j = pairs; j < n; ++j)
        gain[(size_t)j] = reductionToGain(curveDb[(size_t)j]) * gain[(size_t)j];

    // The block joins the history; the sample leaving the delay goes out at its gain, clamped
    // (NaN to 0).
    for (int c = 0; c < numChannels; ++c)
    {
        float* line = history[(size_t)c].data();
        std::copy(channels[c], channels[c] + n, line + delay);
        applyGainWithin(line, gain.data(), n, ceilingGain, channels[c]);
    }

    // The guard reads what follows each sample in the history, as it would leave at that sample's
    // gain (beyond the history nothing is known yet: silence).
    const float* ahead[2] = {history[0].data(), history[1].data()};
    guard.process(channels, numChannels, n, {ahead, std::min(TruePeakGuard::aheadTaps, delay), gain.data()},
                  ceilingGain, guardDb.data());

    double blockMax = 0.0;
    for (int j = 0; j < n; ++j)
        blockMax = std::max(blockMax, curveDb[(size_t)j] + guardDb[(size_t)j]);
    for (int c = 0; c < numChannels; ++c)
        std::memmove(history[(size_t)c].data(), history[(size_t)c].data() + n, sizeof(float) * (size_t)delay);
    blockReductionDb = (float)-blockMax;
    lastBlockSize = n;
}

TruePeakLimiter::BlockTrace TruePeakLimiter::lastBlock() const noexcept
{
    return {detection.data(), guardDb.data(), lastBlockSize};
}
} // namespace lm
