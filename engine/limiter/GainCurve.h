#pragma once

#include <cstdint>
#include <vector>

namespace lm
{
// How far over the ceiling the detection goes, turned into the limiter's reduction curve, all in
// dB: each sample's excess is held for the look-ahead (a sliding maximum over lookahead + 1
// samples) and released linearly at `releaseDbPerSample`; a moving average over the same length
// then makes the hold a ramp that is complete when the peak leaves the delay. The release shape
// lives here: the hold/release line in process().
// Audio thread only: prepare() from the limiter's prepare (allocates), process() without
// allocation.
class GainCurve
{
public:
    void prepare(int lookahead);

    // reductionDb[j] (>= 0) for the detected peaks peak[j] at input gain inputGain[j], against a
    // ceiling (linear).
    void process(const float* peak, const double* inputGain, int n, double ceilingGain, double releaseDbPerSample,
                 double* reductionDb) noexcept;

    // An infinite detection (only possible from non-finite input) would poison the running sum
    // with inf - inf; every finite float input stays far below this cap (about 800 dB at most).
    static constexpr double maxOverDb = 6000.0;

private:
    int lookahead = 1;
    std::vector<double> averageRing;
    std::vector<double> windowValues;
    std::vector<std::int64_t> windowTimes;
    double averageSum = 0.0;
    double heldOverDb = 0.0;
    int averageIndex = 0;
    int windowHead = 0;
    int windowTail = 0;
    std::int64_t sampleCounter = 0;
};
} // namespace lm
