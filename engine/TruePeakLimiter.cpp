#include "engine/TruePeakLimiter.h"

#include "engine/FastMath.h"

#include <algorithm>
#include <cmath>

namespace lm
{
namespace
{
constexpr double maxOverDb = 6000.0;

// Written so that NaN also lands inside the ceiling.
float clampToCeiling(double y, double ceilingGain)
{
    if (y > ceilingGain)
        y = ceilingGain;
    else if (y < -ceilingGain)
        y = -ceilingGain;
    else if (y != y)
        y = 0.0;
    return (float)y;
}
} // namespace

void TruePeakLimiter::prepare(double rate, int maxBlockSize)
{
    sampleRate = rate;
    oversampler.prepare(maxBlockSize);
    oversamplerLatency = oversampler.latency();
    lookahead = (int)std::max(1.0, std::ceil(rate * 0.002));
    audioDelay.setLength(lookahead + oversamplerLatency - TruePeakGuard::latency);

    averageRing.assign((size_t)lookahead + 1, 0.0);
    windowValues.assign((size_t)lookahead + 4, 0.0);
    windowTimes.assign((size_t)lookahead + 4, 0);
    detectBuffer.assign((size_t)maxBlockSize, 0.0f);
    guardReductionDb.assign((size_t)maxBlockSize, 0.0);
    guard.prepare(rate);
    for (auto& m : inputMirror)
        m.assign(2 * ((size_t)audioDelay.length + 1), 0.0f);
    mirrorIndex = 0;

    oversampler.reset();
    audioDelay.clear();
    heldOverDb = 0.0;
    std::fill(averageRing.begin(), averageRing.end(), 0.0);
    averageSum = 0.0;
    smoothedInputGain = -1.0;
    averageIndex = windowHead = windowTail = 0;
    sampleCounter = 0;
    blockGainReductionDb = 0.0f;
}

void TruePeakLimiter::process(float* const* channels, int numChannels, int n, const LimiterSettings& settings)
{
    const double inputGain = std::pow(10.0, settings.inputDb / 20.0);
    const double ceilingGain = std::pow(10.0, settings.ceilingDb / 20.0);
    if (smoothedInputGain < 0.0)
        smoothedInputGain = inputGain;
    const double a = std::exp(-1.0 / (sampleRate * 0.005));
    const double releaseStep = 6.0 / std::max(settings.releaseMs * 0.001 * sampleRate, 1.0);

    // Detection: the loudest of the four oversampled values per base-rate sample, over both channels.
    oversampler.upPeak(channels, numChannels, n, detectBuffer.data());

    // The samples still in the delay after this one; beyond them nothing is known yet (zeros).
    const int predicted = std::min(TruePeakGuard::aheadTaps, audioDelay.length);
    const int mirrorLength = audioDelay.length + 1;
    const int cap = lookahead + 4;
    const int averageLength = lookahead + 1;
    // A multiply instead of a divide on every sample's critical path (within a rounding of it).
    const double averageScale = 1.0 / averageLength;
    double blockMax = 0.0;

    for (int j = 0; j < n; ++j)
    {
        smoothedInputGain = smoothedInputGain + (inputGain - smoothedInputGain) * (1.0 - a);
        const double level = detectBuffer[(size_t)j] * smoothedInputGain;
        double overDb = level > ceilingGain ? 20.0 * std::log10(level / ceilingGain) : 0.0;
        // An infinite detection (only possible from non-finite input) would poison the running sum
        // with inf - inf; every finite float input stays far below this cap (about 800 dB at most).
        overDb = std::min(overDb, maxOverDb);
        heldOverDb = std::max(heldOverDb - releaseStep, overDb);

        // Sliding maximum over the last lookahead + 1 values (monotonic queue).
        while (windowHead != windowTail && windowTimes[(size_t)windowHead] < sampleCounter - lookahead)
            windowHead = windowHead + 1 == cap ? 0 : windowHead + 1;
        while (windowHead != windowTail)
        {
            const int last = windowTail == 0 ? cap - 1 : windowTail - 1;
            if (heldOverDb < windowValues[(size_t)last])
                break;
            windowTail = last;
        }
        windowValues[(size_t)windowTail] = heldOverDb;
        windowTimes[(size_t)windowTail] = sampleCounter;
        ++sampleCounter;
        windowTail = windowTail + 1 == cap ? 0 : windowTail + 1;
        const double windowMax = windowValues[(size_t)windowHead];

        // Moving average over the same length turns the held maximum into a linear-in-dB ramp.
        averageSum = averageSum + windowMax - averageRing[(size_t)averageIndex];
        averageRing[(size_t)averageIndex] = windowMax;
        averageIndex = averageIndex + 1 == averageLength ? 0 : averageIndex + 1;
        const double reductionDb = std::max(averageSum * averageScale, 0.0);

        const double gain = reductionToGain(reductionDb) * smoothedInputGain;
        float out[2] = {};
        const float* ahead[2] = {};
        for (int c = 0; c < numChannels; ++c)
        {
            const float in = channels[c][j];
            const float x = audioDelay.push(c, in);
            out[c] = clampToCeiling(x * gain, ceilingGain);
            auto& mirror = inputMirror[(size_t)c];
            mirror[(size_t)mirrorIndex] = mirror[(size_t)(mirrorIndex + mirrorLength)] = in;
            // mirror[mirrorIndex + k] entered k samples ago; the delay's last sample leaves now.
            ahead[c] = mirror.data() + mirrorIndex + (mirrorLength - 1 - predicted);
        }
        audioDelay.advance();
        mirrorIndex = mirrorIndex == 0 ? mirrorLength - 1 : mirrorIndex - 1;
        // What follows this sample, as it would leave at the present gain: the guard's
        // interpolator looks that far ahead.
        const double guardDb = guard.push(out, ahead, predicted, gain, numChannels, ceilingGain);
        for (int c = 0; c < numChannels; ++c)
            channels[c][j] = out[c];
        guardReductionDb[(size_t)j] = guardDb;
        blockMax = std::max(blockMax, reductionDb + guardDb);
    }
    blockGainReductionDb = (float)-blockMax;
}
} // namespace lm
