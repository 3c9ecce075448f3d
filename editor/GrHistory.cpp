/*
 * Keeps recent gain-reduction values in a ring and draws them as a filled curve. push stores a
 * value at writeIndex and steps it on; paint starts reading at that same index, so time runs from
 * left to right. Neither takes a lock on the ring, so both must run on one thread.
 */
#include "editor/GrHistory.h"

namespace lm
{
GrHistory::~GrHistory() = default;

void GrHistory::push(float gainReductionDb)
{
    values[(size_t)writeIndex] = gainReductionDb;
    writeIndex = (writeIndex + 1) % size;
}

void GrHistory::paint(juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    krvui::drawWell(g, bounds, 6.0f);

    const float px = bounds.getX() + 6.0f, py = bounds.getY() + 6.0f;
    const float pw = std::max(bounds.getWidth() - 12.0f, 0.0f),
                ph = std::max(bounds.getHeight() - 12.0f, 0.0f);
    // Reduction is stored as a negative number and clamped to 0..12 dB: -3 gives n = 0.25, a
    // quarter of the way down, while -20 stays on the bottom edge.
    const auto heightOf = [&](float v)
    {
        const float n = -v / 12.0f;
        return py + ph * (n < 0.0f ? 0.0f : std::min(1.0f, n));
    };

    g.setFont(krvui::monoFont(9.0f, juce::Font::bold));

    g.setColour(juce::Colours::white.withAlpha(0.06f));
    for (int d = 3; d <= 9; d += 3)
        g.drawHorizontalLine((int)(py + ph * (float)d / 12.0f), px, px + pw);

    // Closed back along the top edge, so the outline also draws the zero line.
    juce::Path curve;
    curve.startNewSubPath(px, py);
    // i = 0 reads the oldest slot and i = 239 the newest, which the division by size - 1 places
    // exactly at the right edge.
    for (int i = 0; i < size; ++i)
        curve.lineTo(px + (float)i * pw / (float)(size - 1),
                     heightOf(values[(size_t)((writeIndex + i) % size)]));
    curve.lineTo(px + pw, py);
    curve.closeSubPath();

    g.setColour(krvui::Palette::amber.withAlpha(0.25f));
    g.fillPath(curve);
    g.setColour(krvui::Palette::amber);
    g.strokePath(curve, juce::PathStrokeType(1.4f), juce::AffineTransform());

    // Drawn after the curve, so the dark boxes keep the numbers legible on top of it.
    for (int d = 3; d <= 9; d += 3)
    {
        const juce::Rectangle<float> box(px + 1.0f, py + ph * (float)d / 12.0f - 6.0f, 20.0f, 12.0f);
        g.setColour(juce::Colour(0xff15181a).withAlpha(0.85f));
        g.fillRoundedRectangle(box, 2.0f);
        g.setColour(krvui::Palette::text);
        g.drawText("-" + juce::String(d), box, juce::Justification::centred, true);
    }

    g.setColour(krvui::Palette::textDim);
    const float captionHeight = std::min(ph, 12.0f);
    g.drawText("GAIN REDUCTION  -  LAST 8 S",
               juce::Rectangle<float>(px, py + ph - captionHeight, pw, captionHeight),
               juce::Justification::centredRight, true);
}
} // namespace lm
