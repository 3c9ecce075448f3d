#pragma once

#include <juce_core/juce_core.h>

#include <limits>
#include <vector>

namespace krvrender
{
// The lowest and highest value that fell on one column of the picture; empty when none did (silence
// has no loudness, so nothing is drawn there).
struct Span
{
    float low = std::numeric_limits<float>::infinity();
    float high = -std::numeric_limits<float>::infinity();

    bool empty() const { return !(low <= high); }
    void add(float v)
    {
        low = std::min(low, v);
        high = std::max(high, v);
    }
};

// A render reduced to one Span per column of the picture for each series, so that its size depends
// on the picture's width and never on the audio's length.
struct Timeline
{
    Timeline() = default;
    Timeline(int columns, double seconds);

    int columns = 0;
    double seconds = 0.0;
    // LUFS: the programme's loudness (both channels of a stereo file together).
    std::vector<Span> inputMomentary, inputShortTerm, outputMomentary, outputShortTerm;
    // dBTP of the output per 100 ms window, the larger channel's.
    std::vector<Span> outputTruePeak;
    // dB (0 or below): the limiter's and the guard's reduction together, as the editor shows it.
    std::vector<Span> gainReduction;
};

// Fills a Timeline while a render runs: every value covers a stretch of samples and lands on each
// column that stretch touches (a short file spreads a 100 ms value over many columns, a long one
// puts many values in one column). Only the meters' thread calls it.
class TimelineRecorder
{
public:
    TimelineRecorder(int columns, juce::int64 totalSamples, double sampleRate);

    // Loudness reaches the picture in 100 ms steps, true peak in windows of this length.
    static constexpr double windowSeconds = 0.1;

    // Samples [start, end) of the aligned output (or of the input, which lines up with it).
    void add(std::vector<Span> Timeline::*series, juce::int64 start, juce::int64 end, double value);

    const Timeline& timeline() const { return result; }

private:
    Timeline result;
    juce::int64 total;
};
} // namespace krvrender
