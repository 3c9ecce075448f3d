#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace krvui
{
// The vendor's shared colours. Every widget refers to them by name so that a product can be
// re-skinned in one place.
struct Palette
{
    static inline const juce::Colour text{0xffd9cfb8};
    static inline const juce::Colour textDim{0xff8f887a};
    static inline const juce::Colour vuInk{0xff1d1d1d};
    static inline const juce::Colour ivory{0xfff2eddf};
    static inline const juce::Colour vuFace{0xfff3e4bd};
    static inline const juce::Colour panelBottom{0xff1e2225};
    static inline const juce::Colour panelTop{0xff2d3236};
    static inline const juce::Colour vuRed{0xffc8452f};
    static inline const juce::Colour vuFaceShade{0xffd8c28f};
    static inline const juce::Colour amber{0xffffb547};
    static inline const juce::Colour peakGreen{0xff9fd08a};
};

// The default monospaced typeface at the given height and juce::Font style flags.
juce::Font monoFont(float height, int styleFlags);

// Window background: vertical gradient, a fine line texture that is identical on every paint,
// and four screws 14 px in from the corners.
void drawFaceplate(juce::Graphics& g, juce::Rectangle<float> area);

// A recessed rounded panel with a dark rim and a faint highlight just below its lower edge.
void drawWell(juce::Graphics& g, juce::Rectangle<float> area, float cornerSize);

// The keyboard focus mark: a one-pixel amber rim along `area` (edges on half pixels) with a faint
// glow inside, in the colour of a lit button, so it reads as part of the faceplate.
void drawFocusMark(juce::Graphics& g, juce::Rectangle<float> area, float cornerSize);

// Draws the framework widgets in the hardware style. Holds no state beyond its colour table.
class Look : public juce::LookAndFeel_V4
{
public:
    Look();

    void drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                              bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void drawButtonText(juce::Graphics& g, juce::TextButton& button, bool shouldDrawButtonAsHighlighted,
                        bool shouldDrawButtonAsDown) override;
    juce::Font getPopupMenuFont() override;
    void drawLabel(juce::Graphics& g, juce::Label& label) override;
    void drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                          float rotaryStartAngle, float rotaryEndAngle, juce::Slider& slider) override;
    juce::Label* createSliderTextBox(juce::Slider& slider) override;
};
} // namespace krvui
