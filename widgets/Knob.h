#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <optional>

namespace krvui
{
// The knob's rotary control. From the keyboard, the arrows move it by a fine step (the
// parameter's own resolution), Page Up/Down by ten of them and Home/End to the limits; each key
// is one host gesture, so hosts record it as automation. Message thread.
class KnobSlider : public juce::Slider
{
public:
    KnobSlider();

    bool keyPressed(const juce::KeyPress& key) override;
    void focusGained(FocusChangeType cause) override;
    void focusLost(FocusChangeType cause) override;
    // Public so that what assistive technology reads can be checked without a window.
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    // The value a key leads to; empty for keys the knob leaves to others (Tab, for one).
    std::optional<double> valueForKey(const juce::KeyPress& key) const;
    // Moves to `target` as one host gesture; no gesture when it is already there.
    void setValueAsGesture(double target);

    double fineStep() const;
};

// A captioned rotary knob with an editable value box, bound to one parameter by its ID.
class Knob : public juce::Component
{
public:
    Knob(juce::AudioProcessorValueTreeState& state, const juce::String& parameterId,
         const juce::String& caption, juce::Colour accent);
    ~Knob() override;

    void resized() override;

    KnobSlider slider;
    juce::Label label;
    // Declared last so that the binding ends before the slider goes away.
    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> attachment;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(Knob)
};
} // namespace krvui
