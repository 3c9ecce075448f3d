// The vendor widget set: look and feel, knob, switch, preset display and needle meter.
#include "processor/Processor.h"
#include "widgets/Knob.h"
#include "widgets/Look.h"
#include "widgets/PresetDisplay.h"
#include "widgets/Switch.h"
#include "widgets/VuMeter.h"

#include "test_editor_support.h"

#include <thread>

using krvtest::colourNear;
using krvui::Palette;

namespace
{
// Fills the cleared image with one opaque colour, so a test can work out by hand how a translucent
// overlay should blend with it. juce::Image is a reference-counted handle, so returning it by
// value does not copy the pixels.
juce::Image blankImage(int w, int h, juce::Colour background)
{
    juce::Image image(juce::Image::ARGB, w, h, true);
    juce::Graphics g(image);
    g.fillAll(background);
    return image;
}

// Darkest red channel within one pixel of (x, y): robust to where a thin line's centre falls.
int darkestAround(const juce::Image& image, int x, int y)
{
    // Starts at the brightest value so that the first pixel read replaces it. JUCE returns
    // transparent black for coordinates outside the image, which would count as red 0, so (x, y)
    // must lie at least one pixel inside the edges.
    int darkest = 255;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            darkest = std::min(darkest, (int)image.getPixelAt(x + dx, y + dy).getRed());
    return darkest;
}

// JUCE reports two separate flags, one for the component itself and one for its children. Both
// must be off before a click falls through to whatever lies behind, so either one makes this true.
bool takesClicks(const juce::Component& c)
{
    bool self = false, children = false;
    c.getInterceptsMouseClicks(self, children);
    return self || children;
}

// Finds the slider's text box by type, since JUCE adds it as a child Label made by the current
// look and feel. Returns null if there is none, so callers assert first. The slider owns the label
// and rebuilds it when its look and feel changes, so fetch the pointer after setLookAndFeel.
juce::Label* valueBoxOf(juce::Slider& slider)
{
    for (auto* child : slider.getChildren())
        if (auto* label = dynamic_cast<juce::Label*>(child))
            return label;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
TEST(Look, ColourTableAndFonts)
{
    krvui::Look look;
    const std::pair<int, juce::Colour> table[] = {
        {juce::Slider::textBoxTextColourId, Palette::text},
        {juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack},
        {juce::Slider::textBoxBackgroundColourId, juce::Colours::transparentBlack},
        {juce::PopupMenu::backgroundColourId, Palette::panelBottom},
        {juce::PopupMenu::textColourId, Palette::text},
        {juce::PopupMenu::highlightedBackgroundColourId, Palette::amber},
        {juce::PopupMenu::highlightedTextColourId, Palette::panelBottom},
        {juce::TooltipWindow::backgroundColourId, Palette::panelBottom},
        {juce::TooltipWindow::textColourId, Palette::text},
    };
    // JUCE colour ids are written as hex constants in its headers, so a failing id is printed in
    // hex to make it easy to look up.
    for (const auto& [id, colour] : table)
        EXPECT_EQ(look.findColour(id), colour) << std::hex << id;

    const auto font = krvui::monoFont(12.5f, juce::Font::bold);
    EXPECT_EQ(font.getTypefaceName(), juce::Font::getDefaultMonospacedFontName());
    EXPECT_FLOAT_EQ(font.getHeight(), 12.5f);
    EXPECT_TRUE(font.isBold());
    EXPECT_FALSE(krvui::monoFont(11.5f, juce::Font::plain).isBold());

    const auto menuFont = look.getPopupMenuFont();
    EXPECT_EQ(menuFont.getTypefaceName(), juce::Font::getDefaultSansSerifFontName());
    EXPECT_FLOAT_EQ(menuFont.getHeight(), 14.0f);
}

TEST(Look, SliderValueBoxIsStyledAndEditedOnTheWellColour)
{
    krvui::Look look;
    juce::Slider slider;
    // The look hands back a raw pointer that the caller owns. A slider would normally take it;
    // here the unique_ptr does.
    std::unique_ptr<juce::Label> box(look.createSliderTextBox(slider));
    EXPECT_EQ(box->getFont().getTypefaceName(), juce::Font::getDefaultMonospacedFontName());
    EXPECT_FLOAT_EQ(box->getFont().getHeight(), 11.5f);
    EXPECT_FALSE(box->getFont().isBold());
    EXPECT_EQ(box->getJustificationType(), juce::Justification::centred);
    EXPECT_EQ(box->findColour(juce::Label::textColourId), Palette::text);
    EXPECT_EQ(box->findColour(juce::Label::backgroundColourId), juce::Colours::transparentBlack);
    EXPECT_EQ(box->findColour(juce::Label::outlineColourId), juce::Colours::transparentBlack);

    // While a value is typed the label paints only the rounded well fill behind the editor.
    juce::Label label;
    label.setEditable(true);
    label.setSize(90, 18);
    label.showEditor();
    // The painting checked below depends on the label being in its editing state, so the test
    // stops here if no editor opened.
    ASSERT_TRUE(label.isBeingEdited());
    auto image = blankImage(90, 18, juce::Colours::red);
    {
        // The inner block destroys the Graphics before any pixel is read, so a renderer that
        // buffers its drawing has written it to the image by then. The other drawing tests use the
        // same pattern.
        juce::Graphics g(image);
        look.drawLabel(g, label);
    }
    EXPECT_TRUE(colourNear(image.getPixelAt(45, 9), juce::Colour(0xff15181a), 0));
    EXPECT_TRUE(colourNear(image.getPixelAt(0, 0), juce::Colours::red, 40)); // rounded corner left open
}

TEST(Look, RotaryPointerSweepsFromSevenThirtyToFourThirty)
{
    // Input knob's rotary area: 150 x 116, R = 54, centre (75, 58), body 48, pointer 12..46.
    krvui::Look look;
    juce::Slider slider;
    const auto accent = juce::Colour(0xff00ff00);
    slider.setColour(juce::Slider::rotarySliderFillColourId, accent);
    // JUCE measures rotary angles clockwise from twelve o'clock. 1.25 pi is 225 degrees, or half
    // past seven; 2.75 pi is 495, a full turn plus 135, or half past four. The end must be greater
    // than the start, hence the extra turn, and the midpoint is 2 pi, straight up.
    const float start = juce::MathConstants<float>::pi * 1.25f, end = juce::MathConstants<float>::pi * 2.75f;

    struct Case
    {
        float position, angle;
    };
    const Case cases[] = {{0.0f, start}, {0.5f, juce::MathConstants<float>::twoPi}, {1.0f, end}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.position);
        // Each position gets a fresh image; otherwise a pointer drawn for an earlier case would
        // still be there when its spot is checked for absence.
        auto image = blankImage(150, 116, juce::Colours::black);
        {
            juce::Graphics g(image);
            look.drawRotarySlider(g, 0, 0, 150, 116, c.position, start, end, slider);
        }
        // Probes all three pointer spots for every position, so one drawing must show the pointer
        // at its own angle and nowhere else among them.
        for (const auto& other : cases)
        {
            // Radius 30 falls well inside the pointer's 12..46 span. With angles clockwise from
            // the top, x uses sin and y uses -cos. The 0.5 turns a continuous coordinate into a
            // pixel index, because pixel n has its centre at n + 0.5. At 225 degrees this gives 75
            // - 21.21 - 0.5 = 53.29, so x = 53, and 58 + 21.21 - 0.5 = 78.71, so y = 79.
            const int x = juce::roundToInt(75.0f + 30.0f * std::sin(other.angle) - 0.5f);
            const int y = juce::roundToInt(58.0f - 30.0f * std::cos(other.angle) - 0.5f);
            const auto pixel = image.getPixelAt(x, y);
            // Exact float comparison is fine here, because both angles are read from the same
            // table and not computed separately.
            if (other.angle == c.angle)
                EXPECT_TRUE(colourNear(pixel, accent, 60)) << "pointer missing at " << x << "," << y;
            else
                EXPECT_LT(pixel.getGreen(), 120) << "pointer drawn at " << x << "," << y;
        }
        // The pointer stops short of the body's edge; the knurled rim keeps its dark body colour.
        EXPECT_LT(image.getPixelAt(75, 58 - 48 + 1).getGreen(), 100);
    }
}

TEST(Look, ButtonBodyShowsToggleHoverAndPress)
{
    krvui::Look look;
    juce::TextButton button("WARM");
    button.setSize(75, 26);
    // Pixel (4, 13): inside the rim, left of any caption; gradient t = (13.5 - 0.5) / 25.
    const float t = 13.0f / 25.0f;
    // t is 0.52, so the unlit body's red channel is 58 - 0.52 * 24, about 45.5, and the lit one's
    // is 74 - 0.52 * 32, about 57.4.
    const auto offBody = krvtest::lerp(juce::Colour(0xff3a3e41), juce::Colour(0xff222527), t);
    const auto onBody = krvtest::lerp(juce::Colour(0xff4a4030), juce::Colour(0xff2a241a), t);
    struct Case
    {
        bool on, highlighted, down;
        juce::Colour expected;
    };
    // The last case sets hover and press together and expects the 0.08 overlay alone, so press
    // replaces hover. Adding the 0.04 overlay as well would brighten red by about 7 more, far
    // beyond the tolerance of 2.
    const Case cases[] = {
        {false, false, false, offBody},
        {true, false, false, onBody},
        {false, true, false, krvtest::over(offBody, juce::Colours::white.withAlpha(0.04f))},
        {true, true, true, krvtest::over(onBody, juce::Colours::white.withAlpha(0.08f))},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.on << c.highlighted << c.down);
        button.setToggleState(c.on, juce::dontSendNotification);
        auto image = blankImage(75, 26, juce::Colours::black);
        {
            juce::Graphics g(image);
            look.drawButtonBackground(g, button, juce::Colours::red, c.highlighted, c.down);
        }
        EXPECT_TRUE(colourNear(image.getPixelAt(4, 13), c.expected, 2));
        // The rim: amber when lit, black otherwise (the background colour argument is ignored).
        const auto rim = image.getPixelAt(0, 13);
        // These are loose bounds, not exact colours, because the rim is a thin antialiased stroke
        // and its pixel mixes several layers.
        if (c.on)
            EXPECT_GT(rim.getRed(), 120);
        else
            EXPECT_LT(rim.getRed(), 40);
    }
}

TEST(Look, WellCornersAndLowerHighlight)
{
    const auto background = juce::Colour(0xff404040);
    const auto fill = juce::Colour(0xff15181a);
    struct Case
    {
        float corner;
        bool squareCorner, highlightAtLeftEdge;
    };
    for (const auto& c : {Case{0.0f, true, true}, Case{6.0f, false, false}})
    {
        SCOPED_TRACE(c.corner);
        auto image = blankImage(60, 30, background);
        {
            juce::Graphics g(image);
            krvui::drawWell(g, {5.0f, 5.0f, 50.0f, 16.0f}, c.corner);
        }
        // The rim darkens the fill by half; a rounded corner leaves the corner pixel mostly open.
        const auto corner = image.getPixelAt(5, 5);
        // With a square corner the fill's red of 21 drops to about 10 under the half-opaque rim.
        // With a 6 px radius the pixel must stay above 48, close to the background's 64, so the
        // two outcomes cannot be confused.
        if (c.squareCorner)
            EXPECT_TRUE(colourNear(corner, krvtest::over(fill, juce::Colours::black.withAlpha(0.5f)), 3));
        else
            EXPECT_GT(corner.getRed(), 0x30);
        EXPECT_TRUE(colourNear(image.getPixelAt(30, 12), fill, 0));
        // Highlight: half a pixel below the well, so in row 21, from x + corner to right - corner.
        // The rim's 1.5 px stroke reaches a quarter of a pixel into that row first.
        const auto rimmed = krvtest::over(background, juce::Colours::black.withAlpha(0.5f * 0.25f));
        // In the red channel the background's 64 becomes 56 under the rim's 12.5 percent black,
        // and the 6 percent white lifts that to about 68. The result is just 4 above the bare
        // background, so the tolerance of 2 is as wide as it can be while still telling them
        // apart.
        const auto lit = krvtest::over(rimmed, juce::Colours::white.withAlpha(0.06f));
        EXPECT_TRUE(colourNear(image.getPixelAt(30, 21), lit, 2));
        // With a corner of 6 the highlight starts at x = 5 + 6 = 11, which leaves the pixel at x =
        // 5 as plain background. With a corner of 0 it starts at the well's own left edge.
        EXPECT_TRUE(colourNear(image.getPixelAt(5, 21), c.highlightAtLeftEdge ? lit : background, 2));
        // Two rows further down nothing may be drawn, so the highlight has to stay a thin line.
        EXPECT_TRUE(colourNear(image.getPixelAt(30, 23), background, 0));
    }
}

// ---------------------------------------------------------------------------------------------
struct Controls : ::testing::Test
{
    // Fixture members outlive the locals of a test body and the members of derived fixtures, so
    // knobs and switches bound to the processor's parameter tree are destroyed before it.
    lm::Processor processor;
    krvui::Look look;

    // Dereferences without a check, and JUCE returns null for an id that is not in the tree, so
    // param, raw and set may be given registered ids only.
    juce::RangedAudioParameter& param(const char* id) { return *processor.apvts.getParameter(id); }
    // Reads the plain value, not the normalised one: dB or milliseconds for the knobs, and the
    // index as a float for a choice parameter.
    float raw(const char* id) { return processor.apvts.getRawParameterValue(id)->load(); }
    // Takes a plain value and converts it, since setValueNotifyingHost expects 0..1. Listeners are
    // called on the calling thread before this returns.
    void set(const char* id, float plain) { param(id).setValueNotifyingHost(param(id).convertTo0to1(plain)); }
};

TEST_F(Controls, KnobReturnsToDefaultOnDoubleClickAndAltClick)
{
    struct Case
    {
        const char* id;
        float moved, expected;
        bool altClick;
    };
    const Case cases[] = {
        {"lm_input", 12.0f, 0.0f, false},      {"lm_input", 12.0f, 0.0f, true},
        {"lm_ceiling", -4.0f, -1.0f, false},   {"lm_ceiling", -4.0f, -1.0f, true},
        {"lm_release", 500.0f, 100.0f, false}, {"lm_release", 500.0f, 100.0f, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.id << (c.altClick ? " alt-click" : " double-click"));
        krvui::Knob knob(processor.apvts, c.id, "Knob", Palette::ivory);
        knob.setLookAndFeel(&look);
        knob.setSize(115, 100);
        set(c.id, c.moved);
        // Proves that the parameter really left its default. Without this, the reset check below
        // would also pass if set had done nothing.
        ASSERT_FLOAT_EQ(raw(c.id), c.moved);

        // This is in the slider's coordinates. At 115 x 100 the slider is 84 high and its value
        // box takes the bottom 18, leaving 66 for the rotary, whose middle is at y = 33.
        const juce::Point<float> centre{57.0f, 33.0f};
        if (c.altClick)
        {
            const auto mods =
                juce::ModifierKeys(juce::ModifierKeys::altModifier | juce::ModifierKeys::leftButtonModifier);
            knob.slider.mouseDown(krvtest::mouseAt(knob.slider, centre, mods));
            knob.slider.mouseUp(krvtest::mouseAt(knob.slider, centre, juce::ModifierKeys::altModifier));
        }
        else
        {
            knob.slider.mouseDoubleClick(
                krvtest::mouseAt(knob.slider, centre, juce::ModifierKeys::leftButtonModifier, 2));
        }
        // The default goes through the normalised 0..1 range and back, so a little rounding is
        // allowed for.
        EXPECT_NEAR(raw(c.id), c.expected, 1e-4);
        knob.setLookAndFeel(nullptr);
    }
}

TEST_F(Controls, TypingIntoTheCeilingBoxSetsAndShowsTheValue)
{
    krvui::Knob knob(processor.apvts, "lm_ceiling", "Ceiling", Palette::ivory);
    knob.setLookAndFeel(&look);
    knob.setSize(115, 100);
    auto* box = valueBoxOf(knob.slider);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->getText(), "-1.0 dBTP");

    // Drives the real text entry path without a keyboard. The typed text has no unit, so the box
    // must accept a bare number and put the unit and decimal back itself.
    knob.slider.showTextBox();
    auto* editor = box->getCurrentTextEditor();
    ASSERT_NE(editor, nullptr);
    editor->setText("-3", false);
    // The argument means discard the text, so false commits it; passing true would leave the
    // parameter at -1.
    box->hideEditor(false);

    EXPECT_FLOAT_EQ(raw("lm_ceiling"), -3.0f);
    EXPECT_EQ(box->getText(), "-3.0 dBTP");
    knob.setLookAndFeel(nullptr);
}

TEST_F(Controls, KnobDragIsOneHostGesture)
{
    krvui::Knob knob(processor.apvts, "lm_input", "Input", Palette::amber);
    knob.setSize(150, 150);
    krvtest::GestureCounter host;
    // The counter is a local and the processor belongs to the fixture, so it has to be removed
    // again before the test ends, or the processor would keep a dangling listener.
    processor.addListener(&host);

    const juce::Point<float> down{75.0f, 58.0f};
    knob.slider.mouseDown(krvtest::mouseAt(knob.slider, down));
    // Five separate moves upwards, at y = 50, 40, 30, 20 and 10. They should produce several value
    // changes inside a single begin and end pair, which is what lets a host record the drag as one
    // edit.
    for (float y = 50.0f; y >= 10.0f; y -= 10.0f)
        knob.slider.mouseDrag(
            krvtest::mouseAt(knob.slider, {75.0f, y}, juce::ModifierKeys::leftButtonModifier, 1, down, true));
    knob.slider.mouseUp(krvtest::mouseAt(knob.slider, {75.0f, 10.0f}, {}, 1, down, true));

    processor.removeListener(&host);
    EXPECT_GT(raw("lm_input"), 0.0f);
    EXPECT_GT(host.changes, 1);
    EXPECT_EQ(host.begins, 1);
    EXPECT_EQ(host.ends, 1);
}

TEST_F(Controls, KnobLayoutAndCaption)
{
    struct Case
    {
        const char* id;
        int w, h;
        // The label and slider bounds are relative to the knob, the value box to the slider. For
        // 150 x 150 the 16 px label leaves a slider 134 high, so the box sits at y = 134 - 18 =
        // 116 and x = (150 - 90) / 2 = 30. At width 115 the x of 12.5 is rounded down to 12.
        juce::Rectangle<int> label, slider, valueBox;
    };
    const Case cases[] = {
        {"lm_input", 150, 150, {0, 0, 150, 16}, {0, 16, 150, 134}, {30, 116, 90, 18}},
        {"lm_release", 115, 100, {0, 0, 115, 16}, {0, 16, 115, 84}, {12, 66, 90, 18}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.id);
        // Both cases pass the same name, even for lm_input, so the checks below show that the
        // caption comes from this argument and not from the parameter. The caption is upper-cased,
        // while the slider's title keeps the text as given.
        krvui::Knob knob(processor.apvts, c.id, "Release", Palette::ivory);
        knob.setLookAndFeel(&look);
        knob.setSize(c.w, c.h);
        EXPECT_EQ(knob.label.getBounds(), c.label);
        EXPECT_EQ(knob.slider.getBounds(), c.slider);
        ASSERT_NE(valueBoxOf(knob.slider), nullptr);
        EXPECT_EQ(valueBoxOf(knob.slider)->getBounds(), c.valueBox);
        EXPECT_EQ(knob.label.getText(), "RELEASE");
        EXPECT_EQ(knob.slider.getTitle(), "Release");
        EXPECT_FALSE(takesClicks(knob.label));
        EXPECT_EQ(knob.slider.getSliderStyle(), juce::Slider::RotaryHorizontalVerticalDrag);
        knob.setLookAndFeel(nullptr);
    }
}

TEST_F(Controls, KnobForAnUnknownParameterTurnsButChangesNothing)
{
    krvui::Knob knob(processor.apvts, "lm_missing", "Missing", Palette::ivory);
    knob.setSize(115, 100);
    // With no parameter there is no default value to return to, so the double-click reset must be
    // left off.
    EXPECT_FALSE(knob.slider.isDoubleClickReturnEnabled());
    // Moves the slider as far as it goes, so that a binding to the wrong parameter would show up
    // in one of the four values compared below.
    knob.slider.setValue(knob.slider.getMaximum());
    for (const auto* id : {"lm_input", "lm_ceiling", "lm_release", "lm_color"})
        EXPECT_FLOAT_EQ(param(id).getValue(), param(id).getDefaultValue()) << id;
}

struct SwitchTest : Controls
{
    // Base classes are constructed before members, so the processor inherited from Controls
    // already exists when this initialiser uses its parameter tree.
    krvui::Switch colourSwitch{processor.apvts, "lm_color", {"CLEAN", "WARM", "TAPE"}, "Colour"};

    SwitchTest() { colourSwitch.setSize(238, 46); }

    // Returns the index of the lit button, or -1 if none is lit. A second lit button is reported
    // as a test failure from in here, but the scan goes on and the last index is returned.
    int litButton() const
    {
        int lit = -1;
        for (int i = 0; i < colourSwitch.buttons.size(); ++i)
            if (colourSwitch.buttons[i]->getToggleState())
            {
                EXPECT_EQ(lit, -1) << "more than one button lit";
                lit = i;
            }
        return lit;
    }
};

TEST_F(SwitchTest, ClickSetsTheChoiceAsOneGestureAndLightsItsButton)
{
    EXPECT_EQ(litButton(), 0);
    krvtest::GestureCounter host;
    processor.addListener(&host);

    colourSwitch.buttons[1]->triggerClick();
    // triggerClick posts a message and does not click at once, so nothing has happened until the
    // message loop has run. Every triggerClick in these tests is followed by such a run.
    krvtest::runMessageLoop();
    EXPECT_FLOAT_EQ(raw("lm_color"), 1.0f);
    EXPECT_EQ(host.begins, 1);
    EXPECT_EQ(host.ends, 1);
    EXPECT_EQ(litButton(), 1);

    // The lit button again: the same value is set once more and the button stays lit.
    colourSwitch.buttons[1]->triggerClick();
    krvtest::runMessageLoop();
    EXPECT_FLOAT_EQ(raw("lm_color"), 1.0f);
    EXPECT_EQ(host.begins, 2);
    EXPECT_EQ(litButton(), 1);
    // The buttons do not flip themselves; their lit state follows the parameter. A button that
    // toggled on click would have gone dark on the second press while its choice was still
    // selected.
    EXPECT_FALSE(colourSwitch.buttons[1]->getClickingTogglesState());
    processor.removeListener(&host);
}

TEST_F(SwitchTest, ChangeFromAnotherThreadMovesTheLitButtonOnlyOnTheMessageThread)
{
    // setValueNotifyingHost takes a normalised value, so 1.0 is the last of the three choices,
    // index 2. The thread is joined before anything is checked, so the parameter has certainly
    // changed while no message has been handled yet.
    std::thread automation([this] { param("lm_color").setValueNotifyingHost(1.0f); });
    automation.join();
    EXPECT_FLOAT_EQ(raw("lm_color"), 2.0f);
    EXPECT_EQ(litButton(), 0) << "toggle state changed off the message thread";

    // Delivers the deferred update on this thread, the message thread, where JUCE requires
    // components to be changed.
    krvtest::runMessageLoop();
    EXPECT_EQ(litButton(), 2);
}

TEST_F(SwitchTest, PresetAndRestoredStateMoveTheLitButton)
{
    juce::MemoryBlock saved;
    // Saves the untouched state, with the first button lit, so that restoring it after the preset
    // has to move the light back from 2 to 0.
    processor.getStateInformation(saved);

    processor.applyPreset(5); // Tape master
    krvtest::runMessageLoop();
    EXPECT_EQ(litButton(), 2);

    processor.setStateInformation(saved.getData(), (int)saved.getSize());
    krvtest::runMessageLoop();
    EXPECT_EQ(litButton(), 0);
}

TEST_F(SwitchTest, LayoutAt238Pixels)
{
    EXPECT_EQ(colourSwitch.label.getBounds(), juce::Rectangle<int>(0, 0, 238, 16));
    EXPECT_EQ(colourSwitch.label.getText(), "COLOUR");
    // A third of 238 rounds down to 79, which is the step between buttons: 2, 81, 160. Each is 75
    // wide, leaving a 4 px gap. They start at y = 18, 2 px below the 16 px label.
    const juce::Rectangle<int> expected[] = {{2, 18, 75, 26}, {81, 18, 75, 26}, {160, 18, 75, 26}};
    ASSERT_EQ(colourSwitch.buttons.size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(colourSwitch.buttons[i]->getBounds(), expected[i]) << i;
    EXPECT_EQ(colourSwitch.buttons[2]->getButtonText(), "TAPE");

    // Buttons stay 26 px high whatever height is left, and never get a negative width.
    colourSwitch.setSize(6, 10);
    // At width 6 a third is 2 px, and taking the same 4 px gap from it would give -2, so the width
    // has to be held at zero.
    for (auto* button : colourSwitch.buttons)
    {
        EXPECT_EQ(button->getHeight(), 26);
        EXPECT_GE(button->getWidth(), 0);
    }
}

TEST_F(Controls, SingleButtonSwitchTogglesTheParameter)
{
    krvui::Switch toggle(processor.apvts, "lm_color", {"ON"}, "Drive");
    krvtest::GestureCounter host;
    processor.addListener(&host);
    toggle.buttons[0]->triggerClick();
    krvtest::runMessageLoop();
    // A one-button switch moves between the ends of the normalised range. On this three-choice
    // parameter, on is therefore the last choice and not the second one.
    EXPECT_FLOAT_EQ(param("lm_color").getValue(), 1.0f);
    EXPECT_TRUE(toggle.buttons[0]->getToggleState());
    toggle.buttons[0]->triggerClick();
    krvtest::runMessageLoop();
    EXPECT_FLOAT_EQ(param("lm_color").getValue(), 0.0f);
    EXPECT_FALSE(toggle.buttons[0]->getToggleState());
    EXPECT_EQ(host.begins, 2);
    processor.removeListener(&host);
}

TEST_F(Controls, SwitchForAnUnknownParameterLightsNothingAndIgnoresClicks)
{
    // A switch without a parameter still builds its buttons, so they can be clicked, but no choice
    // may be shown as selected and no other parameter may move.
    krvui::Switch orphan(processor.apvts, "lm_missing", {"A", "B"}, "None");
    for (auto* button : orphan.buttons)
        EXPECT_FALSE(button->getToggleState());
    orphan.buttons[1]->triggerClick();
    krvtest::runMessageLoop();
    EXPECT_FLOAT_EQ(raw("lm_color"), 0.0f);
}

TEST_F(Controls, SwitchDestroyedWithAnUpdatePendingIsSilent)
{
    {
        // Built in its own scope on the plain Controls fixture, since the switch in SwitchTest
        // lives until the test is over. The value changes just before the closing brace, so the
        // switch dies before the message loop has had a chance to run.
        krvui::Switch pending(processor.apvts, "lm_color", {"CLEAN", "WARM", "TAPE"}, "Colour");
        set("lm_color", 2.0f);
    }
    // Runs whatever was still queued when the switch was destroyed. The test has no value to
    // compare; it passes if neither this run nor the later change touches the dead object.
    krvtest::runMessageLoop();
    set("lm_color", 1.0f); // no listener left to reach
    krvtest::runMessageLoop();
    SUCCEED();
}

// ---------------------------------------------------------------------------------------------
TEST(PresetDisplay, ClickZones)
{
    krvui::PresetDisplay display;
    display.setSize(300, 30);
    juce::String log;
    // Records each callback as one character, so a single string comparison checks which callback
    // ran, how often and in what order.
    display.onStep = [&](int delta) { log << (delta < 0 ? "<" : ">"); };
    display.onMenu = [&] { log << "m"; };

    struct Case
    {
        float x;
        juce::ModifierKeys mods;
        const char* expected;
    };
    const auto left = juce::ModifierKeys::leftButtonModifier, right = juce::ModifierKeys::rightButtonModifier;
    // At width 300 the arrows cover x < 28 and x > 272, and both limits themselves belong to the
    // menu zone. The last case shows that the right button steps just like the left.
    const Case cases[] = {{0.0f, left, "<"},   {27.0f, left, "<"},  {28.0f, left, "m"},  {150.0f, left, "m"},
                          {272.0f, left, "m"}, {273.0f, left, ">"}, {299.0f, left, ">"}, {10.0f, right, "<"}};
    for (const auto& c : cases)
    {
        log.clear();
        display.mouseDown(krvtest::mouseAt(display, {c.x, 15.0f}, c.mods));
        EXPECT_EQ(log, c.expected) << "x = " << c.x;
    }

    // A double click is two presses: it steps twice.
    log.clear();
    display.mouseDown(krvtest::mouseAt(display, {290.0f, 15.0f}, left, 1));
    display.mouseDown(krvtest::mouseAt(display, {290.0f, 15.0f}, left, 2));
    EXPECT_EQ(log, ">>");

    // With no callbacks assigned, a press in each zone must do nothing. Calling an empty
    // std::function would throw, so the display has to test for one first.
    krvui::PresetDisplay unwired;
    unwired.setSize(300, 30);
    for (float x : {5.0f, 150.0f, 295.0f})
        unwired.mouseDown(krvtest::mouseAt(unwired, {x, 15.0f}));
    EXPECT_EQ(unwired.presetName, "Init");
}

TEST(PresetDisplay, ArrowsStayVisibleWithALongName)
{
    krvui::PresetDisplay display;
    display.setSize(300, 30);
    display.presetName = "A preset name far too long for the two hundred and forty four pixels";
    // A snapshot paints the component without a window, and at scale 1.0 its pixel coordinates
    // match the component's own.
    auto image = display.createComponentSnapshot(display.getLocalBounds(), true, 1.0f);
    // Inside each arrow the amber at 0.7 dominates; just outside it the dark well.
    EXPECT_GT(image.getPixelAt(15, 15).getRed(), 150);
    EXPECT_GT(image.getPixelAt(284, 15).getRed(), 150);
    EXPECT_LT(image.getPixelAt(6, 15).getRed(), 60);
    EXPECT_LT(image.getPixelAt(294, 15).getRed(), 60);
}

// ---------------------------------------------------------------------------------------------
krvui::VuMeter makeLimitingMeter()
{
    // Must stay a single return of a temporary: juce::Component can be neither copied nor moved,
    // so this compiles only because C++17 builds the result directly in the caller. The scale runs
    // from -12 to 0, and the final true puts the red zone at the low end.
    return krvui::VuMeter("LIMITING", -12.0f, 0.0f, {-12.0f, -9.0f, -6.0f, -4.0f, -2.0f, -1.0f, 0.0f}, true);
}

TEST(VuMeter, StepResponseOvershootsAndSettles)
{
    auto meter = makeLimitingMeter();
    EXPECT_EQ(meter.needleDb, 0.0f);
    EXPECT_EQ(meter.needleVelocity, 0.0f);
    EXPECT_FALSE(takesClicks(meter));

    // The needle starts at 0 and heads for -6. It passes the target on tick 3, peaks at -7.50 on
    // tick 4, a quarter of the step too far, then swings back to -5.64 by tick 9.
    const float expected[] = {-2.25f, -4.89f, -6.76f, -7.50f, -7.35f, -6.76f, -6.15f, -5.76f, -5.64f};
    for (size_t i = 0; i < std::size(expected); ++i)
    {
        meter.advance(-6.0f);
        EXPECT_NEAR(meter.needleDb, expected[i], 0.01) << "tick " << i + 1;
    }
    // Carries on from the nine ticks above, since the meter keeps its position and velocity
    // between calls. Ticks 10 and 11 are advanced but not checked, as the needle may still be
    // outside the 0.1 band.
    for (int tick = 10; tick <= 60; ++tick)
    {
        meter.advance(-6.0f);
        if (tick >= 12)
            EXPECT_NEAR(meter.needleDb, -6.0f, 0.1) << "tick " << tick;
    }

    // Back to 0 half a second (15 ticks) after the step: the needle overshoots past the end of
    // the scale, then comes to rest at 0.
    auto back = makeLimitingMeter();
    for (int tick = 0; tick < 15; ++tick)
        back.advance(-6.0f);
    float highest = back.needleDb;
    for (int tick = 0; tick < 60; ++tick)
    {
        back.advance(0.0f);
        highest = std::max(highest, back.needleDb);
    }
    // The overshoot is again about a quarter of the 6 dB step. It stays under the needle's upper
    // stop at +2, so this measures the free swing and not the stop.
    EXPECT_NEAR(highest, 1.52f, 0.01);
    EXPECT_NEAR(back.needleDb, 0.0f, 0.01);
}

TEST(VuMeter, TargetsBeyondTheScaleAreLimited)
{
    struct Case
    {
        float target, settlesAt, lowest, highest;
    };
    // Targets are held to [min - 2, max + 1]; the needle itself to [min - 3, max + 2].
    const Case cases[] = {
        {-20.0f, -14.0f, -15.0f, 0.0f}, {-1000.0f, -14.0f, -15.0f, 0.0f}, {5.0f, 1.0f, 0.0f, 2.0f}};
    // For this scale the limits are -14 and +1 for targets, -15 and +2 for the needle. Both -20
    // and -1000 therefore settle at -14, and 5 settles at 1.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.target);
        auto meter = makeLimitingMeter();
        float lowest = 0.0f, highest = 0.0f;
        for (int tick = 0; tick < 120; ++tick)
        {
            meter.advance(c.target);
            lowest = std::min(lowest, meter.needleDb);
            highest = std::max(highest, meter.needleDb);
        }
        EXPECT_NEAR(meter.needleDb, c.settlesAt, 0.01);
        EXPECT_GE(lowest, c.lowest);
        EXPECT_LE(highest, c.highest);
    }
    auto meter = makeLimitingMeter();
    // Four ticks is where the step response peaks. A quarter of overshoot on a step to -14 would
    // reach -17.5, so the needle must be resting against its stop at -15.
    for (int tick = 0; tick < 4; ++tick)
        meter.advance(-1000.0f);
    EXPECT_FLOAT_EQ(meter.needleDb, -15.0f); // the hard stop below the scale is reached
}

TEST(VuMeter, NeedleIsDrawnPinnedAtTheScaleEnds)
{
    // 276 x 170: face 260 x 154 at (8, 8), R = 141.68, pivot (138, 183.68).
    const float R = 141.68f, cx = 138.0f, py = 183.68f, r = 0.8f * R;
    // Maps a needle angle to a pixel at 80 percent of the arc radius. The pivot lies below the 170
    // px high component, so just the upper part of the needle is visible.
    const auto at = [&](float angle)
    { return juce::Point<int>((int)(cx + r * std::sin(angle)), (int)(py - r * std::cos(angle))); };
    struct Case
    {
        float needleDb, drawnAngle, unpinnedAngle;
    };
    // The 12 dB scale spans -0.82 to +0.82 radians, about 0.1367 per dB. Unpinned, -15 would fall
    // 3 dB short of the scale at -0.82 - 0.41 = -1.23, and +2 would land at 0.82 + 0.2733 =
    // 1.0933. The -9 case is inside the scale, so its two angles agree.
    const Case cases[] = {{-15.0f, -0.82f, -1.23f}, {2.0f, 0.82f, 1.0933f}, {-9.0f, -0.41f, -0.41f}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.needleDb);
        auto meter = makeLimitingMeter();
        meter.setSize(276, 170);
        // Sets the position directly instead of calling advance, so the result depends on the
        // drawing code alone. The needle may rest beyond the scale, so painting has to pin it
        // separately.
        meter.needleDb = c.needleDb;
        const auto image = meter.createComponentSnapshot(meter.getLocalBounds(), true, 1.0f);
        // The mirrored spot must be blank, which catches a needle drawn with the wrong sign or
        // dark ink that would satisfy the first check at any angle.
        const auto needle = at(c.drawnAngle), mirror = at(-c.drawnAngle);
        EXPECT_LT(darkestAround(image, needle.x, needle.y), 90) << "no needle at " << needle.toString();
        EXPECT_GT(darkestAround(image, mirror.x, mirror.y), 150) << "ink at " << mirror.toString();
        if (c.unpinnedAngle != c.drawnAngle)
        {
            const auto beyond = at(c.unpinnedAngle);
            // Skips a probe that would land on or near the face's border, 8 px in from the
            // component's edge, where dark pixels would not mean a needle.
            if (beyond.x > 12 && beyond.x < 264 && beyond.y > 12 && beyond.y < 160)
                EXPECT_GT(darkestAround(image, beyond.x, beyond.y), 150) << "needle not pinned";
        }
    }
}

TEST(VuMeter, RedZoneFollowsItsSide)
{
    // Scale -20..+3 with a high red zone: from -0.22 to +3. The zone arc lies at radius R + 3.
    for (const bool low : {true, false})
    {
        SCOPED_TRACE(low);
        // The empty list leaves out the scale marks, so the probes along the arc are not disturbed
        // by them.
        krvui::VuMeter meter("VU", -20.0f, 3.0f, {}, low);
        meter.setSize(276, 170);
        meter.needleDb = -100.0f; // out of the way, pinned left
        const auto image = meter.createComponentSnapshot(meter.getLocalBounds(), true, 1.0f);
        const float R = 141.68f + 3.0f, cx = 138.0f, py = 183.68f;
        const float inLowZone = meter.angleOf(-18.0f), inHighZone = meter.angleOf(2.0f),
                    middle = meter.angleOf(-9.0f);
        // Red minus green is near zero for any grey, light or dark, so this responds to the zone's
        // colour and not to how bright the face or the ink is.
        const auto redness = [&](float angle)
        {
            const auto p = image.getPixelAt((int)(cx + R * std::sin(angle)), (int)(py - R * std::cos(angle)));
            return (int)p.getRed() - (int)p.getGreen();
        };
        // Checks both ends each time, so a zone painted on the wrong side or on both sides fails,
        // and the probe at -9 catches one that covers the whole arc.
        EXPECT_GT(redness(low ? inLowZone : inHighZone), 60);
        EXPECT_LT(redness(low ? inHighZone : inLowZone), 45);
        EXPECT_LT(redness(middle), 45);
    }
}
} // namespace
