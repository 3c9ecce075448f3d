#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace krvui
{
// A captioned rotary knob with an editable value box, bound to one parameter by its ID.
class Knob : public juce::Component
{
public:
    Knob(juce::AudioProcessorValueTreeState& state, const juce::String& parameterId,
         const juce::String& caption, juce::Colour accent);
    ~Knob() override;

    void resized() override;

    juce::Slider slider;
    juce::Label label;
    // Declared last so that the binding ends before the slider goes away.
    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> attachment;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(Knob)
};
} // namespace krvui
