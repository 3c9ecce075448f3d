#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

namespace krvui
{
// An analogue needle meter for one value in dB. It measures nothing: its owner calls advance()
// once per tick with the target, which moves the needle one step of a damped spring, and
// then repaints it.
class VuMeter : public juce::Component
{
public:
    VuMeter(const juce::String& caption, float minDb, float maxDb, std::vector<float> ticks, bool lowRedZone);
    ~VuMeter() override;

    void paint(juce::Graphics& g) override;

    // One ballistic step towards targetDb; does not repaint.
    void advance(float targetDb);

    // Read-only, titled with the component's title; the value is the last target in dB with one
    // decimal ("-3.2 dB"), within the scale's range. Public so that it can be checked without a
    // window.
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    // Needle angle for a value, clockwise from straight up, pinned to the ends of the scale.
    float angleOf(float db) const;

    juce::String caption;
    float minDb;
    float maxDb;
    std::vector<float> ticks;
    // true: red over the lowest 30 % of the range; false: over the highest 14 %.
    bool lowRedZone;
    float needleDb = 0.0f;
    float needleVelocity = 0.0f;
    // The value the needle is heading for, as advance() last received it.
    float targetDb = 0.0f;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VuMeter)
};
} // namespace krvui
