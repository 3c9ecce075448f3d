/*
 * Keeps a row of buttons in step with one parameter. A click only writes the parameter; the lit
 * state comes back the long way, through the listener call, an asynchronous update on the message
 * thread and a fresh read of the value. Host automation takes the same return path, so the buttons
 * show the parameter and not the last click.
 */
#include "widgets/Switch.h"

#include "widgets/Access.h"
#include "widgets/Look.h"

#include <cmath>

namespace krvui
{
bool FaceButton::keyPressed(const juce::KeyPress& key)
{
    // The comparison includes modifiers, so only a bare Space matches. Other keys, and Space on a
    // disabled button, go to the base class.
    if (isEnabled() && key == juce::KeyPress(juce::KeyPress::spaceKey))
    {
        triggerClick();
        return true;
    }
    return juce::TextButton::keyPressed(key);
}

Switch::Switch(juce::AudioProcessorValueTreeState& state, const juce::String& parameterId,
               const juce::StringArray& buttonTexts, const juce::String& caption)
    : apvts(state), paramId(parameterId)
{
    label.setText(caption.toUpperCase(), juce::dontSendNotification);
    label.setFont(monoFont(10.5f, juce::Font::bold));
    label.setColour(juce::Label::textColourId, Palette::textDim);
    label.setJustificationType(juce::Justification::centred);
    label.setAccessible(false);
    addAndMakeVisible(label);
    setTitle(caption);

    auto* parameter = apvts.getParameter(paramId);

    for (int i = 0; i < buttonTexts.size(); ++i)
    {
        auto* button = buttons.add(new FaceButton(buttonTexts[i]));
        // The lit state is a picture of the parameter, so only updateButtons may change it.
        button->setClickingTogglesState(false);
        button->onClick = [this, i] { buttonClicked(i); };
        // Read out as the host reads the choice ("Clean"), with its lit state as checked.
        button->setTitle(parameter != nullptr && buttonTexts.size() > 1
                             ? parameter->getText(parameter->convertTo0to1((float)i), 0)
                             : caption);
        button->setToggleable(true);
        button->setMouseClickGrabsKeyboardFocus(false);
        addAndMakeVisible(button);
    }

    // Listening starts before the first refresh, so a change that arrives between the two still
    // queues another one.
    apvts.addParameterListener(paramId, this);
    updateButtons();
}

Switch::~Switch()
{
    // The state is held by reference and must outlive the switch; without this call it would keep
    // a pointer to a destroyed listener.
    apvts.removeParameterListener(paramId, this);
}

void Switch::buttonClicked(int index)
{
    auto* parameter = apvts.getParameter(paramId);
    if (parameter == nullptr)
        return;

    parameter->beginChangeGesture();
    // With several buttons the index is the parameter's plain value: for a range of 0 to 2, index
    // 1 becomes 0.5. A single button ignores the index and flips the value about 0.5.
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
        // A notification here would count as a click and write the parameter again.
        buttons[i]->setToggleState(lit, juce::dontSendNotification);
    }
}

std::unique_ptr<juce::AccessibilityHandler> Switch::createAccessibilityHandler()
{
    auto value = std::make_unique<FunctionValue>();
    value->get = [this]
    {
        const auto* raw = apvts.getRawParameterValue(paramId);
        return raw != nullptr ? (double)raw->load() : 0.0;
    };
    value->text = [this]
    {
        const auto* parameter = apvts.getParameter(paramId);
        return parameter != nullptr ? parameter->getCurrentValueAsText() : juce::String();
    };
    value->set = [this](double v)
    { buttonClicked(juce::jlimit(0, std::max(buttons.size() - 1, 0), (int)std::lround(v))); };
    // The upper end is at least 1, so a single button spans 0 to 1 for off and on; three buttons
    // span 0 to 2.
    value->range = juce::AccessibilityValueInterface::AccessibleValueRange(
        {0.0, (double)std::max(buttons.size() - 1, 1)}, 1.0);
    return makeValueHandler(*this, juce::AccessibilityRole::group, std::move(value));
}

void Switch::parameterChanged(const juce::String&, float)
{
    // The arguments are dropped because the refresh reads the current value itself, so a burst of
    // changes can share one update.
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

    // Whole pixels only: 100 px for three buttons gives slots of 33, buttons of 29 and one spare
    // pixel at the right. The lower bound of 1 avoids dividing by zero when there are no buttons.
    const int slotWidth = bounds.getWidth() / std::max(1, buttons.size());
    for (auto* button : buttons)
    {
        const auto slot = bounds.removeFromLeft(slotWidth);
        button->setBounds(slot.getX() + 2, slot.getY(), std::max(slot.getWidth() - 4, 0), 26);
    }
}
} // namespace krvui
