/*
 * Maps values measured over stretches of samples onto a fixed number of picture columns, widening
 * each touched column's low-to-high span.
 */
#include "Timeline.h"

#include <algorithm>
#include <cmath>

namespace krvrender
{
// The vectors are sized from the member, already clamped, not from the raw argument.
Timeline::Timeline(int n, double s)
    : columns(std::max(n, 0)), seconds(s), inputMomentary((size_t)columns), inputShortTerm((size_t)columns),
      outputMomentary((size_t)columns), outputShortTerm((size_t)columns), outputTruePeak((size_t)columns),
      gainReduction((size_t)columns)
{
}

TimelineRecorder::TimelineRecorder(int columns, juce::int64 totalSamples, double sampleRate)
    : result(columns, sampleRate > 0.0 ? (double)totalSamples / sampleRate : 0.0), total(totalSamples)
{
}

void TimelineRecorder::add(std::vector<Span> Timeline::*series, juce::int64 start, juce::int64 end, double value)
{
    // No value (silence has no loudness) leaves the columns empty rather than drawn at the floor.
    if (!std::isfinite(value) || total <= 0 || result.columns == 0)
        return;
    start = std::clamp<juce::int64>(start, 0, total - 1);
    // At least one sample long, so even an empty stretch marks a column.
    end = std::clamp<juce::int64>(end, start + 1, total);
    const auto columnOf = [&](juce::int64 sample) { return (int)(sample * result.columns / total); };
    auto& spans = result.*series;
    // The end is exclusive: over 480000 samples and 1000 columns, 0 to 4800 fills columns 0 to 9.
    for (int c = columnOf(start), last = columnOf(end - 1); c <= last; ++c)
        spans[(size_t)c].add((float)value);
}
} // namespace krvrender
