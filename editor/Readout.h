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
    // Static text titled with the component's title, whose value is the number with its unit
    // ("-14.2 LUFS"). Public so that it can be checked without a window.
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;
    // What assistive technology reads as the value.
    juce::String spokenValue() const;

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
