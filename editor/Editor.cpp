/*
 * Runs the limiter's window: it lays out and paints the faceplate, refreshes the meters from a
 * timer, and opens the preset and zoom menus. Values flow one way from the processor's meter
 * readings into the widgets at each tick, while the preset name is refreshed whenever the
 * parameter state reports a change. Layout stays in design pixels; host scale, desktop factor and
 * user zoom meet in a single transform, which has to be applied again after any of them changes.
 * Both menus open asynchronously, so their results come back through weak references to the
 * editor.
 */
#include "editor/Editor.h"

#include "KrvResources.h"

namespace lm
{
namespace
{
// Trims a rectangle through the slicing operations, which never give a negative size.
juce::Rectangle<int> trimmed(juce::Rectangle<int> r, int left, int top, int right, int bottom)
{
    // The rectangle came in by value, so the slices consumed here leave the caller's one intact.
    // An 880 x 450 area trimmed by 24, 80, 24 and 44 becomes 832 x 326 at (24, 80).
    r.removeFromLeft(left);
    r.removeFromTop(top);
    r.removeFromRight(right);
    r.removeFromBottom(bottom);
    return r;
}

// Keeps the requested size even where the area is smaller, in which case the result sticks out
// evenly on both sides. A 150-wide knob in a 254-wide area starts (254 - 150) / 2 = 52 pixels in.
juce::Rectangle<int> centredIn(juce::Rectangle<int> area, int width, int height)
{
    return {area.getX() + (area.getWidth() - width) / 2, area.getY() + (area.getHeight() - height) / 2, width,
            height};
}
} // namespace

// Sets up the widgets first and starts outside activity last: the state listener, the first layout
// through setSize, the transform and finally the timer, so that no callback meets a
// half-configured child.
Editor::Editor(Processor& processorToEdit)
    : juce::AudioProcessorEditor(processorToEdit), processor(processorToEdit),
      meters(processorToEdit.meters()),
      limitingMeter("LIMITING", -12.0f, 0.0f, {-12.0f, -9.0f, -6.0f, -4.0f, -2.0f, -1.0f, 0.0f}, true),
      inputKnob(processorToEdit.apvts, ids::input, "Input", krvui::Palette::amber),
      ceilingKnob(processorToEdit.apvts, ids::ceiling, "Ceiling", krvui::Palette::ivory),
      releaseKnob(processorToEdit.apvts, ids::release, "Release", krvui::Palette::ivory),
      colourSwitch(processorToEdit.apvts, ids::colour, {"CLEAN", "WARM", "TAPE"}, "Colour"),
      resetButton("RESET"), promoLink("Also from Korvane: KRV Tape Echo  -  korvane.example",
                                      juce::URL("https://korvane.example/products/krv-tape-echo"))
{
    // The meter only displays; clicks go through to the faceplate.
    limitingMeter.setInterceptsMouseClicks(false, false);

    setLookAndFeel(&look);

    // The result is null if the image data can't be parsed, which is why paint() tests the pointer
    // before drawing.
    logo = juce::Drawable::createFromImageData(krvres::krvlogo_svg, (size_t)krvres::krvlogo_svgSize);

    // The listener registered below only reports later changes, so the name in force at opening
    // has to be fetched here.
    presetDisplay.presetName = processor.getCurrentPresetName();
    presetDisplay.onStep = [this](int delta) { stepPreset(delta); };
    presetDisplay.onMenu = [this] { showPresetMenu(); };

    shortTermReadout.caption = "SHORT-TERM";
    shortTermReadout.unit = "LUFS";
    integratedReadout.caption = "INTEGRATED";
    integratedReadout.unit = "LUFS";
    peakReadout.caption = "OUTPUT PEAK";
    peakReadout.unit = "dBFS";
    peakReadout.valueColour = krvui::Palette::peakGreen;

    resetButton.onClick = [this] { resetMeters(); };

    // Names for assistive technology; the captions on the faceplate are abbreviations.
    setTitle("KRV Limiter");
    limitingMeter.setTitle("Gain reduction");
    shortTermReadout.setTitle("Short-term loudness");
    integratedReadout.setTitle("Integrated loudness");
    peakReadout.setTitle("Output peak");
    resetButton.setTitle("Reset meters");
    grHistory.setAccessible(false);

    // Tab goes through the controls in reading order: the preset strip in the header, then the
    // control panel top to bottom, then RESET. The link has no focus mark, so it is no stop.
    setWantsKeyboardFocus(true);
    setFocusContainerType(FocusContainerType::keyboardFocusContainer);
    int order = 0;
    // Numbering starts at 1 because JUCE reads an explicit focus order of 0 as no order set.
    for (auto* stop : std::initializer_list<juce::Component*>{&presetDisplay, &inputKnob, &ceilingKnob,
                                                              &releaseKnob, &colourSwitch, &resetButton})
        stop->setExplicitFocusOrder(++order);
    resetButton.setMouseClickGrabsKeyboardFocus(false);
    promoLink.setWantsKeyboardFocus(false);

    // Both menus go through this one function. JUCE calls done with 0 when a menu is dismissed
    // without a choice, and the callbacks below rely on that.
    presentMenu = [](juce::PopupMenu menu, juce::PopupMenu::Options options, std::function<void(int)> done)
    { menu.showMenuAsync(options, std::move(done)); };

    for (auto* child : std::initializer_list<juce::Component*>{
             &presetDisplay, &limitingMeter, &grHistory, &inputKnob, &ceilingKnob, &releaseKnob,
             &colourSwitch, &shortTermReadout, &integratedReadout, &peakReadout, &resetButton, &promoLink})
        addAndMakeVisible(child);

    promoLink.setFont(krvui::monoFont(11.0f, juce::Font::bold), false, juce::Justification::centredRight);
    promoLink.setColour(juce::HyperlinkButton::textColourId, krvui::Palette::amber);

    processor.apvts.state.addListener(this);

    zoomPercent = loadUserZoom();
    // The editor is not on screen yet, so the primary display stands in for the one it will open
    // on. Without any display the scale is taken as 1.
    const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    desktopResidual =
        desktopScaleResidual(requestedDesktopScale(), display != nullptr ? (float)display->scale : 1.0f);

    // This triggers resized(), which fills in the panel rectangles that paint() uses. The size
    // stays at the design value, and zooming is left to the transform that applyScale() sets next.
    setSize(880, 450);
    applyScale();
    startTimerHz(30);
}

Editor::~Editor()
{
    // The processor's state outlives the window, so a listener left registered would be called on
    // a destroyed editor.
    processor.apvts.state.removeListener(this);
    // The look is a member and is destroyed before the Component base class, so the base must let
    // go of it first.
    setLookAndFeel(nullptr);
}

// Draws only the fixed artwork, in design pixels; the widgets paint themselves on top. The panel
// outlines come from the last resized().
void Editor::paint(juce::Graphics& g)
{
    const int W = getWidth();
    krvui::drawFaceplate(g, getLocalBounds().toFloat());

    if (logo != nullptr)
        logo->drawWithin(g, {26.0f, 14.0f, 96.0f, 47.0f}, juce::RectanglePlacement::centred, 1.0f);

    // A dark line with a faint light one right beside it reads as an engraved groove. The
    // horizontal rule under the header is made the same way.
    g.setColour(juce::Colours::black.withAlpha(0.35f));
    g.drawLine(127.0f, 20.0f, 127.0f, 56.0f, 1.0f);
    g.setColour(juce::Colours::white.withAlpha(0.06f));
    g.drawLine(128.0f, 20.0f, 128.0f, 56.0f, 1.0f);

    g.setColour(krvui::Palette::text);
    g.setFont(krvui::monoFont(20.0f, juce::Font::bold));
    g.drawText("KRV LIMITER", juce::Rectangle<int>(138, 18, 300, 22), juce::Justification::centredLeft, true);

    g.setColour(krvui::Palette::textDim);
    g.setFont(krvui::monoFont(10.0f, juce::Font::bold));
    g.drawText("FREE TRUE-PEAK LIMITER", juce::Rectangle<int>(138, 40, 300, 14),
               juce::Justification::centredLeft, true);

    g.setColour(juce::Colours::black.withAlpha(0.35f));
    g.drawLine(24.0f, 68.0f, (float)(W - 24), 68.0f, 1.0f);
    g.setColour(juce::Colours::white.withAlpha(0.05f));
    g.drawLine(24.0f, 69.0f, (float)(W - 24), 69.0f, 1.0f);

    for (const auto& panel : {meterPanel, controlPanel, loudnessPanel})
    {
        const auto r = panel.toFloat();
        g.setColour(juce::Colours::black.withAlpha(0.18f));
        g.fillRoundedRectangle(r, 8.0f);
        g.setColour(juce::Colours::white.withAlpha(0.06f));
        // The half-pixel inset centres the one-pixel stroke on whole pixels and keeps it inside
        // the panel. The size is held at zero or above for a panel that has collapsed.
        g.drawRoundedRectangle(r.getX() + 0.5f, r.getY() + 0.5f, std::max(r.getWidth() - 1.0f, 0.0f),
                               std::max(r.getHeight() - 1.0f, 0.0f), 8.0f, 1.0f);
    }

    g.setColour(krvui::Palette::textDim);
    g.setFont(krvui::monoFont(10.0f, juce::Font::bold));
    // The offsets of 14 and 10 match the trim that resized() gives the loudness panel, so the
    // caption lines up with the readouts. Its height is 14 at most and shrinks with the panel: a
    // height of 30 leaves 30 - 20 = 10.
    g.drawText("LOUDNESS  -  OUTPUT",
               juce::Rectangle<int>(loudnessPanel.getX() + 14, loudnessPanel.getY() + 10,
                                    std::max(loudnessPanel.getWidth() - 28, 0),
                                    std::min(std::max(loudnessPanel.getHeight() - 20, 0), 14)),
               juce::Justification::centredLeft, true);
}

// Slices the window from the outside in, each removeFrom call taking its strip off what is left,
// so the order of the calls is the layout. Changing one height moves everything below it in that
// panel.
void Editor::resized()
{
    const int W = getWidth(), H = getHeight();

    presetDisplay.setBounds(W - 330, 22, 300, 30);

    // At 880 x 450 the content is 832 wide: 300 for the meter, 230 for loudness and two gaps of 14
    // leave 274 for the controls, which take up any change in width.
    auto content = trimmed(getLocalBounds(), 24, 80, 24, 44);
    meterPanel = content.removeFromLeft(300);
    content.removeFromLeft(14);
    loudnessPanel = content.removeFromRight(230);
    content.removeFromRight(14);
    controlPanel = content;

    auto meterInner = trimmed(meterPanel, 12, 12, 12, 12);
    limitingMeter.setBounds(meterInner.removeFromTop(170));
    meterInner.removeFromTop(10);
    // The history gets whatever height remains: 326 - 24 of padding - 170 - 10 = 122 pixels at the
    // design size.
    grHistory.setBounds(meterInner);

    // The padded panel is 306 high and the rows use 150 + 4 + 100 + 4 + 46 = 304, so only 2 pixels
    // are spare. A taller row would squeeze the switch at the bottom.
    auto controlInner = trimmed(controlPanel, 10, 10, 10, 10);
    inputKnob.setBounds(centredIn(controlInner.removeFromTop(150), 150, 150));
    controlInner.removeFromTop(4);
    auto row = controlInner.removeFromTop(100);
    // The width is halved before the slice is taken, and row then holds just the right half, which
    // goes to the release knob.
    ceilingKnob.setBounds(trimmed(row.removeFromLeft(row.getWidth() / 2), 6, 0, 6, 0));
    releaseKnob.setBounds(trimmed(row, 6, 0, 6, 0));
    controlInner.removeFromTop(4);
    colourSwitch.setBounds(trimmed(controlInner.removeFromTop(46), 8, 0, 8, 0));

    auto loudnessInner = trimmed(loudnessPanel, 14, 10, 14, 10);
    loudnessInner.removeFromTop(22); // caption strip, painted by paint()
    shortTermReadout.setBounds(loudnessInner.removeFromTop(64));
    loudnessInner.removeFromTop(8);
    integratedReadout.setBounds(loudnessInner.removeFromTop(64));
    loudnessInner.removeFromTop(8);
    peakReadout.setBounds(loudnessInner.removeFromTop(64));
    loudnessInner.removeFromTop(10);
    resetButton.setBounds(centredIn(loudnessInner.removeFromTop(26), 110, 26));

    // The right edge falls at W - 24, in line with the panels. The top at H - 38 = 412 clears the
    // panels, which end at 406.
    promoLink.setBounds(W - 564, H - 38, 540, 24);
}

// Pulls one set of readings and pushes it into the widgets. Repaints are only requested here; the
// drawing follows later on the message thread.
void Editor::timerCallback()
{
    // Loaded once, so the needle and the history always show the same value.
    const float gainReduction = meters.gainReductionDb();

    limitingMeter.advance(gainReduction);
    limitingMeter.repaint();

    grHistory.push(gainReduction);
    grHistory.repaint();

    shortTermReadout.value = loudnessText(meters.shortTermLufs());
    shortTermReadout.repaint();
    integratedReadout.value = loudnessText(meters.integratedLufs());
    integratedReadout.repaint();

    // Each tick takes the highest block peak since the previous one; a peak is held until
    // 61 ticks pass without one at least as high.
    const float peak = meters.takeOutputPeakDb();
    if (peak >= heldPeakDb)
    {
        heldPeakDb = peak;
        heldPeakTicks = 0;
    }
    else if (++heldPeakTicks > peakHoldTicks)
    {
        // At 30 ticks a second the hold lasts about two seconds. The display then drops to this
        // tick's peak, not to the highest one seen during the hold.
        heldPeakDb = peak;
        heldPeakTicks = 0;
    }
    peakReadout.value = peakText(heldPeakDb);
    peakReadout.repaint();
}

// The readouts are not touched here; they follow at the next timer tick. With the held value at
// -120, any peak of at least that level replaces it and restarts the hold count.
void Editor::resetMeters()
{
    meters.requestLoudnessReset();
    heldPeakDb = -120.0f;
}

// Every property change in the state leads here, parameter moves included. The arguments are
// ignored and the name is simply read again, so an unrelated change costs one extra repaint.
void Editor::valueTreePropertyChanged(juce::ValueTree&, const juce::Identifier&)
{
    // A host may restore state from a thread of its own; components are only touched on the
    // message thread, so such a change is carried over there.
    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        refreshPresetName();
        return;
    }
    juce::MessageManager::callAsync(
        [safe = juce::Component::SafePointer<Editor>(this)]
        {
            // The window may have been closed between posting the message and running it; the
            // pointer is null by then and the change is dropped.
            if (safe != nullptr)
                safe->refreshPresetName();
        });
}

void Editor::refreshPresetName()
{
    presetDisplay.presetName = processor.getCurrentPresetName();
    presetDisplay.repaint();
}

void Editor::stepPreset(int delta)
{
    const int n = (int)getFactoryPresets().size();
    const int current = findPresetIndex(processor.getCurrentPresetName());
    // The remainder of a negative number is negative in C++, so n is added and the remainder taken
    // again. With 5 presets, a step of -1 from row 0 gives -1, then 4, the last row. The table
    // must not be empty, since n is the divisor.
    processor.applyPreset((n + (current + delta) % n) % n);
}

// Walks the table once and closes a sub-menu whenever the category changes. Rows of one category
// must therefore be adjacent, or that category would appear more than once.
juce::PopupMenu Editor::buildPresetMenu()
{
    const auto& table = getFactoryPresets();
    const auto currentName = processor.getCurrentPresetName();

    juce::PopupMenu menu;
    juce::PopupMenu section;
    juce::String sectionName;
    for (int i = 0; i < (int)table.size(); ++i)
    {
        const auto& row = table[(size_t)i];
        if (sectionName != row.category)
        {
            // The name is still empty at the first row, when there is no finished section to add.
            if (sectionName.isNotEmpty())
                menu.addSubMenu(sectionName, section, true);
            section.clear();
            sectionName = row.category;
        }
        // Ids are row + 1 because 0 is what a dismissed menu returns; makePresetMenuCallback()
        // subtracts the 1 again.
        section.addItem(i + 1, row.name, true, currentName == row.name);
    }
    // No category change follows the last row, so its section has to be added after the loop.
    if (sectionName.isNotEmpty())
        menu.addSubMenu(sectionName, section, true);

    // An unparented menu window would otherwise fall back to the default look.
    menu.setLookAndFeel(&look);
    return menu;
}

std::function<void(int)> Editor::makePresetMenuCallback()
{
    return [safe = juce::Component::SafePointer<Editor>(this)](int result)
    {
        if (safe == nullptr || result == 0)
            return;
        safe->processor.applyPreset(result - 1);
    };
}

void Editor::showPresetMenu()
{
    presentMenu(buildPresetMenu(), juce::PopupMenu::Options().withTargetComponent(&presetDisplay),
                makePresetMenuCallback());
}

bool Editor::hostGaveScale() const
{
    // The wrappers pass 1 when the host has said nothing, so 1 does not hide the desktop's factor.
    return hostScale && *hostScale != 1.0f;
}

// The host's scale replaces the desktop factor and is not multiplied with it. With a host scale of
// 1.5, a desktop factor of 1.25 and a zoom of 100 %, the result is 1.5.
float Editor::getEffectiveScale() const
{
    return (hostGaveScale() ? *hostScale : desktopResidual) * (float)zoomPercent / 100.0f;
}

void Editor::applyScale()
{
    // The base class keeps the transform it sets as the host's, which is what it checks later.
    juce::AudioProcessorEditor::setScaleFactor(getEffectiveScale());
}

void Editor::setScaleFactor(float newScale)
{
    // Zero, negative and NaN values all fail the comparison and are stored as 1, which
    // hostGaveScale() treats as no scale given.
    hostScale = newScale > 0.0f ? newScale : 1.0f;
    applyScale();
}

void Editor::setUserZoom(int percent)
{
    // Snapping comes first, so both the stored value and the one in use are valid steps whatever
    // the caller passes.
    zoomPercent = nearestZoomStep(percent);
    saveUserZoom(zoomPercent);
    applyScale();
    // Component listeners hear of a new transform only as a move, and the LV2 wrapper sizes the
    // host's window on a resize: a one-pixel round trip gives it one.
    setSize(getWidth() + 1, getHeight());
    // getWidth() already includes the extra pixel here, so 881 goes back to 880 and the second
    // layout pass restores the design positions.
    setSize(getWidth() - 1, getHeight());
}

std::vector<int> Editor::getFittingZooms() const
{
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    // Until the editor is showing, its screen bounds say nothing about where it will be, so the
    // primary display is used.
    const auto* display =
        isShowing() ? displays.getDisplayForRect(getScreenBounds()) : displays.getPrimaryDisplay();
    // A host's scale is in physical pixels, the display's area in desktop units.
    const float unit =
        hostGaveScale() ? *hostScale / (display != nullptr && display->scale > 0.0 ? (float)display->scale : 1.0f)
                        : desktopResidual;

    std::vector<int> fitting;
    for (const int step : zoomSteps)
        if (step == 100 || display == nullptr || zoomFits(display->userArea, unit * (float)step / 100.0f))
            fitting.push_back(step);
    return fitting;
}

// The percentage itself is the item id, so showZoomMenu() can pass the result straight to
// setUserZoom(). If the current zoom no longer fits the display, it is not listed and nothing is
// ticked.
juce::PopupMenu Editor::buildZoomMenu()
{
    juce::PopupMenu menu;
    menu.addSectionHeader("Zoom");
    for (const int step : getFittingZooms())
        menu.addItem(step, juce::String(step) + " %", true, step == zoomPercent);
    menu.setLookAndFeel(&look);
    return menu;
}

void Editor::showZoomMenu()
{
    presentMenu(buildZoomMenu(), juce::PopupMenu::Options().withTargetComponent(this).withMousePosition(),
                [safe = juce::Component::SafePointer<Editor>(this)](int result)
                {
                    if (safe != nullptr && result != 0)
                        safe->setUserZoom(result);
                });
}

// isPopupMenu() follows the platform's convention, so a Ctrl-click on macOS counts as well as the
// right button.
void Editor::mouseDown(const juce::MouseEvent& event)
{
    if (event.mods.isPopupMenu())
        showZoomMenu();
}

// JUCE offers a key to the parents of the focused component when that component does not use it,
// which is how keys pressed in a control arrive here. Returning false passes the key on.
bool Editor::keyPressed(const juce::KeyPress& key)
{
    // Shift+F10, the desktop's key for a context menu, reaches the zoom from anywhere.
    if (key == juce::KeyPress(juce::KeyPress::F10Key, juce::ModifierKeys::shiftModifier, 0))
    {
        showZoomMenu();
        return true;
    }
    // The false argument excludes focus held by a child, so this handles only the first step into
    // the controls. The key code ignores modifiers, so Shift+Tab gets in too and starts from the
    // last stop.
    if (key.getKeyCode() == juce::KeyPress::tabKey && hasKeyboardFocus(false))
    {
        const auto stops = juce::KeyboardFocusTraverser().getAllComponents(this);
        if (!stops.empty())
        {
            (key.getModifiers().isShiftDown() ? stops.back() : stops.front())->grabKeyboardFocus();
            return true;
        }
    }
    return false;
}
} // namespace lm
