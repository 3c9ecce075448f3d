// The editor window: layout, painting, the meter tick, RESET, the preset name and the preset
// handlers, and its life next to the processor.
#include "editor/Editor.h"

#include "test_editor_support.h"

#include <limits>
#include <thread>

using krvtest::colourNear;
using krvui::Palette;

namespace
{
// A 997 Hz sine through the processor at its default 48 kHz, in 512-sample blocks.
void processSine(lm::Processor& processor, double seconds, float amplitude)
{
    juce::AudioBuffer<float> block(2, 512);
    juce::MidiBuffer midi;
    // Only whole blocks are processed and the rest is cut off: 3.2 s gives 153600 / 512 = 300
    // blocks, while 0.02 s gives 1.875, so a single block.
    const int blocks = (int)(seconds * 48000.0 / 512.0);
    for (int b = 0; b < blocks; ++b)
    {
        // The block is refilled on every pass because processBlock works in place. The phase comes
        // from the running sample number b * 512 + i, so the sine continues across block borders
        // without a jump.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 512; ++i)
                block.setSample(ch, i,
                                amplitude * (float)std::sin(2.0 * juce::MathConstants<double>::pi * 997.0 *
                                                            (double)(b * 512 + i) / 48000.0));
        processor.processBlock(block, midi);
    }
}

// Each test gets a fresh processor with an open editor. The members are public state of both, so
// tests can drive ticks by hand and look at the result without a window on the screen.
struct EditorTest : ::testing::Test
{
    lm::Processor processor;
    // Declared after the processor, so it goes first, as the host's wrapper does it.
    std::unique_ptr<lm::Editor> editor = std::make_unique<lm::Editor>(processor);

    juce::Image render() { return editor->createComponentSnapshot(editor->getLocalBounds(), true, 1.0f); }
    float raw(const char* id) { return processor.apvts.getRawParameterValue(id)->load(); }
    void setPresetProperty(const juce::String& name)
    {
        // This changes only the name in the state tree, not the parameters. It tells the tree's
        // listeners on the calling thread, which the threading test below relies on.
        processor.apvts.state.setProperty("preset", name, nullptr);
    }
    // The member hides the free function of the same name, so the call needs the leading :: to
    // reach the version that takes a processor.
    void processSine(double seconds, float amplitude) { ::processSine(processor, seconds, amplitude); }
};

TEST_F(EditorTest, LayoutAtTheStandardSize)
{
    EXPECT_EQ(editor->getWidth(), 880);
    EXPECT_EQ(editor->getHeight(), 450);
    EXPECT_FALSE(editor->isResizable());

    struct Case
    {
        const char* what;
        juce::Rectangle<int> actual, expected;
    };
    // The three panels are plain rectangles that the editor paints, the rest are child components,
    // and all use editor coordinates. The meter, for instance, sits 12 px inside its panel: x is
    // 24 + 12 = 36 and the width is 300 - 2 * 12 = 276.
    const Case cases[] = {
        {"presetDisplay", editor->presetDisplay.getBounds(), {550, 22, 300, 30}},
        {"meterPanel", editor->meterPanel, {24, 80, 300, 326}},
        {"controlPanel", editor->controlPanel, {338, 80, 274, 326}},
        {"loudnessPanel", editor->loudnessPanel, {626, 80, 230, 326}},
        {"limitingMeter", editor->limitingMeter.getBounds(), {36, 92, 276, 170}},
        {"grHistory", editor->grHistory.getBounds(), {36, 272, 276, 122}},
        {"inputKnob", editor->inputKnob.getBounds(), {400, 90, 150, 150}},
        {"ceilingKnob", editor->ceilingKnob.getBounds(), {354, 244, 115, 100}},
        {"releaseKnob", editor->releaseKnob.getBounds(), {481, 244, 115, 100}},
        {"colourSwitch", editor->colourSwitch.getBounds(), {356, 348, 238, 46}},
        {"shortTermReadout", editor->shortTermReadout.getBounds(), {640, 112, 202, 64}},
        {"integratedReadout", editor->integratedReadout.getBounds(), {640, 184, 202, 64}},
        {"peakReadout", editor->peakReadout.getBounds(), {640, 256, 202, 64}},
        {"resetButton", editor->resetButton.getBounds(), {686, 330, 110, 26}},
        {"promoLink", editor->promoLink.getBounds(), {316, 412, 540, 24}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.what;

    // Every widget is a visible child, in z-order, and no two overlap.
    const juce::Component* order[] = {
        &editor->presetDisplay,     &editor->limitingMeter, &editor->grHistory,    &editor->inputKnob,
        &editor->ceilingKnob,       &editor->releaseKnob,   &editor->colourSwitch, &editor->shortTermReadout,
        &editor->integratedReadout, &editor->peakReadout,   &editor->resetButton,  &editor->promoLink};
    // The count is asserted first, because the loop pairs children and list entries by index. A
    // widget added to the editor must also be added to this list at its place in the z-order.
    ASSERT_EQ(editor->getNumChildComponents(), (int)std::size(order));
    for (int i = 0; i < (int)std::size(order); ++i)
    {
        EXPECT_EQ(editor->getChildComponent(i), order[i]) << i;
        EXPECT_TRUE(order[i]->isVisible()) << i;
        // Starting at i + 1 compares each pair once and leaves out a widget with itself.
        for (int j = i + 1; j < (int)std::size(order); ++j)
            EXPECT_FALSE(order[i]->getBounds().intersects(order[j]->getBounds())) << i << " overlaps " << j;
    }
}

TEST_F(EditorTest, LoudnessCaptionStripLiesBetweenPanelTopAndFirstReadout)
{
    // The strip (640, 90, 202, 14) holds the caption: text-coloured pixels inside it, plain
    // panel between it and the first readout.
    const auto image = render();
    int captionPixels = 0;
    for (int y = 90; y < 104; ++y)
        for (int x = 640; x < 842; ++x)
            if (colourNear(image.getPixelAt(x, y), Palette::textDim, 30))
                ++captionPixels;
    EXPECT_GT(captionPixels, 20);
    // One pixel above the strip is compared with one below it. The background is a vertical
    // gradient, so the two may differ slightly, hence the tolerance of 3.
    EXPECT_TRUE(colourNear(image.getPixelAt(640, 89), image.getPixelAt(640, 107), 3));
    // The strip ends at row 104 and the readout starts at row 112, so row 108 lies in the middle
    // of the gap. A caption that hangs too low would leave text colour there.
    for (int x = 640; x < 842; x += 7)
        EXPECT_FALSE(colourNear(image.getPixelAt(x, 108), Palette::textDim, 30)) << x;
}

TEST_F(EditorTest, SmallSizesNeverGiveNegativeBoundsAndFixedPiecesKeepTheirSize)
{
    // This is far less than the panels and margins need, so any size found by subtraction would
    // turn negative unless the layout limits it.
    editor->setSize(200, 100);
    for (auto* child : editor->getChildren())
    {
        EXPECT_GE(child->getWidth(), 0);
        EXPECT_GE(child->getHeight(), 0);
    }
    for (const auto& panel : {editor->meterPanel, editor->controlPanel, editor->loudnessPanel})
        EXPECT_GE(panel.getWidth(), 0);
    EXPECT_EQ(editor->presetDisplay.getBounds().getWidth(), 300);
    EXPECT_EQ(editor->inputKnob.getBounds().getWidth(), 150);
    EXPECT_EQ(editor->inputKnob.getBounds().getHeight(), 150);
    EXPECT_EQ(editor->resetButton.getBounds().getWidth(), 110);
    EXPECT_EQ(editor->resetButton.getBounds().getHeight(), 26);
    // The link keeps a fixed distance to the right and bottom edges: 880 - 564 = 316 and 450 - 38
    // = 412 give its standard place. Here x becomes -364, which is allowed, since only sizes must
    // not be negative.
    EXPECT_EQ(editor->promoLink.getBounds(), juce::Rectangle<int>(200 - 564, 100 - 38, 540, 24));
    (void)render(); // painting at that size is safe as well
}

TEST_F(EditorTest, PixelsAtGlyphFreePlaces)
{
    const auto image = render();
    // The gradient runs over the full height of 450 px and is taken at the middle of the pixel,
    // hence the added half.
    const auto faceplateAt = [](int y)
    { return krvtest::lerp(Palette::panelTop, Palette::panelBottom, ((float)y + 0.5f) / 450.0f); };
    // A panel is black at 18 % over the faceplate, so its expected colour still depends on the
    // row.
    const auto panelAt = [&](int y)
    { return krvtest::over(faceplateAt(y), juce::Colours::black.withAlpha(0.18f)); };
    // Screw head, 4 px above the centre, clear of the slot: a diagonal gradient.
    const auto screwAbove = [](int sx, int sy)
    {
        // The screw's position cancels out: the terms are 6.5 and 2.5, so t is 9 / 24 = 0.375 for
        // all four screws. The 24 is the width plus the height of the 12 px head, the full run of
        // its diagonal.
        const float t =
            (((float)sx + 0.5f - (float)(sx - 6)) + ((float)(sy - 4) + 0.5f - (float)(sy - 6))) / 24.0f;
        return krvtest::lerp(juce::Colour(0xff9a9a96), juce::Colour(0xff4a4a48), t);
    };
    const auto well = juce::Colour(0xff15181a);

    // Each entry holds a label, the pixel, the expected colour and the allowed difference. The
    // faceplate and panel samples lie on odd rows (1, 201, 449), which the line texture leaves
    // alone; on an even row the expected colour would be too dark.
    krvtest::expectPixels(
        image, {
                   {"screw top-left", 14, 10, screwAbove(14, 14), 4},
                   {"screw top-right", 866, 10, screwAbove(866, 14), 4},
                   {"screw bottom-left", 14, 432, screwAbove(14, 436), 4},
                   {"screw bottom-right", 866, 432, screwAbove(866, 436), 4},
                   {"faceplate top", 440, 1, faceplateAt(1), 2},
                   {"faceplate bottom", 440, 449, faceplateAt(449), 2},
                   {"meter panel", 30, 201, panelAt(201), 2},
                   {"control panel", 342, 201, panelAt(201), 2},
                   {"loudness panel", 630, 201, panelAt(201), 2},
                   {"short-term well", 645, 150, krvtest::over(well, Palette::amber.withAlpha(0.07f)), 2},
                   {"peak well", 645, 294, krvtest::over(well, juce::Colour(0xff9fd08a).withAlpha(0.07f)), 2},
                   {"history plot", 136, 292, well, 1},
                   {"lit CLEAN", 362, 379,
                    krvtest::lerp(juce::Colour(0xff4a4030), juce::Colour(0xff2a241a), 13.0f / 25.0f), 3},
                   {"unlit WARM", 441, 379,
                    krvtest::lerp(juce::Colour(0xff3a3e41), juce::Colour(0xff222527), 13.0f / 25.0f), 3},
               });

    // The line texture brightens every second row and leaves the others alone.
    const int lift = (int)image.getPixelAt(440, 0).getRed() - (int)image.getPixelAt(440, 1).getRed();
    // The gradient hardly changes from one row to the next, so the difference between rows 0 and 1
    // is the texture itself. It has to be present but faint.
    EXPECT_GE(lift, 1);
    EXPECT_LE(lift, 9);
}

TEST_F(EditorTest, TitleLogoAndHistoryLineAreDrawn)
{
    const auto image = render();
    const auto countNear = [&](juce::Rectangle<int> area, juce::Colour colour, int tolerance)
    {
        int n = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                n += colourNear(image.getPixelAt(x, y), colour, tolerance) ? 1 : 0;
        return n;
    };
    // Bold 20 px glyphs always have solid pixels; the title is short enough to end well
    // before x = 330 whatever the monospaced face.
    EXPECT_GT(countNear({138, 18, 160, 22}, Palette::text, 12), 20);
    // Absence is checked with a wider tolerance than presence, 40 against 12, so that even blurred
    // edge pixels of an overlong title would count.
    EXPECT_EQ(countNear({330, 18, 108, 22}, Palette::text, 40), 0);
    // A missing logo stops the test here, before the pixel count could fail with a less useful
    // message.
    ASSERT_NE(editor->logo, nullptr);
    EXPECT_GT(countNear({26, 14, 96, 47}, juce::Colour(0xfff4f1ea), 12), 40);
    // A new history is one amber line along the top of its plot (row 272 + 6).
    EXPECT_GT(image.getPixelAt(36 + 120, 278).getRed(), 150);
}

TEST_F(EditorTest, TimerRunsAtThirtyHertzAndTicksReachEveryDisplay)
{
    EXPECT_TRUE(editor->isTimerRunning());
    // 1000 ms / 30 is cut to a whole 33 ms.
    EXPECT_EQ(editor->getTimerInterval(), 33);
    editor->stopTimer(); // the ticks below are driven by hand

    // The short-term value covers a window of 3 s, so 3.2 s of signal is just enough to make it
    // finite.
    processSine(3.2, 0.1f); // a short-term value, only 3 s after the start
    auto& meters = processor.meters();
    const float shortTerm = meters.shortTermLufs();
    ASSERT_TRUE(std::isfinite(shortTerm));
    // The sine peaks near -20 dB, so the published -0.3 dB is the loudest peak since the last take
    // and the one the tick must show. The first argument is the gain reduction.
    meters.publish(-3.0f, -0.3f); // then one block as loud as the readouts must show
    editor->timerCallback();

    // A second meter with the same range gets one identical step. The needle has its own movement,
    // so the expected position comes from the meter's code and not from a fixed number.
    krvui::VuMeter reference("", -12.0f, 0.0f, {}, true);
    reference.advance(-3.0f);
    EXPECT_FLOAT_EQ(editor->limitingMeter.needleDb, reference.needleDb);
    EXPECT_EQ(editor->grHistory.values[0], -3.0f);
    EXPECT_EQ(editor->grHistory.writeIndex, 1);
    EXPECT_EQ(editor->shortTermReadout.value, juce::String(shortTerm, 1));
    EXPECT_EQ(editor->integratedReadout.value, juce::String(meters.integratedLufs(), 1));
    EXPECT_EQ(editor->peakReadout.value, "-0.3");
    // The value left after taking is the -120 dB floor. If the tick only copied the peak, one loud
    // block would hold the readout up for ever.
    EXPECT_EQ(meters.takeOutputPeakDb(), -120.0f) << "the tick must take the peak, not copy it";
    EXPECT_EQ(meters.gainReductionDb(), -3.0f) << "the tick only reads the gain reduction";

    const std::pair<const char*, const lm::Readout*> captions[] = {{"SHORT-TERM", &editor->shortTermReadout},
                                                                   {"INTEGRATED", &editor->integratedReadout},
                                                                   {"OUTPUT PEAK", &editor->peakReadout}};
    for (const auto& [caption, readout] : captions)
        EXPECT_EQ(readout->caption, caption);
    EXPECT_EQ(editor->peakReadout.unit, "dBFS");
    EXPECT_EQ(editor->shortTermReadout.unit, "LUFS");
    EXPECT_EQ(editor->peakReadout.valueColour, juce::Colour(0xff9fd08a));
    EXPECT_EQ(editor->integratedReadout.valueColour, Palette::amber);
}

TEST_F(EditorTest, OutputPeakIsHeldForSixtyOneTicks)
{
    // A tick takes the peak out of the meters shared by all editors on this processor. A tick of
    // this editor in between would steal the value meant for the one under test.
    editor->stopTimer();
    struct Case
    {
        const char* what;
        std::function<float(int)> peakAtTick; // tick 0 is the first
        int tick;
        const char* shown;
    };
    // The peak of tick 0 stays for ticks 0 to 60, which is 61 ticks or about 2 s at 33 ms each.
    // Tick 61 shows whatever is current then, and the floor of -120 dB is shown as dashes.
    const auto singleThenSilence = [](int t) { return t == 0 ? -0.3f : -120.0f; };
    const auto singleThenQuiet = [](int t) { return t == 0 ? -0.3f : -6.0f; };
    // This signal is quieter at each tick, so only the end of a hold changes the display. Tick 61
    // takes over -1.61, shown as -1.6, and starts a new hold; tick 122 takes over -2.22, shown as
    // -2.2.
    const auto slowlyFalling = [](int t) { return -1.0f - 0.01f * (float)t; };
    const Case cases[] = {
        {"peak tick", singleThenSilence, 0, "-0.3"},
        {"60th tick after", singleThenSilence, 60, "-0.3"},
        {"61st tick after", singleThenSilence, 61, "--"},
        {"quieter: held", singleThenQuiet, 60, "-0.3"},
        {"quieter: latest tick taken over", singleThenQuiet, 61, "-6.0"},
        {"falling: held", slowlyFalling, 60, "-1.0"},
        {"falling: refreshed", slowlyFalling, 61, "-1.6"},
        {"falling: held again", slowlyFalling, 121, "-1.6"},
        {"falling: refreshed again", slowlyFalling, 122, "-2.2"},
        {"above full scale", [](int) { return 0.4f; }, 3, "0.4"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each case needs a new editor, because the held peak and its tick count live in the
        // editor and would carry over from the case before.
        lm::Editor fresh(processor);
        fresh.stopTimer();
        for (int t = 0; t <= c.tick; ++t)
        {
            // A value must be published before each tick, since the tick before has emptied the
            // meter.
            processor.meters().publish(0.0f, c.peakAtTick(t));
            fresh.timerCallback();
        }
        EXPECT_EQ(fresh.peakReadout.value, c.shown);
    }
}

TEST_F(EditorTest, ResetRequestsANewMeasurementAndDropsTheHeldPeak)
{
    editor->stopTimer();
    processSine(3.2, 0.1f);
    // This tick clears away the peak of the sine, so the -0.3 dB below is the only peak in the
    // next one. Being louder than the held value, it restarts the hold with a count of zero.
    editor->timerCallback();
    processor.meters().publish(0.0f, -0.3f);
    editor->timerCallback();
    // Nothing is published for these ticks, so they see the floor and only raise the count to 5.
    for (int t = 0; t < 5; ++t)
        editor->timerCallback();
    ASSERT_EQ(editor->heldPeakTicks, 5);
    ASSERT_NE(editor->shortTermReadout.value, "--");

    editor->resetButton.triggerClick();
    // triggerClick posts a message instead of calling the handler directly, so the loop has to run
    // before the click has any effect.
    krvtest::runMessageLoop();
    // RESET drops the held value to the floor but leaves the count alone. That is enough, because
    // any real peak is louder than the floor and takes over at once, without waiting for the hold
    // to end.
    EXPECT_EQ(editor->heldPeakDb, -120.0f);
    EXPECT_EQ(editor->heldPeakTicks, 5);
    EXPECT_TRUE(std::isfinite(processor.meters().shortTermLufs())) << "only the audio thread resets";
    juce::AudioBuffer<float> silence(2, 16);
    silence.clear();
    juce::MidiBuffer midi;
    processor.processBlock(silence, midi);
    // Minus infinity is the meter's way of saying that it has no value yet. A block of 16 silent
    // samples is enough, because the request is carried out with the next block whatever its
    // length.
    EXPECT_EQ(processor.meters().shortTermLufs(), -std::numeric_limits<float>::infinity())
        << "the click must have asked for a new measurement";

    // The next tick shows that tick's peak instead of the held one.
    processor.meters().publish(0.0f, -20.0f);
    editor->stopTimer();
    editor->timerCallback();
    // Only 5 of the 61 ticks had passed, so with the old -0.3 dB still held this would not show.
    EXPECT_EQ(editor->peakReadout.value, "-20.0");
}

TEST_F(EditorTest, LoudnessReadoutsFollowTheMeterAndClearAfterReset)
{
    editor->stopTimer();
    processSine(3.2, 0.1f);
    editor->timerCallback();

    // The values are read after the tick, but no audio has run in between, so they are the same
    // ones the readouts were given.
    const float shortTerm = processor.meters().shortTermLufs();
    const float integrated = processor.meters().integratedLufs();
    ASSERT_TRUE(std::isfinite(shortTerm));
    ASSERT_TRUE(std::isfinite(integrated));
    EXPECT_EQ(editor->shortTermReadout.value, juce::String(shortTerm, 1));
    EXPECT_EQ(editor->integratedReadout.value, juce::String(integrated, 1));
    // An amplitude of 0.1 is 20 * log10(0.1) = -20 dB. The tolerance leaves room for the
    // processing and for the rounding to one decimal.
    EXPECT_NEAR(editor->peakReadout.value.getFloatValue(), -20.0f, 0.3f);

    editor->resetMeters();
    // One block of 512 samples is about 11 ms, enough to carry out the reset but much too short
    // for a new loudness value, so both readouts have to fall back to dashes.
    processSine(0.02, 0.1f); // the audio thread carries the reset out at its next block
    editor->timerCallback();
    EXPECT_EQ(editor->shortTermReadout.value, "--");
    EXPECT_EQ(editor->integratedReadout.value, "--");
}

TEST(ReadoutText, LoudnessAndPeakRules)
{
    struct Case
    {
        float value;
        const char* loudness;
        const char* peak;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Loudness turns to dashes at -70 and below, peaks at -100 and below. The limit applies to the
    // value before rounding: -69.96 is still shown, although it reads -70.0, while -70 itself is
    // not.
    const Case cases[] = {
        {-14.2f, "-14.2", "-14.2"},
        {-7.0f, "-7.0", "-7.0"},
        {-70.0f, "--", "-70.0"},
        {-69.96f, "-70.0", "-70.0"},
        {-99.9f, "--", "-99.9"},
        {-100.0f, "--", "--"},
        {-120.0f, "--", "--"},
        {-inf, "--", "--"},
        {std::numeric_limits<float>::quiet_NaN(), "--", "--"},
        {0.4f, "0.4", "0.4"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(lm::loudnessText(c.value), c.loudness) << c.value;
        EXPECT_EQ(lm::peakText(c.value), c.peak) << c.value;
    }
    // Plus infinity is no loudness either, so the rule has to test for finite values and not just
    // for the lower limit.
    EXPECT_EQ(lm::loudnessText(inf), "--");
}

// ---------------------------------------------------------------------------------------------
TEST_F(EditorTest, PresetNameFollowsTheStateTree)
{
    EXPECT_EQ(editor->presetDisplay.presetName, "Init");

    // applyPreset counts rows from zero, so 6 is the seventh preset. The name changes without a
    // run of the message loop, because a change made on the message thread is taken over directly.
    processor.applyPreset(6);
    EXPECT_EQ(editor->presetDisplay.presetName, "Loud club");

    setPresetProperty("Hand-typed name");
    EXPECT_EQ(editor->presetDisplay.presetName, "Hand-typed name");

    // Any property anywhere in the tree refreshes the name, whichever it is.
    processor.apvts.state.setPropertyExcludingListener(editor.get(), "preset", "Bass glue", nullptr);
    // The tree now holds a new name that the editor was not told about. The old name on the
    // display proves that the next refresh comes from the unrelated property below.
    EXPECT_EQ(editor->presetDisplay.presetName, "Hand-typed name");
    ASSERT_GT(processor.apvts.state.getNumChildren(), 0);
    // The property sits on a child and has nothing to do with presets. The editor still reads the
    // name again from the root of the tree, which is how it catches up.
    processor.apvts.state.getChild(0).setProperty("note", 1, nullptr);
    EXPECT_EQ(editor->presetDisplay.presetName, "Bass glue");

    // Moving a knob after a preset keeps the name.
    processor.apvts.getParameter("lm_release")->setValueNotifyingHost(0.9f);
    // Parameter changes may reach the editor and the state tree later through messages, so the
    // loop runs first to let such an update do its work before the name is checked.
    krvtest::runMessageLoop();
    EXPECT_EQ(editor->presetDisplay.presetName, "Bass glue");

    // An editor opened later starts with the current name.
    lm::Editor second(processor);
    EXPECT_EQ(second.presetDisplay.presetName, "Bass glue");
}

TEST_F(EditorTest, NameChangedOnAnotherThreadReachesTheDisplayOnTheMessageThread)
{
    std::thread host([this] { setPresetProperty("Tape master"); });
    // Joining first makes sure that the property has been set, so the old name below means that
    // the update is waiting and not that the thread was slow.
    host.join();
    EXPECT_EQ(editor->presetDisplay.presetName, "Init");
    krvtest::runMessageLoop();
    EXPECT_EQ(editor->presetDisplay.presetName, "Tape master");

    // Still pending when the editor goes: nothing is touched.
    std::thread late([this] { setPresetProperty("Podcast"); });
    late.join();
    // The update is still queued when the editor is destroyed. Running the loop afterwards must
    // not call into the dead editor, while the processor keeps the new name.
    editor.reset();
    krvtest::runMessageLoop();
    EXPECT_EQ(processor.getCurrentPresetName(), "Podcast");
}

TEST_F(EditorTest, SteppingWrapsAndStartsFromRowZeroForUnknownNames)
{
    struct Case
    {
        const char* from;
        int delta;
        const char* to;
        float inputDb;
    };
    // There are 13 presets in rows 0 to 12. One step back from Init wraps to row 12, Podcast, and
    // one step on from there wraps to row 0. An unknown name counts as row 0, so +1 leads to row 1
    // and -1 to row 12.
    const Case cases[] = {
        {"Init", -1, "Podcast", 6.0f},
        {"Podcast", +1, "Init", 0.0f},
        {"Loud club", +1, "Broadcast -2 dBTP", 3.0f},
        {"Loud club", -1, "Tape master", 5.0f},
        {"Not a preset", +1, "Gentle safety", 0.0f},
        {"Not a preset", -1, "Podcast", 6.0f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.from << " " << c.delta);
        setPresetProperty(c.from);
        editor->stepPreset(c.delta);
        EXPECT_EQ(processor.getCurrentPresetName(), c.to);
        EXPECT_EQ(editor->presetDisplay.presetName, c.to);
        // Setting the name alone leaves the parameters as the last case left them, and each
        // expected input differs from the one before. A step that changed the name without loading
        // the values would fail here.
        EXPECT_FLOAT_EQ(raw("lm_input"), c.inputDb);
    }
}

TEST_F(EditorTest, ArrowZonesOfTheDisplayStep)
{
    auto& display = editor->presetDisplay;
    // The display is 300 px wide, so 27 and 273 lie at the same distance from its two edges, one
    // in each arrow zone.
    display.mouseDown(krvtest::mouseAt(display, {27.0f, 15.0f}));
    EXPECT_EQ(processor.getCurrentPresetName(), "Podcast");
    display.mouseDown(krvtest::mouseAt(display, {273.0f, 15.0f}));
    EXPECT_EQ(processor.getCurrentPresetName(), "Init");
    // The arrow zones do not look at the mouse button, so a right click steps on as well instead
    // of opening the menu.
    display.mouseDown(krvtest::mouseAt(display, {280.0f, 15.0f}, juce::ModifierKeys::rightButtonModifier));
    EXPECT_EQ(processor.getCurrentPresetName(), "Gentle safety");
    // The handler is only checked for being set; calling it is left out here, and the menu's
    // content has its own test.
    EXPECT_TRUE((bool)display.onMenu);
}

TEST_F(EditorTest, PresetMenuHoldsOneSubMenuPerCategoryWithTheCurrentPresetTicked)
{
    struct Section
    {
        const char* name;
        int firstId;
        std::vector<const char*> items;
    };
    // The ids run on through the submenus, 1 to 3, 4 to 9 and 10 to 13, and each is the preset's
    // row plus one. They start at 1 because JUCE reports 0 for a menu closed without a choice. A
    // new preset in the middle shifts all ids after it.
    const Section expected[] = {
        {"Start", 1, {"Init", "Gentle safety", "Transparent master"}},
        {"Master",
         4,
         {"Streaming safe", "Warm master", "Tape master", "Loud club", "Broadcast -2 dBTP", "Demo loud"}},
        {"Tracks", 10, {"Drum bus clip", "Vocal peak catcher", "Bass glue", "Podcast"}},
    };

    for (const juce::String current : {"Loud club", "Init", "Not a preset"})
    {
        SCOPED_TRACE(current);
        setPresetProperty(current);
        const auto menu = editor->buildPresetMenu();
        juce::PopupMenu::MenuItemIterator it(menu);
        int section = 0, ticked = 0;
        while (it.next())
        {
            const auto& item = it.getItem();
            // This has to be an ASSERT, as an extra submenu would otherwise index past the end of
            // the expected sections; the same holds for the rows below.
            ASSERT_LT(section, 3);
            EXPECT_EQ(item.text, expected[section].name);
            EXPECT_TRUE(item.isEnabled);
            EXPECT_FALSE(item.isSeparator);
            EXPECT_FALSE(item.isSectionHeader);
            ASSERT_NE(item.subMenu, nullptr);

            juce::PopupMenu::MenuItemIterator sub(*item.subMenu);
            size_t row = 0;
            while (sub.next())
            {
                const auto& entry = sub.getItem();
                ASSERT_LT(row, expected[section].items.size());
                EXPECT_EQ(entry.text, expected[section].items[row]);
                EXPECT_EQ(entry.itemID, expected[section].firstId + (int)row);
                EXPECT_TRUE(entry.isEnabled);
                EXPECT_EQ(entry.isTicked, entry.text == current);
                ticked += entry.isTicked ? 1 : 0;
                ++row;
            }
            // The assertion inside the loop catches surplus rows, this one catches missing rows.
            EXPECT_EQ(row, expected[section].items.size());
            ++section;
        }
        EXPECT_EQ(section, 3);
        // An unknown name ticks nothing, although stepping treats it as row 0. The tick follows
        // the name alone.
        EXPECT_EQ(ticked, current == "Not a preset" ? 0 : 1);
    }
}

TEST_F(EditorTest, MenuResultAppliesItsRowUnlessDismissedOrTheEditorIsGone)
{
    // The callback is made once and kept, as an open menu would keep it while the editor lives its
    // own life.
    auto onClose = editor->makePresetMenuCallback();
    onClose(0);
    EXPECT_EQ(processor.getCurrentPresetName(), "Init");

    // Id 12 is row 11, one less, because 0 is reserved for a dismissed menu.
    onClose(12);
    EXPECT_EQ(processor.getCurrentPresetName(), "Bass glue");
    EXPECT_EQ(editor->presetDisplay.presetName, "Bass glue");
    EXPECT_FLOAT_EQ(raw("lm_color"), 2.0f);

    // A menu can outlive its editor. The callback has to notice that the editor is gone and do
    // nothing, so id 3, which would be Transparent master, leaves both the name and the parameters
    // as they were.
    editor.reset();
    onClose(3);
    EXPECT_EQ(processor.getCurrentPresetName(), "Bass glue");
    EXPECT_FLOAT_EQ(raw("lm_color"), 2.0f);
}

// ---------------------------------------------------------------------------------------------
TEST_F(EditorTest, ClicksOnTheMeterReachTheFaceplate)
{
    editor->setVisible(true); // hit-testing only considers visible components
    // The point lies within the bounds of the limiting meter (36 to 312 across, 92 to 262 down),
    // yet the editor itself is hit, so the meter lets clicks through. The history below it does
    // take them.
    EXPECT_EQ(editor->getComponentAt(100, 150), editor.get());
    EXPECT_EQ(editor->getComponentAt(100, 300), &editor->grHistory);
}

TEST_F(EditorTest, PromoLinkPointsAtTheVendorSite)
{
    // Only the domain and one word of the text are compared, so the path and the rest of the
    // wording can change without touching this test.
    EXPECT_EQ(editor->promoLink.getURL().getDomain(), "korvane.example");
    EXPECT_TRUE(editor->promoLink.getButtonText().contains("Korvane"));
    EXPECT_EQ(editor->promoLink.findColour(juce::HyperlinkButton::textColourId), Palette::amber);
    EXPECT_EQ(editor->resetButton.getButtonText(), "RESET");
}

TEST(EditorLifetime, CreatedByTheProcessorAndDestroyedFirst)
{
    lm::Processor processor;
    for (int round = 0; round < 3; ++round)
    {
        // createEditorIfNeeded hands over ownership, and the unique_ptr stands in for the host
        // that deletes the editor before the processor.
        std::unique_ptr<juce::AudioProcessorEditor> editor(processor.createEditorIfNeeded());
        ASSERT_NE(dynamic_cast<lm::Editor*>(editor.get()), nullptr);
        EXPECT_EQ(processor.getActiveEditor(), editor.get());
        // The look belongs to the editor, so it is created and destroyed with it; a look shared
        // between editors would fail here.
        EXPECT_EQ(&editor->getLookAndFeel(), &dynamic_cast<lm::Editor&>(*editor).look);

        // Work left pending for the editor: a switch update, a timer tick, a state change.
        processor.apvts.getParameter("lm_color")->setValueNotifyingHost(1.0f);
        editor.reset();
        // The processor must have forgotten the editor by now. Otherwise createEditorIfNeeded
        // would return the dead pointer in the next round instead of building a new editor, which
        // is why the loop runs more than once.
        EXPECT_EQ(processor.getActiveEditor(), nullptr);
        krvtest::runMessageLoop();

        // No listener of a gone editor may be reached.
        processor.applyPreset(round + 1);
        processor.apvts.getParameter("lm_color")->setValueNotifyingHost(0.0f);
        krvtest::runMessageLoop();
    }
    // Closing and reopening starts the editor's own displays afresh but keeps the measurement.
    processSine(processor, 3.2, 0.1f);
    const float shortTerm = processor.meters().shortTermLufs();
    ASSERT_TRUE(std::isfinite(shortTerm));
    lm::Editor reopened(processor);
    EXPECT_EQ(reopened.heldPeakDb, -120.0f);
    // A new needle rests at 0 dB, which means no gain reduction.
    EXPECT_EQ(reopened.limitingMeter.needleDb, 0.0f);
    EXPECT_EQ(reopened.shortTermReadout.value, "--");
    // The measurement lives in the processor, so a single tick is enough to bring the value from
    // before onto the new readout.
    reopened.timerCallback();
    EXPECT_EQ(reopened.shortTermReadout.value, juce::String(shortTerm, 1));
}
} // namespace
