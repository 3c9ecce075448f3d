// The true peak of a stereo signal as libebur128 measures it, for tests that check the ceiling
// with an outside meter.
#pragma once

#include "support/EngineSignals.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace krvtest
{
// In dBTP over both channels; -120 for silence.
inline double ebur128TruePeakDb(const Stereo& s, double rate)
{
    ebur128_state* st = ebur128_init(2, (unsigned long)rate, EBUR128_MODE_TRUE_PEAK);
    std::vector<float> interleaved((size_t)s.size() * 2);
    for (int j = 0; j < s.size(); ++j)
    {
        interleaved[2 * (size_t)j] = s.left[(size_t)j];
        interleaved[2 * (size_t)j + 1] = s.right[(size_t)j];
    }
    ebur128_add_frames_float(st, interleaved.data(), (size_t)s.size());
    double peak = 0.0, channelPeak = 0.0;
    for (unsigned c = 0; c < 2; ++c)
        if (ebur128_true_peak(st, c, &channelPeak) == EBUR128_SUCCESS)
            peak = std::max(peak, channelPeak);
    ebur128_destroy(&st);
    return peak > 0.0 ? 20.0 * std::log10(peak) : -120.0;
}
} // namespace krvtest
