// The editor from the keyboard and for assistive technology, and its size: focus order, key
// steps as host gestures, the preset menu from Enter, what each control says, the host's scale
// and the user zoom with its per-user memory.
#include "editor/Editor.h"

#include "test_editor_support.h"

#include <cstdlib>

namespace
{
// A menu the editor asked to show, caught instead of opening a window.
struct ShownMenu
{
    // Counts every menu presented, so a test can tell a key that opened nothing from one that did;
    // the other fields keep the last menu's values.
    int count = 0;
    juce::PopupMenu menu;
    // Not owned. It points into an editor, so it is good only while that editor lives.
    juce::Component* target = nullptr;
    // Calling this with an item id stands in for the user's pick. It is empty until a menu has
    // been shown, so tests assert the count before they use it.
    std::function<void(int)> choose;
};

// Holds one processor and one open editor per test. Extra editors come from makeEditor(), and all
// of them report their menus to the same record.
struct AccessTest : ::testing::Test
{
    // Every test gets its own settings folder, so none reads or writes the real home.
    juce::TemporaryFile settingsDir;
    // Declared before the editor because the editor is built on a reference to it and has to be
    // destroyed first.
    lm::Processor processor;
    std::unique_ptr<lm::Editor> editor;
    ShownMenu shown;

    void SetUp() override
    {
        // A TemporaryFile only reserves an unused path, so the folder has to be made here.
        ASSERT_TRUE(settingsDir.getFile().createDirectory());
        // Must be set before the editor is built, because a new editor takes its zoom from the
        // settings file as it opens.
        setenv("KRV_SETTINGS_DIR", settingsDir.getFile().getFullPathName().toRawUTF8(), 1);
        editor = makeEditor(processor);
    }

    void TearDown() override
    {
        // The editor closes first, while its settings folder and its processor still exist.
        editor.reset();
        // The folder may hold a settings file by now, and TemporaryFile's own clean-up deletes a
        // directory only if it is empty.
        settingsDir.getFile().deleteRecursively();
    }

    // Builds an editor whose menus land in the fixture's record instead of on screen. The callback
    // captures the fixture, so no editor made here may outlive it.
    std::unique_ptr<lm::Editor> makeEditor(lm::Processor& p)
    {
        auto e = std::make_unique<lm::Editor>(p);
        e->presentMenu =
            [this](juce::PopupMenu menu, juce::PopupMenu::Options options, std::function<void(int)> done)
        {
            ++shown.count;
            shown.menu = std::move(menu);
            shown.target = options.getTargetComponent();
            shown.choose = std::move(done);
        };
        return e;
    }

    // The id must exist: getParameter() gives null for an unknown one, and it is dereferenced
    // unchecked.
    juce::RangedAudioParameter& param(const char* id) { return *processor.apvts.getParameter(id); }
    // Gives the value in the parameter's own units, not the 0 to 1 form that hosts exchange.
    float raw(const char* id) { return processor.apvts.getRawParameterValue(id)->load(); }
    // Hosts exchange normalised values, so the plain one goes through the parameter's own range
    // first. No gesture is opened around the change.
    void set(const char* id, float plain) { param(id).setValueNotifyingHost(param(id).convertTo0to1(plain)); }

    // Returns the bytes a host would store with its session, so that two moments can be compared
    // whole.
    juce::MemoryBlock state()
    {
        juce::MemoryBlock block;
        processor.getStateInformation(block);
        return block;
    }
};

// Measures the child as its parent sees it. getLocalArea() applies the child's transform, so
// scaling shows up here although the child's own bounds stay the same.
juce::String sizeIn(juce::Component& parent, juce::Component& child)
{
    const auto r = parent.getLocalArea(&child, child.getLocalBounds());
    return juce::String(r.getWidth()) + " x " + juce::String(r.getHeight());
}

// Lists the ids in menu order, top level only. Id 0 belongs to entries that cannot be picked, such
// as separators and headings, so they are left out.
std::vector<int> itemIds(const juce::PopupMenu& menu)
{
    std::vector<int> ids;
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
        if (it.getItem().itemID != 0)
            ids.push_back(it.getItem().itemID);
    return ids;
}

// Returns the id of the first ticked entry, or 0 if there is none; 0 is never the id of an entry
// that can be picked.
int tickedItem(const juce::PopupMenu& menu)
{
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
        if (it.getItem().isTicked)
            return it.getItem().itemID;
    return 0;
}
} // namespace

TEST_F(AccessTest, TabVisitsTheControlsInReadingOrderAndShiftTabGoesBack)
{
    auto& e = *editor;
    // The whole list is compared, so an extra focus stop fails the test just as a missing one
    // does. A new control that takes the focus needs its place here.
    const std::vector<juce::Component*> expected{&e.presetDisplay.previousStop, &e.presetDisplay.menuStop,
                                                 &e.presetDisplay.nextStop,     &e.inputKnob.slider,
                                                 &e.ceilingKnob.slider,         &e.releaseKnob.slider,
                                                 e.colourSwitch.buttons[0],     e.colourSwitch.buttons[1],
                                                 e.colourSwitch.buttons[2],     &e.resetButton};

    juce::KeyboardFocusTraverser traverser;
    EXPECT_EQ(traverser.getAllComponents(&e), expected);
    EXPECT_EQ(traverser.getDefaultComponent(&e), expected.front());
    // Checks each neighbouring pair in both directions, nine pairs for the ten stops. What Tab
    // does past either end is left open.
    for (size_t i = 0; i + 1 < expected.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(traverser.getNextComponent(expected[i]), expected[i + 1]);
        EXPECT_EQ(traverser.getPreviousComponent(expected[i + 1]), expected[i]);
    }
}

TEST_F(AccessTest, KeysStepTheKnobsEachAsOneHostGesture)
{
    struct Case
    {
        const char* id;
        int key;
        // Both in the parameter's plain units: the value set before the key press and the one
        // expected after it.
        float from, to;
    };
    using K = juce::KeyPress;
    // Arrows move by a small step and the page keys by ten of them: 0.1 and 1.0 for input and
    // ceiling, 1 and 10 for release. Home and End go to the limits. Page Up on the ceiling from
    // -0.5 would reach 0.5, so it stops at the top of the range, -0.1.
    const Case cases[] = {
        {"lm_input", K::upKey, 5.0f, 5.1f},
        {"lm_input", K::rightKey, 5.0f, 5.1f},
        {"lm_input", K::downKey, 5.0f, 4.9f},
        {"lm_input", K::leftKey, 5.0f, 4.9f},
        {"lm_input", K::pageUpKey, 5.0f, 6.0f},
        {"lm_input", K::pageDownKey, 5.0f, 4.0f},
        {"lm_input", K::homeKey, 5.0f, 0.0f},
        {"lm_input", K::endKey, 5.0f, 24.0f},
        {"lm_ceiling", K::upKey, -1.0f, -0.9f},
        {"lm_ceiling", K::pageDownKey, -1.0f, -2.0f},
        {"lm_ceiling", K::pageUpKey, -0.5f, -0.1f},
        {"lm_ceiling", K::homeKey, -1.0f, -6.0f},
        {"lm_release", K::upKey, 100.0f, 101.0f},
        {"lm_release", K::pageUpKey, 100.0f, 110.0f},
        {"lm_release", K::pageDownKey, 100.0f, 90.0f},
        {"lm_release", K::endKey, 100.0f, 1000.0f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.id << " key " << c.key << " from " << c.from);
        auto& knob = juce::String(c.id) == "lm_input"     ? editor->inputKnob
                     : juce::String(c.id) == "lm_ceiling" ? editor->ceilingKnob
                                                          : editor->releaseKnob;
        set(c.id, c.from);
        // Attached only after set(), so that preparing the value is not counted, and removed
        // before the counter goes out of scope.
        krvtest::GestureCounter host;
        processor.addListener(&host);
        EXPECT_TRUE(knob.slider.keyPressed(K(c.key)));
        processor.removeListener(&host);
        // The value has been through the normalised form and back in floats, so it is compared
        // with a tolerance.
        EXPECT_NEAR(raw(c.id), c.to, 1e-4);
        EXPECT_EQ(host.begins, 1);
        EXPECT_EQ(host.ends, 1);
        // The number of change messages inside the gesture is left open; only its single begin and
        // single end are fixed.
        EXPECT_GE(host.changes, 1);
    }

    // At a limit nothing moves and the host sees no empty gesture; other keys pass on (Tab must
    // reach the focus traversal).
    set("lm_input", 24.0f);
    krvtest::GestureCounter host;
    processor.addListener(&host);
    // End is still consumed at the limit, although it has nothing to move.
    EXPECT_TRUE(editor->inputKnob.slider.keyPressed(K(K::endKey)));
    EXPECT_FALSE(editor->inputKnob.slider.keyPressed(K(K::tabKey)));
    // Shift with Up does not count as the plain arrow, so it is passed on as well.
    EXPECT_FALSE(editor->inputKnob.slider.keyPressed(K(K::upKey, juce::ModifierKeys::shiftModifier, 0)));
    processor.removeListener(&host);
    EXPECT_FLOAT_EQ(raw("lm_input"), 24.0f);
    EXPECT_EQ(host.begins + host.ends + host.changes, 0);
}

TEST_F(AccessTest, EnterOnThePresetNameOpensTheMenuAndTheArrowsStep)
{
    using K = juce::KeyPress;
    auto& strip = editor->presetDisplay;

    EXPECT_TRUE(strip.menuStop.keyPressed(K(K::returnKey)));
    ASSERT_EQ(shown.count, 1);
    // The menu is attached to the whole strip, not just to the stop that received the key.
    EXPECT_EQ(shown.target, &strip);
    EXPECT_EQ(shown.menu.getNumItems(), 3) << "one sub-menu per category";
    // Item ids start at 1 and preset indices at 0, so id 3 loads the preset at index 2. From there
    // one step forward gives 3, and two steps back give 1.
    shown.choose(3);
    EXPECT_EQ(processor.getCurrentPresetName(), lm::getFactoryPresets()[2].name);

    EXPECT_TRUE(strip.nextStop.keyPressed(K(K::spaceKey)));
    EXPECT_EQ(processor.getCurrentPresetName(), lm::getFactoryPresets()[3].name);
    EXPECT_TRUE(strip.previousStop.keyPressed(K(K::returnKey)));
    EXPECT_TRUE(strip.previousStop.keyPressed(K(K::returnKey)));
    EXPECT_EQ(processor.getCurrentPresetName(), lm::getFactoryPresets()[1].name);

    // Tab must not be swallowed, or the focus could not leave the preset name. The count of 1
    // shows that it opened no second menu either.
    EXPECT_FALSE(strip.menuStop.keyPressed(K(K::tabKey)));
    EXPECT_EQ(shown.count, 1);
}

TEST_F(AccessTest, SpaceAndEnterPressTheButtons)
{
    using K = juce::KeyPress;
    struct Case
    {
        int button, key;
    };
    // Going 2, 1, 0 makes each later press choose a different button from the one before, so there
    // is a change for the host to see.
    for (const auto c : {Case{2, K::spaceKey}, Case{1, K::returnKey}, Case{0, K::spaceKey}})
    {
        SCOPED_TRACE(c.button);
        krvtest::GestureCounter host;
        processor.addListener(&host);
        EXPECT_TRUE(editor->colourSwitch.buttons[c.button]->keyPressed(K(c.key)));
        // A click may arrive as a posted message, so the loop runs before the results are read and
        // while the counter is still listening.
        krvtest::runMessageLoop();
        processor.removeListener(&host);
        EXPECT_FLOAT_EQ(raw("lm_color"), (float)c.button);
        EXPECT_EQ(host.begins, 1);
        EXPECT_EQ(host.ends, 1);
    }

    // A held peak is planted so that the reset has something to clear; -120 is the value it leaves
    // behind.
    editor->heldPeakDb = -3.0f;
    EXPECT_TRUE(editor->resetButton.keyPressed(K(K::spaceKey)));
    krvtest::runMessageLoop();
    EXPECT_FLOAT_EQ(editor->heldPeakDb, -120.0f);
}

TEST_F(AccessTest, ControlsSayWhatTheHostSays)
{
    set("lm_input", 12.0f);
    set("lm_ceiling", -3.0f);
    set("lm_release", 120.0f);
    set("lm_color", 1.0f);
    // Lets the controls catch up with the parameters before they are questioned.
    krvtest::runMessageLoop();

    const std::pair<krvui::Knob*, const char*> knobs[] = {{&editor->inputKnob, "lm_input"},
                                                          {&editor->ceilingKnob, "lm_ceiling"},
                                                          {&editor->releaseKnob, "lm_release"}};
    for (const auto& [knob, id] : knobs)
    {
        auto& p = param(id);
        SCOPED_TRACE(id);
        // The handler is made directly, so no screen reader has to be running. It owns the value
        // interface fetched below and must be kept as long as that pointer is used.
        const auto handler = knob->slider.createAccessibilityHandler();
        ASSERT_NE(handler, nullptr);
        EXPECT_EQ(handler->getRole(), juce::AccessibilityRole::slider);
        EXPECT_EQ(handler->getTitle(), p.getName(64));
        auto* value = handler->getValueInterface();
        ASSERT_NE(value, nullptr);
        // Compared with the parameter's own text, so the spoken value and the one the host
        // displays cannot drift apart.
        EXPECT_EQ(value->getCurrentValueAsString(), p.getCurrentValueAsText());
        const auto range = value->getRange();
        ASSERT_TRUE(range.isValid());
        EXPECT_FLOAT_EQ((float)range.getMinimumValue(), p.getNormalisableRange().start);
        EXPECT_FLOAT_EQ((float)range.getMaximumValue(), p.getNormalisableRange().end);
        EXPECT_FLOAT_EQ((float)range.getInterval(), p.getNormalisableRange().interval);
    }
    // The temporary handler lives until the end of the full expression, which is long enough for
    // this chain of calls.
    EXPECT_EQ(editor->ceilingKnob.slider.createAccessibilityHandler()
                  ->getValueInterface()
                  ->getCurrentValueAsString(),
              "-3.0 dBTP");

    // A value set by assistive technology reaches the host as one gesture.
    krvtest::GestureCounter host;
    processor.addListener(&host);
    editor->ceilingKnob.slider.createAccessibilityHandler()->getValueInterface()->setValue(-4.5);
    processor.removeListener(&host);
    EXPECT_FLOAT_EQ(raw("lm_ceiling"), -4.5f);
    EXPECT_EQ(host.begins, 1);
    EXPECT_EQ(host.ends, 1);

    const auto colour = editor->colourSwitch.createAccessibilityHandler();
    EXPECT_EQ(colour->getTitle(), param("lm_color").getName(64));
    // The switch speaks the name of the choice, not its index: index 1 reads as "Warm".
    EXPECT_EQ(colour->getValueInterface()->getCurrentValueAsString(), "Warm");
    EXPECT_EQ(colour->getValueInterface()->getCurrentValueAsString(),
              param("lm_color").getCurrentValueAsText());
    // The value behind the text is the index, so three choices give a maximum of 2.
    EXPECT_DOUBLE_EQ(colour->getValueInterface()->getRange().getMaximumValue(), 2.0);
    // A cast to a reference throws if the parameter is not a choice, so a change of its type fails
    // the test here.
    const auto choices = dynamic_cast<juce::AudioParameterChoice&>(param("lm_color")).choices;
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(editor->colourSwitch.buttons[i]->getTitle(), choices[i]);
        EXPECT_TRUE(editor->colourSwitch.buttons[i]->isToggleable());
    }

    const auto preset = editor->presetDisplay.menuStop.createAccessibilityHandler();
    EXPECT_EQ(preset->getTitle(), "Preset");
    EXPECT_EQ(preset->getValueInterface()->getCurrentValueAsString(), processor.getCurrentPresetName());
    EXPECT_EQ(editor->presetDisplay.nextStop.createAccessibilityHandler()->getTitle(), "Next preset");
}

TEST_F(AccessTest, ReadoutsAndGainReductionReadAsText)
{
    juce::AudioBuffer<float> block(2, 512);
    juce::MidiBuffer midi;
    set("lm_input", 12.0f);
    // Runs 400 blocks of 512, or 204800 samples. At 48 kHz that is about 4.3 seconds, longer than
    // the 3-second window of short-term loudness.
    for (int b = 0; b < 400; ++b)
    {
        // The buffer is processed in place, so it is refilled for every block. The phase counts on
        // from b * 512 + i, which keeps the sine free of jumps at block edges.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 512; ++i)
                block.setSample(ch, i, 0.5f * (float)std::sin(0.05 * (double)(b * 512 + i)));
        processor.processBlock(block, midi);
    }
    const float gainReduction = processor.meters().gainReductionDb();
    // Makes sure the limiter is really working; otherwise the meter's text would be checked
    // against an idle reading.
    ASSERT_LT(gainReduction, -1.0f);
    // Called by hand so that the readouts take the new meter values now, without waiting for a
    // timer.
    editor->timerCallback();

    struct Case
    {
        lm::Readout* readout;
        const char* title;
        juce::String expected;
    };
    // The loudness texts are worked out afresh from the processor's meters. The peak's is built
    // from the readout's own figure, so that case covers its title and unit but not the number.
    const Case cases[] = {
        {&editor->shortTermReadout, "Short-term loudness",
         lm::loudnessText(processor.meters().shortTermLufs()) + " LUFS"},
        {&editor->integratedReadout, "Integrated loudness",
         lm::loudnessText(processor.meters().integratedLufs()) + " LUFS"},
        {&editor->peakReadout, "Output peak", editor->peakReadout.value + " dBFS"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.title);
        // Dashes stand for no reading and are spoken differently, as checked at the end, so they
        // are ruled out here.
        ASSERT_NE(c.readout->value, "--");
        const auto handler = c.readout->createAccessibilityHandler();
        EXPECT_EQ(handler->getTitle(), c.title);
        EXPECT_EQ(handler->getValueInterface()->getCurrentValueAsString(), c.expected);
        EXPECT_TRUE(handler->getValueInterface()->isReadOnly());
    }

    const auto meter = editor->limitingMeter.createAccessibilityHandler();
    EXPECT_EQ(meter->getTitle(), "Gain reduction");
    EXPECT_EQ(meter->getValueInterface()->getCurrentValueAsString(), juce::String(gainReduction, 1) + " dB");

    editor->resetMeters();
    // The dashes are put in by hand, so this checks how they are spoken and not when they appear.
    editor->integratedReadout.value = "--";
    EXPECT_EQ(editor->integratedReadout.createAccessibilityHandler()
                  ->getValueInterface()
                  ->getCurrentValueAsString(),
              "no measurement");
}

TEST_F(AccessTest, HostScaleAndUserZoomMultiply)
{
    // A plain parent stands in for the host's window. The scale shows only from outside the
    // editor, so it has to be measured in a parent's coordinates.
    juce::Component host;
    host.addAndMakeVisible(*editor);
    EXPECT_EQ(sizeIn(host, *editor), "880 x 450");
    EXPECT_EQ(editor->getLocalBounds(), juce::Rectangle<int>(880, 450)) << "laid out at the design size";

    struct Case
    {
        float hostScale;
        int zoom;
        const char* size;
    };
    // Both factors multiply the design size: a host scale of 2 with a zoom of 125 gives 2.5, so
    // 880 x 450 becomes 2200 x 1125. The last case returns to 1 and 100, which shows that scales
    // replace one another and do not pile up.
    for (const auto c :
         {Case{2.0f, 100, "1760 x 900"}, Case{1.5f, 100, "1320 x 675"}, Case{1.0f, 150, "1320 x 675"},
          Case{2.0f, 125, "2200 x 1125"}, Case{1.0f, 100, "880 x 450"}})
    {
        SCOPED_TRACE(c.size);
        editor->setScaleFactor(c.hostScale);
        editor->setUserZoom(c.zoom);
        EXPECT_EQ(sizeIn(host, *editor), c.size);
        // The editor's own bounds never follow the scale, so its layout can keep working in design
        // coordinates.
        EXPECT_EQ(editor->getLocalBounds(), juce::Rectangle<int>(880, 450));
    }
    // The fixture owns the editor, so it is taken out of this local parent before the parent goes.
    host.removeChildComponent(editor.get());
}

TEST_F(AccessTest, DesktopScaleAppliesUntilTheHostGivesOne)
{
    // GDK_SCALE without an X display: the framework applies nothing, the editor all of it.
    const auto display = juce::SystemStats::getEnvironmentVariable("DISPLAY", {});
    unsetenv("DISPLAY");
    setenv("GDK_SCALE", "2", 1);
    // The variable is read while the editor is being built: it is unset on the next line, and the
    // scale below is still 2.
    auto scaled = makeEditor(processor);
    unsetenv("GDK_SCALE");
    if (display.isNotEmpty())
        setenv("DISPLAY", display.toRawUTF8(), 1);

    EXPECT_FLOAT_EQ(scaled->getEffectiveScale(), 2.0f);
    scaled->setScaleFactor(1.0f); // what the wrappers pass when the host says nothing
    EXPECT_FLOAT_EQ(scaled->getEffectiveScale(), 2.0f);
    // A real host scale replaces the desktop's instead of multiplying it, giving 1.5 and not 3.
    // The user zoom does multiply: 1.5 at 200 percent gives 3.
    scaled->setScaleFactor(1.5f);
    EXPECT_FLOAT_EQ(scaled->getEffectiveScale(), 1.5f);
    scaled->setUserZoom(200);
    EXPECT_FLOAT_EQ(scaled->getEffectiveScale(), 3.0f);
}

TEST_F(AccessTest, ZoomIsRememberedPerUserAndLeavesTheSavedStateAlone)
{
    // Taken before any zoom change and compared near the end, after the zoom has been changed and
    // the editor reopened.
    const auto before = state();
    EXPECT_EQ(editor->getUserZoom(), 100) << "nothing stored yet";

    editor->mouseDown(krvtest::mouseAt(*editor, {450.0f, 430.0f},
                                       juce::ModifierKeys(juce::ModifierKeys::rightButtonModifier |
                                                          juce::ModifierKeys::popupMenuClickModifier)));
    ASSERT_EQ(shown.count, 1) << "a right click on the faceplate opens the zoom menu";
    EXPECT_EQ(tickedItem(shown.menu), 100);
    // The ids are the percentages themselves, which is why choosing 150 below sets a zoom of 150.
    EXPECT_EQ(itemIds(shown.menu), editor->getFittingZooms());
    shown.choose(150);
    EXPECT_EQ(editor->getUserZoom(), 150);
    EXPECT_FLOAT_EQ(editor->getEffectiveScale(), 1.5f);
    EXPECT_TRUE(lm::userSettingsFile().existsAsFile());
    EXPECT_TRUE(lm::userSettingsFile().isAChildOf(settingsDir.getFile()));

    // The old editor is gone before the new one is built, so the zoom can only come from what was
    // stored.
    editor.reset();
    editor = makeEditor(processor);
    EXPECT_EQ(editor->getUserZoom(), 150) << "editor closed and reopened";
    EXPECT_FLOAT_EQ(editor->getEffectiveScale(), 1.5f);

    // A second processor shares nothing with the first but the settings file, so the zoom belongs
    // to the user and not to the instance.
    lm::Processor second;
    auto other = makeEditor(second);
    EXPECT_EQ(other->getUserZoom(), 150) << "a new instance";
    other.reset();

    EXPECT_EQ(state(), before) << "the zoom is no part of the plug-in's state";

    // Whatever the file holds, the editor comes up at one of its steps.
    for (const auto& [stored, expected] :
         {std::pair<const char*, int>{"130", 125}, {"9999", 200}, {"junk", 100}})
    {
        SCOPED_TRACE(stored);
        juce::PropertiesFile file(lm::userSettingsFile(), {});
        file.setValue("zoomPercent", stored);
        // The value has to be on disk before the next line builds an editor that reads it.
        ASSERT_TRUE(file.saveIfNeeded());
        EXPECT_EQ(makeEditor(processor)->getUserZoom(), expected);
    }
}

TEST(Zoom, OnlySizesThatFitTheDisplay)
{
    struct Case
    {
        juce::Rectangle<int> area;
        // The scale already in force before the user zoom is applied.
        float unit;
        std::vector<int> fitting;
    };
    // Each list ends where the scaled 880 x 450 outgrows the area. On 1366 x 728, 150 percent
    // needs 1320 x 675 and fits, while 175 needs a width of 1540. At a unit of 1.5 on 2560 x 1400,
    // 175 percent is 2310 wide and 200 would be 2640.
    const Case cases[] = {
        {{0, 0, 1920, 1040}, 1.0f, {100, 125, 150, 175, 200}},
        {{0, 0, 1366, 728}, 1.0f, {100, 125, 150}},
        {{0, 0, 1280, 600}, 1.0f, {100, 125}},
        {{0, 0, 1920, 1040}, 2.0f, {100}}, // a host scale of 2 on a 1080p desktop
        {{0, 0, 2560, 1400}, 1.5f, {100, 125, 150, 175}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.area.toString() + " at " + juce::String(c.unit));
        std::vector<int> fitting;
        for (const int step : lm::zoomSteps)
            if (lm::zoomFits(c.area, c.unit * (float)step / 100.0f))
                fitting.push_back(step);
        EXPECT_EQ(fitting, c.fitting);
    }
}

TEST(Zoom, DesktopScaleBeyondTheFrameworksWholeNumbers)
{
    // Without an X display only the variable speaks.
    const auto display = juce::SystemStats::getEnvironmentVariable("DISPLAY", {});
    unsetenv("DISPLAY");
    setenv("GDK_SCALE", "2", 1);
    EXPECT_EQ(lm::requestedDesktopScale(), std::optional<float>(2.0f));
    unsetenv("GDK_SCALE");
    // An unset variable gives no value at all, which is kept apart from a request for a scale of
    // 1.
    EXPECT_EQ(lm::requestedDesktopScale(), std::nullopt);
    if (display.isNotEmpty())
        setenv("DISPLAY", display.toRawUTF8(), 1);

    // The framework on Linux rounds the desktop's factor (1.5 gives 2 or 1) and gives plug-ins 1;
    // the editor makes up the rest.
    EXPECT_FLOAT_EQ(lm::desktopScaleResidual(1.5f, 1.0f), 1.5f);
    // The residual is the requested factor divided by the one already applied: 1.5 over 2 is 0.75,
    // so the editor shrinks what was rounded up.
    EXPECT_FLOAT_EQ(lm::desktopScaleResidual(1.5f, 2.0f), 0.75f);
    EXPECT_FLOAT_EQ(lm::desktopScaleResidual(2.0f, 2.0f), 1.0f);
    // With no request, or with a factor of 0, the residual is 1 and the editor adds no scaling of
    // its own.
    EXPECT_FLOAT_EQ(lm::desktopScaleResidual(std::nullopt, 2.0f), 1.0f);
    EXPECT_FLOAT_EQ(lm::desktopScaleResidual(0.0f, 1.0f), 1.0f);
}

// Needs a real window, for only a shown component takes the focus: ctest runs it under xvfb-run
// (through tests/support/with_window_atoms.py) as editor_focus_mark. Without a display it is
// skipped.
TEST(FocusMark, DrawnInAmberOnTheFocusedControlOnly)
{
    if (juce::SystemStats::getEnvironmentVariable("DISPLAY", {}).isEmpty())
        GTEST_SKIP() << "no X display";

    lm::Processor processor;
    lm::Editor editor(processor);
    editor.addToDesktop(0);
    editor.setVisible(true);
    // Paints the editor into an image at scale 1, so that image pixels and the editor's own
    // coordinates are the same thing.
    const auto shot = [&] { return editor.createComponentSnapshot(editor.getLocalBounds(), true, 1.0f); };
    // The window system grants the focus in its own time, so this asks again every 10 ms, up to
    // 200 times or about two seconds. The result tells whether the control itself, not a child of
    // it, got the focus.
    const auto focus = [&](juce::Component& c)
    {
        for (int i = 0; i < 200 && !c.hasKeyboardFocus(false); ++i)
        {
            c.grabKeyboardFocus();
            krvtest::runMessageLoop();
            juce::Thread::sleep(10);
        }
        return c.hasKeyboardFocus(false);
    };

    // Counts pixels close to amber rather than equal to it, because the blended edges of a thin
    // outline differ a little from the pure colour.
    const auto amberIn = [](const juce::Image& image, juce::Rectangle<int> area)
    {
        int n = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                n += krvtest::colourNear(image.getPixelAt(x, y), krvui::Palette::amber, 40) ? 1 : 0;
        return n;
    };
    const auto areaOf = [&](juce::Component& c) { return editor.getLocalArea(&c, c.getLocalBounds()); };

    struct Case
    {
        const char* what;
        juce::Component* stop;
        int atLeast; // amber pixels the mark adds: about its outline's length
    };
    const Case cases[] = {
        {"ceiling knob", &editor.ceilingKnob.slider, 60},
        {"WARM button", editor.colourSwitch.buttons[1], 100},
        {"preset name", &editor.presetDisplay.menuStop, 300},
        {"RESET", &editor.resetButton, 150},
    };

    // The baseline. A control may show some amber without the focus, so only the difference from
    // this picture counts.
    const auto before = shot();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(focus(*c.stop));
        const auto after = shot();
        EXPECT_GE(amberIn(after, areaOf(*c.stop)) - amberIn(before, areaOf(*c.stop)), c.atLeast);
        // An exact match is required here, which also proves that the mark has left the control
        // focused in the previous round.
        for (const auto& other : cases)
            if (&other != &c)
                EXPECT_EQ(amberIn(after, areaOf(*other.stop)), amberIn(before, areaOf(*other.stop)))
                    << "a mark on " << other.what;
    }
    editor.removeFromDesktop();
}
