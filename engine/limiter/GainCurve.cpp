#include "engine/limiter/GainCurve.h"

#include <algorithm>
#include <cmath>

namespace lm
{
void GainCurve::prepare(int lookaheadSamples)
{
    lookahead = lookaheadSamples;
    averageRing.assign((size_t)lookahead + 1, 0.0);
    windowValues.assign((size_t)lookahead + 4, 0.0);
    windowTimes.assign((size_t)lookahead + 4, 0);
    averageSum = 0.0;
    heldOverDb = 0.0;
    averageIndex = windowHead = windowTail = 0;
    sampleCounter = 0;
}

void GainCurve::process(const float* peak, const double* inputGain, int n, double ceilingGain,
                        double releaseDbPerSample, double* reductionDb) noexcept
{
    // The state in locals: nothing in this loop waits on memory or on a call.
    const int cap = lookahead + 4;
    const int averageLength = lookahead + 1;
    // A multiply instead of a divide on every sample's critical path (within a rounding of it).
    const double averageScale = 1.0 / averageLength;
    double held = heldOverDb, sum = averageSum;
    int head = windowHead, tail = windowTail, index = averageIndex;
    std::int64_t time = sampleCounter;
    double* const ring = averageRing.data();
    double* const values = windowValues.data();
    std::int64_t* const times = windowTimes.data();
    for (int j = 0; j < n; ++j)
    {
        const double level = peak[j] * inputGain[j];
        double overDb = level > ceilingGain ? 20.0 * std::log10(level / ceilingGain) : 0.0;
        overDb = std::min(overDb, maxOverDb);
        // The release: the held excess falls in a straight line (in dB) unless a new one is higher.
        held = std::max(held - releaseDbPerSample, overDb);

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
        reductionDb[j] = std::max(sum * averageScale, 0.0);
    }
    heldOverDb = held;
    averageSum = sum;
    windowHead = head;
    windowTail = tail;
    averageIndex = index;
    sampleCounter = time;
}
} // namespace lm
