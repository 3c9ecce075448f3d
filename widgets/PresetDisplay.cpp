/*
 * Turns presses on a strip with a name between two arrows into two callbacks. Mouse presses land
 * on the strip, which picks the action from the x position, while keys and accessibility presses
 * arrive through three child stops laid over the same zones. Both routes end in onStep or onMenu,
 * which are looked up at the moment of the press, so the owner may assign them after construction.
 */
#include "widgets/PresetDisplay.h"

#include "widgets/Access.h"
#include "widgets/Look.h"

namespace krvui
{
PresetDisplay::Stop::Stop(const juce::String& title, std::function<void()> a) : action(std::move(a))
{
    setTitle(title);
    setWantsKeyboardFocus(true);
    setMouseClickGrabsKeyboardFocus(false);
    // Clicks fall through to the strip, whose mouseDown does the hit test; a stop has no mouse
    // handling of its own.
    setInterceptsMouseClicks(false, false);
}

bool PresetDisplay::Stop::keyPressed(const juce::KeyPress& key)
{
    // A key held with any modifier is left unhandled, so shortcuts such as Ctrl+Space can go
    // elsewhere.
    if (key.getModifiers().isAnyModifierKeyDown() ||
        (key.getKeyCode() != juce::KeyPress::returnKey && key.getKeyCode() != juce::KeyPress::spaceKey))
        return false;
    if (action)
        action();
    return true;
}

void PresetDisplay::Stop::paint(juce::Graphics& g)
{
    if (hasKeyboardFocus(false))
        drawFocusMark(g, getLocalBounds().toFloat().reduced(1.5f), 4.0f);
}

void PresetDisplay::Stop::focusGained(FocusChangeType)
{
    repaint();
}

void PresetDisplay::Stop::focusLost(FocusChangeType)
{
    repaint();
}

std::unique_ptr<juce::AccessibilityHandler> PresetDisplay::Stop::createAccessibilityHandler()
{
    juce::AccessibilityActions actions;
    actions.addAction(juce::AccessibilityActionType::press,
                      [this]
                      {
                          if (action)
                              action();
                      });
    // Decided when the handler is made, so valueText must be set before then; a later assignment
    // does not reach an existing handler.
    if (!valueText)
        return std::make_unique<juce::AccessibilityHandler>(*this, juce::AccessibilityRole::button,
                                                            std::move(actions));

    auto value = std::make_unique<FunctionValue>();
    value->text = valueText;
    return makeValueHandler(*this, juce::AccessibilityRole::button, std::move(value), std::move(actions));
}

PresetDisplay::PresetDisplay()
    : previousStop("Previous preset",
                   [this]
                   {
                       if (onStep)
                           onStep(-1);
                   }),
      menuStop("Preset",
               [this]
               {
                   if (onMenu)
                       onMenu();
               }),
      nextStop("Next preset",
               [this]
               {
                   if (onStep)
                       onStep(+1);
               })
{
    menuStop.valueText = [this] { return presetName; };
    for (auto* stop : {&previousStop, &menuStop, &nextStop})
        addAndMakeVisible(stop);
}

PresetDisplay::~PresetDisplay() = default;

void PresetDisplay::resized()
{
    auto r = getLocalBounds();
    // The arrows take their width first: at width 40 the left stop gets 28, the right 12 and the
    // name 0.
    previousStop.setBounds(r.removeFromLeft(std::min(arrowZone, r.getWidth())));
    nextStop.setBounds(r.removeFromRight(std::min(arrowZone, r.getWidth())));
    menuStop.setBounds(r);
}

void PresetDisplay::mouseDown(const juce::MouseEvent& event)
{
    // Every press acts, whatever the button or click count: a double click steps twice.
    const int x = event.x;
    // Tested first, so the left zone wins where the two overlap in a strip under 56 px. At width
    // 200, x up to 27 steps back and 173 or more steps forward.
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
    // The insets of 28 and 56 repeat arrowZone as literals, so change them together.
    g.drawText(presetName, juce::Rectangle<float>(x + 28.0f, y, std::max(0.0f, w - 56.0f), h),
               juce::Justification::centred, true);

    g.setColour(Palette::amber.withAlpha(0.7f));
    juce::Path arrows;
    arrows.addTriangle(x + 18.0f, cy - 5.0f, x + 18.0f, cy + 5.0f, x + 10.0f, cy);
    arrows.addTriangle(x + w - 18.0f, cy - 5.0f, x + w - 18.0f, cy + 5.0f, x + w - 10.0f, cy);
    g.fillPath(arrows);
}
} // namespace krvui
