#include "widgets/Knob.h"

#include "widgets/Look.h"

namespace krvui
{
Knob::Knob(juce::AudioProcessorValueTreeState& state, const juce::String& parameterId,
           const juce::String& caption, juce::Colour accent)
{
    slider.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
    // Seven-thirty round to four-thirty; no wrap-around, so a drag past the end stays there.
    slider.setRotaryParameters(juce::MathConstants<float>::pi * 1.25f, juce::MathConstants<float>::pi * 2.75f,
                               true);
    slider.setTextBoxStyle(juce::Slider::TextBoxBelow, false, 90, 18);
    slider.setColour(juce::Slider::rotarySliderFillColourId, accent);
    slider.setTitle(caption);
    addAndMakeVisible(slider);

    label.setText(caption.toUpperCase(), juce::dontSendNotification);
    label.setJustificationType(juce::Justification::centred);
    label.setFont(monoFont(10.5f, juce::Font::bold));
    label.setColour(juce::Label::textColourId, Palette::textDim);
    label.setInterceptsMouseClicks(false, false);
    addAndMakeVisible(label);

    attachment =
        std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment>(state, parameterId, slider);

    if (auto* parameter = state.getParameter(parameterId))
        slider.setDoubleClickReturnValue(true, parameter->convertFrom0to1(parameter->getDefaultValue()),
                                         juce::ModifierKeys::altModifier);
}

Knob::~Knob() = default;

void Knob::resized()
{
    auto bounds = getLocalBounds();
    label.setBounds(bounds.removeFromTop(16));
    slider.setBounds(bounds);
}
} // namespace krvui
