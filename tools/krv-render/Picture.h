#pragma once

#include "Report.h"
#include "Timeline.h"

#include <juce_graphics/juce_graphics.h>

namespace krvrender
{
// Where the picture puts things, in units of the 1600 x 900 picture (a scale of 2 doubles every
// figure). The vertical scales are fixed, so two masters' pictures compare line for line.
struct PictureLayout
{
    static constexpr int width = 1600, height = 900;
    // The plotting areas inside the three wells; all share the same horizontal extent and time scale.
    static const juce::Rectangle<float> loudness, truePeak, gainReduction;

    static constexpr double loudnessTop = 0.0, loudnessBottom = -48.0;    // LUFS
    static constexpr double truePeakTop = 1.0, truePeakBottom = -17.0;    // dBTP
    // Gain reduction hangs from the top: 0 dB there, this far down at the bottom (or twice as far
    // when the limiter went deeper).
    static constexpr double gainReductionDepth = 12.0;

    // A window counts as over the ceiling once the report would print it above: its true peak is
    // given to 0.01 dB.
    static constexpr double overCeilingDb = 0.005;

    static float loudnessY(double lufs);
    static float truePeakY(double dbtp);
    // How many columns a Timeline needs for a picture at this scale: one per pixel of the plots.
    static int columns(float scale);
};

// Draws one render: a header with the file, the settings and the report's figures, then loudness,
// true peak and gain reduction over time, from a Timeline already reduced to the picture's columns.
// No state, no audio: any thread may draw, one Graphics context at a time.
class RenderPicture
{
public:
    RenderPicture(const Timeline& timeline, const FileReport& report);

    // PictureLayout::width x height times `scale`. `timeline` must have columns(scale) columns.
    juce::Image draw(float scale) const;

private:
    void drawHeader(juce::Graphics& g) const;
    void drawLoudness(juce::Graphics& g, float scale) const;
    void drawTruePeak(juce::Graphics& g, float scale) const;
    void drawGainReduction(juce::Graphics& g, float scale) const;
    void drawTimeAxis(juce::Graphics& g) const;

    const Timeline& timeline;
    const FileReport& report;
};

// Writes `image` as PNG into `file` (an empty file, as writeAtomically hands it over).
bool writePng(const juce::Image& image, const juce::File& file);

// "m:ss" (and "h:mm:ss" from an hour on).
std::string clockText(double seconds);
} // namespace krvrender
