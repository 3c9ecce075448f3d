#pragma once

#include "editor/GrHistory.h"
#include "editor/Readout.h"
#include "editor/Zoom.h"
#include "processor/Processor.h"
#include "widgets/Knob.h"
#include "widgets/Look.h"
#include "widgets/PresetDisplay.h"
#include "widgets/Switch.h"
#include "widgets/VuMeter.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace lm
{
// The plug-in window: an 880 x 450 faceplate with a header and three panels, laid out at that
// design size and drawn at (host or desktop scale) x user zoom through the component transform,
// so every line and glyph is drawn as a vector at the final size. Message thread only. It changes
// the processor through the apvts (controls, preset name) and the preset calls, and sees the
// audio only through the processor's MeterReadings.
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
    // The host's scale (VST3 content scale, LV2 ui:scaleFactor); the user zoom multiplies it.
    void setScaleFactor(float newScale) override;
    // A right click on the faceplate opens the zoom menu.
    void mouseDown(const juce::MouseEvent& event) override;
    // Tab while the faceplate itself holds the focus enters the controls.
    bool keyPressed(const juce::KeyPress& key) override;

    // The user zoom in percent, one of zoomSteps.
    int getUserZoom() const { return zoomPercent; }
    // Applies a zoom and stores it for this user, for every instance opened from now on.
    void setUserZoom(int percent);
    // Design pixels to desktop units: the host's scale (or, without one, what the desktop asks
    // beyond the framework's own scaling) times the user zoom.
    float getEffectiveScale() const;
    // The zoom steps whose window fits the display the editor is on (all of them when there is
    // no display); 100 % is always among them.
    std::vector<int> getFittingZooms() const;
    // The zoom menu: one item per fitting step, result = percent, the current one ticked.
    juce::PopupMenu buildZoomMenu();
    void showZoomMenu();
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

    // Shows a menu without blocking. Tests replace it to see what would be shown.
    std::function<void(juce::PopupMenu, juce::PopupMenu::Options, std::function<void(int)>)> presentMenu;

    Processor& processor;
    MeterReadings& meters;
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
    krvui::FaceButton resetButton;
    juce::HyperlinkButton promoLink;
    juce::Rectangle<int> meterPanel, controlPanel, loudnessPanel;
    float heldPeakDb = -120.0f;
    int heldPeakTicks = 0;

    static constexpr int peakHoldTicks = 60;

private:
    void refreshPresetName();
    void applyScale();
    bool hostGaveScale() const;

    std::optional<float> hostScale;
    float desktopResidual = 1.0f;
    int zoomPercent = 100;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(Editor)
};
} // namespace lm
