#include "widgets/PresetDisplay.h"

#include "widgets/Look.h"

namespace krvui
{
PresetDisplay::~PresetDisplay() = default;

void PresetDisplay::mouseDown(const juce::MouseEvent& event)
{
    // Every press acts, whatever the button or click count: a double click steps twice.
    const int x = event.x;
    if (x < arrowZone)
    {
        if (onStep)
            onStep(-1);
    }
    else if (x > getWidth() - arrowZone)
    {
        if (onStep)
            onStep(+1);
    }
    else if (onMenu)
    {
        onMenu();
    }
}

void PresetDisplay::paint(juce::Graphics& g)
{
    const auto r = getLocalBounds().toFloat();
    const float x = r.getX(), y = r.getY(), w = r.getWidth(), h = r.getHeight();
    const float cy = y + 0.5f * h;

    drawWell(g, r, 5.0f);

    g.setColour(Palette::amber.withAlpha(0.08f));
    g.fillRoundedRectangle(x + 3.0f, y + 3.0f, std::max(0.0f, w - 6.0f), std::max(0.0f, h - 6.0f), 4.0f);

    g.setColour(Palette::amber);
    g.setFont(monoFont(13.0f, juce::Font::bold));
    g.drawText(presetName, juce::Rectangle<float>(x + 28.0f, y, std::max(0.0f, w - 56.0f), h),
               juce::Justification::centred, true);

    g.setColour(Palette::amber.withAlpha(0.7f));
    juce::Path arrows;
    arrows.addTriangle(x + 18.0f, cy - 5.0f, x + 18.0f, cy + 5.0f, x + 10.0f, cy);
    arrows.addTriangle(x + w - 18.0f, cy - 5.0f, x + w - 18.0f, cy + 5.0f, x + w - 10.0f, cy);
    g.fillPath(arrows);
}
} // namespace krvui
