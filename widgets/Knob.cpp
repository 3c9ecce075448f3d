#include "widgets/Knob.h"

#include "widgets/Access.h"
#include "widgets/Look.h"

namespace krvui
{
KnobSlider::KnobSlider()
{
    setWantsKeyboardFocus(true);
    // The focus mark is for keyboard users; a click leaves the focus where it was.
    setMouseClickGrabsKeyboardFocus(false);
    // The value box is reached through the knob, not as a stop of its own.
    setFocusContainerType(FocusContainerType::keyboardFocusContainer);
}

double KnobSlider::fineStep() const
{
    const double interval = getInterval();
    return interval > 0.0 ? interval : (getMaximum() - getMinimum()) / 100.0;
}

std::optional<double> KnobSlider::valueForKey(const juce::KeyPress& key) const
{
    if (key.getModifiers().isAnyModifierKeyDown())
        return std::nullopt;

    const double v = getValue(), fine = fineStep();
    const int code = key.getKeyCode();
    double target;
    if (code == juce::KeyPress::upKey || code == juce::KeyPress::rightKey)
        target = v + fine;
    else if (code == juce::KeyPress::downKey || code == juce::KeyPress::leftKey)
        target = v - fine;
    else if (code == juce::KeyPress::pageUpKey)
        target = v + 10.0 * fine;
    else if (code == juce::KeyPress::pageDownKey)
        target = v - 10.0 * fine;
    else if (code == juce::KeyPress::homeKey)
        target = getMinimum();
    else if (code == juce::KeyPress::endKey)
        target = getMaximum();
    else
        return std::nullopt;
    return juce::jlimit(getMinimum(), getMaximum(), target);
}

void KnobSlider::setValueAsGesture(double target)
{
    target = juce::jlimit(getMinimum(), getMaximum(), target);
    if (target == getValue())
        return;
    // The drag notification is what the parameter attachment turns into begin/end gesture.
    ScopedDragNotification gesture(*this);
    setValue(target, juce::sendNotificationSync);
}

bool KnobSlider::keyPressed(const juce::KeyPress& key)
{
    const auto target = valueForKey(key);
    if (!target)
        return false;
    setValueAsGesture(*target);
    return true;
}

void KnobSlider::focusGained(FocusChangeType)
{
    repaint();
}

void KnobSlider::focusLost(FocusChangeType)
{
    repaint();
}

std::unique_ptr<juce::AccessibilityHandler> KnobSlider::createAccessibilityHandler()
{
    auto value = std::make_unique<FunctionValue>();
    value->get = [this] { return getValue(); };
    // The attachment makes this the parameter's own text, the one hosts show.
    value->text = [this] { return getTextFromValue(getValue()); };
    value->set = [this](double v) { setValueAsGesture(v); };
    if (getMaximum() > getMinimum())
        value->range =
            juce::AccessibilityValueInterface::AccessibleValueRange({getMinimum(), getMaximum()}, fineStep());
    return makeValueHandler(*this, juce::AccessibilityRole::slider, std::move(value));
}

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
    // The slider carries the caption as its title; the label would only repeat it.
    label.setAccessible(false);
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
