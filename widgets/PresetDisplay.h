#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace krvui
{
// The preset strip: a name between two arrows. It knows nothing about presets; it shows the
// text its owner sets and reports clicks.
struct PresetDisplay : public juce::Component
{
    ~PresetDisplay() override;

    void mouseDown(const juce::MouseEvent& event) override;
    void paint(juce::Graphics& g) override;

    // Called with -1 for a press near the left arrow, +1 near the right one.
    std::function<void(int)> onStep;
    // Called for a press between the arrows.
    std::function<void()> onMenu;
    juce::String presetName{"Init"};

    static constexpr int arrowZone = 28;
};
} // namespace krvui
