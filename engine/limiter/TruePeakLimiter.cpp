#include "engine/limiter/TruePeakLimiter.h"

#include "engine/common/FastMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lm
{
namespace
{
constexpr double maxOverDb = 6000.0;
} // namespace

void TruePeakLimiter::prepare(double rate, int maxBlockSize, simd::Isa isa)
{
    sampleRate = rate;
    oversampler.prepare(maxBlockSize, isa);
    oversamplerLatency = oversampler.latency();
    lookahead = (int)std::max(1.0, std::ceil(rate * 0.002));
    audioDelay.setLength(lookahead + oversamplerLatency - TruePeakGuard::latency);

    averageRing.assign((size_t)lookahead + 1, 0.0);
    windowValues.assign((size_t)lookahead + 4, 0.0);
    windowTimes.assign((size_t)lookahead + 4, 0);
    detectBuffer.assign((size_t)maxBlockSize, 0.0f);
    guardReductionDb.assign((size_t)maxBlockSize, 0.0);
    guard.prepare(rate, isa);
    for (auto& line : inputLine)
        line.assign((size_t)audioDelay.length + (size_t)maxBlockSize, 0.0f);
    blockGain.assign((size_t)maxBlockSize, 0.0);
    blockReductionDb.assign((size_t)maxBlockSize, 0.0);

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

    // First the limiter alone, its state in locals: nothing in this loop waits on memory or on a call.
    const int cap = lookahead + 4;
    const int averageLength = lookahead + 1;
    // A multiply instead of a divide on every sample's critical path (within a rounding of it).
    const double averageScale = 1.0 / averageLength;
    double smoothed = smoothedInputGain, held = heldOverDb, sum = averageSum;
    int head = windowHead, tail = windowTail, index = averageIndex;
    std::int64_t time = sampleCounter;
    double* const ring = averageRing.data();
    double* const values = windowValues.data();
    std::int64_t* const times = windowTimes.data();
    for (int j = 0; j < n; ++j)
    {
        smoothed = smoothed + (inputGain - smoothed) * (1.0 - a);
        const double level = detectBuffer[(size_t)j] * smoothed;
        double overDb = level > ceilingGain ? 20.0 * std::log10(level / ceilingGain) : 0.0;
        // An infinite detection (only possible from non-finite input) would poison the running sum
        // with inf - inf; every finite float input stays far below this cap (about 800 dB at most).
        overDb = std::min(overDb, maxOverDb);
        held = std::max(held - releaseStep, overDb);

        // Sliding maximum over the last lookahead + 1 values (monotonic queue).
        while (head != tail && times[head] < time - lookahead)
            head = head + 1 == cap ? 0 : head + 1;
        while (head != tail)
        {
            const int last = tail == 0 ? cap - 1 : tail - 1;
            if (held < values[last])
                break;
            tail = last;
        }
        values[tail] = held;
        times[tail] = time;
        ++time;
        tail = tail + 1 == cap ? 0 : tail + 1;
        const double windowMax = values[head];

        // Moving average over the same length turns the held maximum into a linear-in-dB ramp.
        sum = sum + windowMax - ring[index];
        ring[index] = windowMax;
        index = index + 1 == averageLength ? 0 : index + 1;
        const double reductionDb = std::max(sum * averageScale, 0.0);

        blockReductionDb[(size_t)j] = reductionDb;
        blockGain[(size_t)j] = smoothed;
    }
    // The gains over the whole block, two at a time (the same operations lane by lane as alone).
    using Pair = DoublePair;
    const int pairs = n & ~1;
    for (int j = 0; j < pairs; j += 2)
    {
        Pair reduction, smoothing;
        std::memcpy(&reduction, blockReductionDb.data() + j, sizeof reduction);
        std::memcpy(&smoothing, blockGain.data() + j, sizeof smoothing);
        const Pair gain = reductionToGain(reduction) * smoothing;
        std::memcpy(blockGain.data() + j, &gain, sizeof gain);
    }
    for (int j = pairs; j < n; ++j)
        blockGain[(size_t)j] = reductionToGain(blockReductionDb[(size_t)j]) * blockGain[(size_t)j];

    // The audio: the input after the delay's contents, then the delayed input at its gain, clamped
    // (NaN to 0).
    const int delay = audioDelay.length;
    for (int c = 0; c < numChannels; ++c)
    {
        float* x = channels[c];
        std::copy(x, x + n, inputLine[(size_t)c].data() + delay);
        audioDelay.process(c, x, n);
        applyGainWithin(x, blockGain.data(), n, ceilingGain, x);
    }
    audioDelay.advance(n);
    smoothedInputGain = smoothed;
    heldOverDb = held;
    averageSum = sum;
    windowHead = head;
    windowTail = tail;
    averageIndex = index;
    sampleCounter = time;

    // Then the guard. What follows each sample, as it would leave at that sample's gain: the
    // guard's interpolator looks that far ahead, at the samples still in the delay after it (beyond
    // them nothing is known yet: zeros).
    const int predicted = std::min(TruePeakGuard::aheadTaps, delay);
    const float* ahead[2] = {inputLine[0].data(), inputLine[1].data()};
    guard.process(channels, ahead, predicted, blockGain.data(), numChannels, n, ceilingGain, guardReductionDb.data());
    double blockMax = 0.0;
    for (int j = 0; j < n; ++j)
        blockMax = std::max(blockMax, blockReductionDb[(size_t)j] + guardReductionDb[(size_t)j]);
    for (int c = 0; c < numChannels; ++c)
        std::memmove(inputLine[(size_t)c].data(), inputLine[(size_t)c].data() + n, sizeof(float) * (size_t)delay);
    blockGainReductionDb = (float)-blockMax;
}
} // namespace lm
