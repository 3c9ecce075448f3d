#pragma once

#include "editor/GrHistory.h"
#include "editor/Readout.h"
#include "processor/Processor.h"
#include "widgets/Knob.h"
#include "widgets/Look.h"
#include "widgets/PresetDisplay.h"
#include "widgets/Switch.h"
#include "widgets/VuMeter.h"

#include <functional>
#include <memory>

namespace lm
{
// The plug-in window: a fixed 880 x 450 faceplate with a header and three panels. Message
// thread only; its sole contact with the audio thread is through the processor's atomics.
class Editor : public juce::AudioProcessorEditor, public juce::Timer, public juce::ValueTree::Listener
{
public:
    explicit Editor(Processor& processorToEdit);
    ~Editor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    // One meter refresh; the timer calls it 30 times a second.
    void timerCallback() override;
    void valueTreePropertyChanged(juce::ValueTree& tree, const juce::Identifier& property) override;

    // RESET: restarts the loudness measurement and drops the held peak.
    void resetMeters();
    // Applies the factory preset delta rows away from the current one, wrapping at both ends.
    void stepPreset(int delta);
    // Opens the preset menu at the preset display.
    void showPresetMenu();
    // The menu that showPresetMenu opens: one sub-menu per category, result = row + 1, the
    // current preset ticked.
    juce::PopupMenu buildPresetMenu();
    // What runs when the menu closes. It holds only a weak reference, so a choice made after
    // the window was closed is ignored.
    std::function<void(int)> makePresetMenuCallback();

    Processor& processor;
    // Declared before every component so that it outlives them.
    krvui::Look look;
    std::unique_ptr<juce::Drawable> logo;
    krvui::PresetDisplay presetDisplay;
    krvui::VuMeter limitingMeter;
    GrHistory grHistory;
    krvui::Knob inputKnob;
    krvui::Knob ceilingKnob;
    krvui::Knob releaseKnob;
    krvui::Switch colourSwitch;
    Readout shortTermReadout;
    Readout integratedReadout;
    Readout peakReadout;
    juce::TextButton resetButton;
    juce::HyperlinkButton promoLink;
    juce::Rectangle<int> meterPanel, controlPanel, loudnessPanel;
    float heldPeakDb = -120.0f;
    int heldPeakTicks = 0;

    static constexpr int peakHoldTicks = 60;

private:
    void refreshPresetName();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(Editor)
};
} // namespace lm
