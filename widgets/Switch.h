#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace krvui
{
// A faceplate button that Space presses as well as Enter, as buttons do elsewhere on the
// desktop. Message thread.
class FaceButton : public juce::TextButton
{
public:
    using juce::TextButton::TextButton;

    bool keyPressed(const juce::KeyPress& key) override;
};

// A captioned row of buttons, one per choice of a parameter, exactly one of them lit. With a
// single button it is an on/off toggle. Parameter notifications may arrive on any thread
// (host automation runs on the audio thread), so the lit state is refreshed asynchronously.
class Switch : public juce::Component,
               public juce::AudioProcessorValueTreeState::Listener,
               public juce::AsyncUpdater
{
public:
    Switch(juce::AudioProcessorValueTreeState& state, const juce::String& parameterId,
           const juce::StringArray& buttonTexts, const juce::String& caption);
    ~Switch() override;

    void resized() override;
    void parameterChanged(const juce::String& parameterID, float newValue) override;
    void handleAsyncUpdate() override;

    // Message thread. Lights the button of the parameter's current value.
    void updateButtons();
    // A group titled with the caption whose value is the parameter's own text ("Warm"). Public so
    // that it can be checked without a window.
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    juce::AudioProcessorValueTreeState& apvts;
    juce::String paramId;
    juce::Label label;
    juce::OwnedArray<FaceButton> buttons;

private:
    void buttonClicked(int index);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(Switch)
};
} // namespace krvui
