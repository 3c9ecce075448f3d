#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace krvui
{
// A value for assistive technology, read (and, when `set` is given, written) through the
// owner's functions, so that it always says what the control shows. Message thread.
struct FunctionValue : public juce::AccessibilityValueInterface
{
    std::function<double()> get;
    std::function<juce::String()> text;
    // Empty for a read-only value.
    std::function<void(double)> set;
    juce::AccessibilityValueInterface::AccessibleValueRange range;

    bool isReadOnly() const override { return !set; }
    double getCurrentValue() const override { return get ? get() : 0.0; }
    juce::String getCurrentValueAsString() const override
    {
        return text ? text() : juce::String(getCurrentValue());
    }
    void setValue(double v) override
    {
        if (set)
            set(v);
    }
    void setValueAsString(const juce::String& v) override { setValue(v.getDoubleValue()); }
    juce::AccessibilityValueInterface::AccessibleValueRange getRange() const override { return range; }
};

// A handler whose title is the component's title and whose value is `value`.
inline std::unique_ptr<juce::AccessibilityHandler> makeValueHandler(juce::Component& component,
                                                                    juce::AccessibilityRole role,
                                                                    std::unique_ptr<FunctionValue> value,
                                                                    juce::AccessibilityActions actions = {})
{
    return std::make_unique<juce::AccessibilityHandler>(
        component, role, std::move(actions),
        juce::AccessibilityHandler::Interfaces{
            std::unique_ptr<juce::AccessibilityValueInterface>(std::move(value))});
}
} // namespace krvui
