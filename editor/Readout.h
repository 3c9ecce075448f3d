#pragma once

#include "widgets/Look.h"

namespace lm
{
// A caption above a recessed box with a large number and its unit. It only draws the texts it
// holds; the editor's timer writes them.
struct Readout : public juce::Component
{
    ~Readout() override;

    void paint(juce::Graphics& g) override;

    juce::String caption;
    juce::String value{"--"};
    juce::String unit;
    juce::Colour valueColour{krvui::Palette::amber};
};

// One decimal place, or "--" when there is no measurement: minus infinity, NaN, and everything
// at or below the -70 LUFS gate.
juce::String loudnessText(float lufs);

// One decimal place, or "--" for -100 dBFS and below (silence is published as -120).
juce::String peakText(float peakDb);
} // namespace lm
