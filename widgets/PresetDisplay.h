#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace krvui
{
// The preset strip: a name between two arrows. It knows nothing about presets; it shows the
// text its owner sets and reports clicks and keys.
struct PresetDisplay : public juce::Component
{
    // One keyboard stop of the strip (left arrow, name, right arrow). It draws only its focus
    // mark and leaves mouse clicks to the strip; Enter or Space presses it.
    struct Stop : public juce::Component
    {
        Stop(const juce::String& title, std::function<void()> action);

        bool keyPressed(const juce::KeyPress& key) override;
        void paint(juce::Graphics& g) override;
        void focusGained(FocusChangeType cause) override;
        void focusLost(FocusChangeType cause) override;
        // A button whose value, when `valueText` is set, is that text. Public so that it can be
        // checked without a window.
        std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

        std::function<void()> action;
        std::function<juce::String()> valueText;
    };

    PresetDisplay();
    ~PresetDisplay() override;

    void mouseDown(const juce::MouseEvent& event) override;
    void paint(juce::Graphics& g) override;
    void resized() override;

    // Called with -1 for a press near the left arrow, +1 near the right one.
    std::function<void(int)> onStep;
    // Called for a press between the arrows.
    std::function<void()> onMenu;
    juce::String presetName{"Init"};

    // In reading order.
    Stop previousStop, menuStop, nextStop;

    static constexpr int arrowZone = 28;
};
} // namespace krvui
