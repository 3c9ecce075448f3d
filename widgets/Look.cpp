/*
 * Paints the shared look of the controls: the plate behind them, sunk wells, focus marks, buttons,
 * labels and rotary knobs. The free functions draw into the rectangle their caller gives, while
 * the overrides of Look are called by JUCE with the component to draw. Toggle state, focus,
 * editing and slider position are read afresh on each paint, so these drawing functions keep
 * nothing between repaints. The value box of a slider takes two steps: createSliderTextBox sets
 * the label up, and drawLabel later recognises it by its parent.
 */
#include "widgets/Look.h"

#include <cmath>

namespace krvui
{
namespace
{
// Shared by drawWell and drawLabel, so a label being edited has the same ground as a well.
const juce::Colour wellFill{0xff15181a};

// Rotary convention of the framework: clockwise from twelve o'clock.
juce::Point<float> polar(float cx, float cy, float radius, float angle)
{
    // Sine goes with x and minus cosine with y because zero points up and y grows downwards: angle
    // 0 gives (cx, cy - radius), a quarter turn gives (cx + radius, cy).
    return {cx + radius * std::sin(angle), cy - radius * std::cos(angle)};
}

// A stroke is centred on its path, so a one-pixel line on whole coordinates would smear over two
// rows. For a width of 80 from 0, the edges move to 0.5 and 79.5 and the stroke fills exactly the
// first and last pixel. Sizes under one pixel stop at zero instead of turning negative.
juce::Rectangle<float> insetHalfPixel(juce::Rectangle<float> r)
{
    return {r.getX() + 0.5f, r.getY() + 0.5f, std::max(r.getWidth() - 1.0f, 0.0f),
            std::max(r.getHeight() - 1.0f, 0.0f)};
}
} // namespace

juce::Font monoFont(float height, int styleFlags)
{
    // JUCE 7 has no FontOptions; this constructor resolves the same typeface, height and style.
    return juce::Font(juce::Font::getDefaultMonospacedFontName(), height, styleFlags);
}

void drawFaceplate(juce::Graphics& g, juce::Rectangle<float> area)
{
    const float x = area.getX(), y = area.getY(), w = area.getWidth(), h = area.getHeight();

    g.setGradientFill(juce::ColourGradient(Palette::panelTop, x, y, Palette::panelBottom, x, y + h, false));
    g.fillRect(area);

    // A fresh generator with a fixed seed: every repaint draws the same texture, so partial
    // repaints behind the meters never show seams.
    juce::Random random(7);
    for (float ly = y; ly < y + h; ly += 2.0f)
    {
        // One number is drawn per line, counted from the top of the area. The texture therefore
        // holds still only while callers pass the whole plate, not just the part to be repainted.
        const float f = random.nextFloat();
        g.setColour(juce::Colours::white.withAlpha(0.012f + 0.02f * f));
        // The line goes on a whole pixel row even when the area starts at a fraction; the step of
        // two leaves every other row bare.
        g.drawHorizontalLine((int)ly, x, x + w);
    }

    const juce::Point<float> screws[] = {{x + 14.0f, y + 14.0f},
                                         {x + w - 14.0f, y + 14.0f},
                                         {x + 14.0f, y + h - 14.0f},
                                         {x + w - 14.0f, y + h - 14.0f}};
    for (const auto s : screws)
    {
        g.setGradientFill(juce::ColourGradient(juce::Colour(0xff9a9a96), s.x - 6.0f, s.y - 6.0f,
                                               juce::Colour(0xff4a4a48), s.x + 6.0f, s.y + 6.0f, false));
        g.fillEllipse(s.x - 6.0f, s.y - 6.0f, 12.0f, 12.0f);
        g.setColour(juce::Colour(0xff2a2a28));
        // The slot is slightly tilted and about 4.1 pixels long on either side of the centre, so
        // it ends inside the 6-pixel radius of the head.
        g.drawLine(s.x - 3.9f, s.y - 1.2f, s.x + 3.9f, s.y + 1.2f, 1.6f);
    }
}

void drawWell(juce::Graphics& g, juce::Rectangle<float> r, float c)
{
    g.setColour(wellFill);
    g.fillRoundedRectangle(r, c);

    g.setColour(juce::Colours::black.withAlpha(0.5f));
    g.drawRoundedRectangle(insetHalfPixel(r), c, 1.5f);

    // The highlight sits half a pixel below the well so that the well reads as sunk into the plate.
    g.setColour(juce::Colours::white.withAlpha(0.06f));
    // This fills the pixel row just outside the rectangle, so the caller must leave that row free
    // and unclipped. The ends stop short by the corner radius, where the edge curves away.
    g.drawLine(r.getX() + c, r.getBottom() + 0.5f, r.getRight() - c, r.getBottom() + 0.5f, 1.0f);
}

void drawFocusMark(juce::Graphics& g, juce::Rectangle<float> area, float c)
{
    // A whole pixel of amber (callers give edges on half pixels) over a faint glow inside it.
    g.setColour(Palette::amber.withAlpha(0.2f));
    // The glow spans 0.5 to 2.5 pixels inside the edge and so meets the amber line without
    // overlapping it. Its corner radius shrinks by the same 1.5 to stay concentric, and stops at
    // zero for sharper corners.
    g.drawRoundedRectangle(area.reduced(1.5f), std::max(c - 1.5f, 0.0f), 2.0f);
    g.setColour(Palette::amber);
    g.drawRoundedRectangle(area, c, 1.0f);
}

Look::Look()
{
    setColour(juce::Slider::textBoxTextColourId, Palette::text);
    setColour(juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack);
    setColour(juce::Slider::textBoxBackgroundColourId, juce::Colours::transparentBlack);
    setColour(juce::PopupMenu::backgroundColourId, Palette::panelBottom);
    setColour(juce::PopupMenu::textColourId, Palette::text);
    setColour(juce::PopupMenu::highlightedBackgroundColourId, Palette::amber);
    setColour(juce::PopupMenu::highlightedTextColourId, Palette::panelBottom);
    setColour(juce::TooltipWindow::backgroundColourId, Palette::panelBottom);
    setColour(juce::TooltipWindow::textColourId, Palette::text);
}

// The background colour JUCE passes in is ignored: only the toggle state picks the colours, so
// setting a button's own colour does not change it.
void Look::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    // The focus mark below relies on this inset too: reduced by whole pixels, its edges stay on
    // half pixels, as drawFocusMark expects.
    const auto r = insetHalfPixel(button.getLocalBounds().toFloat());
    const bool on = button.getToggleState();

    const juce::Colour top(on ? 0xff4a4030 : 0xff3a3e41);
    const juce::Colour bottom(on ? 0xff2a241a : 0xff222527);
    g.setGradientFill(juce::ColourGradient(top, 0.0f, r.getY(), bottom, 0.0f, r.getBottom(), false));
    g.fillRoundedRectangle(r, 4.0f);

    g.setColour(on ? Palette::amber.withAlpha(0.8f) : juce::Colours::black.withAlpha(0.6f));
    g.drawRoundedRectangle(r, 4.0f, 1.0f);

    if (shouldDrawButtonAsDown || shouldDrawButtonAsHighlighted)
    {
        // Pressed wins over hovered when both are set.
        g.setColour(juce::Colours::white.withAlpha(shouldDrawButtonAsDown ? 0.08f : 0.04f));
        g.fillRoundedRectangle(r, 4.0f);
    }

    // Inside the rim, so that a lit button keeps its own amber edge beside the mark.
    if (button.hasKeyboardFocus(false))
        drawFocusMark(g, r.reduced(2.0f), 3.0f);
}

void Look::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    g.setColour(button.getToggleState() ? Palette::amber : Palette::text);
    g.setFont(monoFont(11.0f, juce::Font::bold));
    g.drawText(button.getButtonText(), button.getLocalBounds(), juce::Justification::centred, true);
}

juce::Font Look::getPopupMenuFont()
{
    return juce::Font(14.0f, juce::Font::plain);
}

void Look::drawLabel(juce::Graphics& g, juce::Label& label)
{
    if (label.isBeingEdited())
    {
        // The text editor on top is transparent; this is the only background it gets.
        g.setColour(wellFill);
        g.fillRoundedRectangle(label.getLocalBounds().toFloat(), 3.0f);
        // The label's text is skipped while editing, or it would show through behind what is being
        // typed.
        return;
    }

    g.setColour(label.findColour(juce::Label::textColourId));
    // Only a direct child of a slider counts as a value box; other labels, such as a knob's
    // caption, keep their own font.
    const bool isValueBox = dynamic_cast<juce::Slider*>(label.getParentComponent()) != nullptr;
    g.setFont(isValueBox ? monoFont(12.5f, juce::Font::plain) : label.getFont());
    // Text too wide for its single line is squeezed to as little as 70% of its width before it is
    // cut short.
    g.drawFittedText(label.getText(), label.getLocalBounds(), label.getJustificationType(), 1, 0.7f);
}

void Look::drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                            float rotaryStartAngle, float rotaryEndAngle, juce::Slider& slider)
{
    // The other circles derive from this radius. In an 80 by 80 area R is 36, the body B 30, the
    // cap C 21.6 and the focus ring F 33.5.
    const float R = (float)std::min(width, height) * 0.5f - 4.0f;
    const float cx = (float)x + (float)width * 0.5f;
    const float cy = (float)y + (float)height * 0.5f;
    const float sweep = rotaryEndAngle - rotaryStartAngle;

    g.setColour(Palette::textDim);
    for (int i = 0; i <= 10; ++i)
    {
        const float a = rotaryStartAngle + (float)i * sweep / 10.0f;
        // Steps 0, 5 and 10 are the long ticks: start, middle and end of the travel.
        const bool major = i % 5 == 0;
        g.drawLine(
            juce::Line<float>(polar(cx, cy, R + 1.0f, a), polar(cx, cy, major ? R + 5.0f : R + 3.0f, a)),
            major ? 1.4f : 1.0f);
    }

    const float B = R - 6.0f;
    g.setColour(juce::Colours::black.withAlpha(0.45f));
    // The shadow is the body's circle moved right and down. It must be painted before the body,
    // which covers all but a crescent of it.
    g.fillEllipse(cx + 2.0f - B, cy + 4.0f - B, 2.0f * B, 2.0f * B);

    g.setGradientFill(juce::ColourGradient(juce::Colour(0xff3c3f42), cx, cy - B, juce::Colour(0xff111314), cx,
                                           cy + B, false));
    g.fillEllipse(cx - B, cy - B, 2.0f * B, 2.0f * B);

    // The knurling belongs to the body, not the pointer: it stays put while the value turns.
    g.setColour(juce::Colours::white.withAlpha(0.07f));
    for (int j = 0; j < 36; ++j)
    {
        const float a = juce::MathConstants<float>::twoPi * (float)j / 36.0f;
        g.drawLine(juce::Line<float>(polar(cx, cy, B - 3.0f, a), polar(cx, cy, B, a)), 1.0f);
    }

    const float C = 0.72f * B;
    g.setGradientFill(juce::ColourGradient(juce::Colour(0xff5a5e61), cx - C, cy - C, juce::Colour(0xff1c1e20),
                                           cx + C, cy + C, false));
    g.fillEllipse(cx - C, cy - C, 2.0f * C, 2.0f * C);
    g.setColour(juce::Colours::white.withAlpha(0.10f));
    g.drawEllipse(cx - C, cy - C, 2.0f * C, 2.0f * C, 1.0f);

    // Between the body and the scale ticks, where nothing else is drawn.
    if (slider.hasKeyboardFocus(false))
    {
        const float F = R - 2.5f;
        g.setColour(Palette::amber.withAlpha(0.18f));
        g.drawEllipse(cx - F + 1.5f, cy - F + 1.5f, 2.0f * F - 3.0f, 2.0f * F - 3.0f, 2.0f);
        g.setColour(Palette::amber);
        g.drawEllipse(cx - F, cy - F, 2.0f * F, 2.0f * F, 1.5f);
    }

    // With the angles Knob sets, 1.25 pi to 2.75 pi, a position of 0.5 gives 2 pi, straight up, in
    // line with the middle tick.
    const float v = rotaryStartAngle + sliderPos * sweep;
    g.setColour(slider.findColour(juce::Slider::rotarySliderFillColourId));
    // Painted last, since the pointer runs across both the cap and the body.
    g.drawLine(juce::Line<float>(polar(cx, cy, 0.25f * B, v), polar(cx, cy, B - 2.0f, v)), 3.0f);
}

juce::Label* Look::createSliderTextBox(juce::Slider& slider)
{
    // The base class builds the label; the settings below must follow this call to replace its
    // choices.
    auto* label = juce::LookAndFeel_V4::createSliderTextBox(slider);
    label->setFont(monoFont(11.5f, juce::Font::plain));
    label->setJustificationType(juce::Justification::centred);
    label->setColour(juce::Label::textColourId, Palette::text);
    label->setColour(juce::Label::outlineColourId, juce::Colours::transparentBlack);
    label->setColour(juce::Label::backgroundColourId, juce::Colours::transparentBlack);
    return label;
}
} // namespace krvui
