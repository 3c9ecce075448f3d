/*
 * Draws a caption strip over a well that holds a number and its unit, and offers the same texts to
 * assistive technology. loudnessText and peakText turn a measurement into a string, with "--" as
 * the mark for none. spokenValue compares against that very mark, so it must stay the same in all
 * of these places.
 */
#include "editor/Readout.h"

#include "widgets/Access.h"

#include <cmath>

namespace lm
{
Readout::~Readout() = default;

void Readout::paint(juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    const float x = bounds.getX(), y = bounds.getY(), w = bounds.getWidth(), h = bounds.getHeight();

    // In a component less than 15 px high the caption takes the whole height and the well gets
    // none.
    const float ch = std::min(h, 15.0f);
    g.setColour(krvui::Palette::textDim);
    g.setFont(krvui::monoFont(10.0f, juce::Font::bold));
    g.drawText(caption, juce::Rectangle<float>(x, y, w, ch), juce::Justification::centredLeft, true);

    const float bx = x, by = y + ch, bw = w, bh = h - ch;
    krvui::drawWell(g, {bx, by, bw, bh}, 5.0f);

    g.setColour(valueColour.withAlpha(0.07f));
    g.fillRoundedRectangle(bx + 3.0f, by + 3.0f, std::max(bw - 6.0f, 0.0f), std::max(bh - 6.0f, 0.0f), 4.0f);

    const float ix = bx + 10.0f, iy = by, iw = std::max(bw - 20.0f, 0.0f), ih = std::max(bh, 0.0f);

    // The number ends 46 px before the right edge so the unit always keeps its own column.
    g.setColour(valueColour);
    g.setFont(krvui::monoFont(22.0f, juce::Font::bold));
    g.drawText(value, juce::Rectangle<float>(ix, iy, std::max(iw - 46.0f, 0.0f), ih),
               juce::Justification::centredRight, true);

    // With w = 120 the inner width is 100: the number's box ends at x + 64 and the unit's starts
    // at x + 68, a 4 px gap.
    const float unitWidth = std::min(iw, 42.0f);
    g.setColour(valueColour.withAlpha(0.7f));
    g.setFont(krvui::monoFont(10.5f, juce::Font::bold));
    g.drawText(unit, juce::Rectangle<float>(ix + iw - unitWidth, iy, unitWidth, ih),
               juce::Justification::centredLeft, true);
}

juce::String Readout::spokenValue() const
{
    return value == "--" ? juce::String("no measurement") : value + " " + unit;
}

std::unique_ptr<juce::AccessibilityHandler> Readout::createAccessibilityHandler()
{
    auto text = std::make_unique<krvui::FunctionValue>();
    // The text is built when it is asked for, so it follows later writes to value and unit. It
    // captures this, so it must not outlive the component.
    text->text = [this] { return spokenValue(); };
    return krvui::makeValueHandler(*this, juce::AccessibilityRole::staticText, std::move(text));
}

juce::String loudnessText(float lufs)
{
    // The finite test is there for plus infinity, which would pass the comparison; -70.0 itself
    // gives "--".
    return std::isfinite(lufs) && lufs > -70.0f ? juce::String(lufs, 1) : juce::String("--");
}

juce::String peakText(float peakDb)
{
    // NaN fails the comparison, so it gives "--" too.
    return peakDb > -100.0f ? juce::String(peakDb, 1) : juce::String("--");
}
} // namespace lm
