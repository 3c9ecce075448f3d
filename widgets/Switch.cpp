#include "widgets/Switch.h"

#include "widgets/Look.h"

#include <cmath>

namespace krvui
{
Switch::Switch(juce::AudioProcessorValueTreeState& state, const juce::String& parameterId,
               const juce::StringArray& buttonTexts, const juce::String& caption)
    : apvts(state), paramId(parameterId)
{
    label.setText(caption.toUpperCase(), juce::dontSendNotification);
    label.setFont(monoFont(10.5f, juce::Font::bold));
    label.setColour(juce::Label::textColourId, Palette::textDim);
    label.setJustificationType(juce::Justification::centred);
    addAndMakeVisible(label);

    for (int i = 0; i < buttonTexts.size(); ++i)
    {
        auto* button = buttons.add(new juce::TextButton(buttonTexts[i]));
        // The lit state is a picture of the parameter, so only updateButtons may change it.
        button->setClickingTogglesState(false);
        button->onClick = [this, i] { buttonClicked(i); };
        addAndMakeVisible(button);
    }

    apvts.addParameterListener(paramId, this);
    updateButtons();
}

Switch::~Switch()
{
    apvts.removeParameterListener(paramId, this);
}

void Switch::buttonClicked(int index)
{
    auto* parameter = apvts.getParameter(paramId);
    if (parameter == nullptr)
        return;

    parameter->beginChangeGesture();
    const float normalised = buttons.size() > 1 ? parameter->convertTo0to1((float)index)
                                                : (parameter->getValue() > 0.5f ? 0.0f : 1.0f);
    parameter->setValueNotifyingHost(normalised);
    parameter->endChangeGesture();
}

void Switch::updateButtons()
{
    // An unknown ID lights nothing rather than reading through a null pointer.
    const auto* raw = apvts.getRawParameterValue(paramId);
    const float v = raw != nullptr ? raw->load() : 0.0f;

    for (int i = 0; i < buttons.size(); ++i)
    {
        const bool lit = raw != nullptr && (buttons.size() > 1 ? std::lround(v) == i : v > 0.5f);
        buttons[i]->setToggleState(lit, juce::dontSendNotification);
    }
}

void Switch::parameterChanged(const juce::String&, float)
{
    triggerAsyncUpdate();
}

void Switch::handleAsyncUpdate()
{
    updateButtons();
}

void Switch::resized()
{
    auto bounds = getLocalBounds();
    label.setBounds(bounds.removeFromTop(16));
    bounds.removeFromTop(2);

    const int slotWidth = bounds.getWidth() / std::max(1, buttons.size());
    for (auto* button : buttons)
    {
        const auto slot = bounds.removeFromLeft(slotWidth);
        button->setBounds(slot.getX() + 2, slot.getY(), std::max(slot.getWidth() - 4, 0), 26);
    }
}
} // namespace krvui
