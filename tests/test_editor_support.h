// Shared by the editor and widget tests: the GUI environment, the message loop, synthetic
// mouse events and pixel comparison.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace juce
{
// The framework's own message pump (declared the same way by its Linux plug-in client); it lets a
// test run posted messages without a modal loop.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace krvtest
{
// Counts what the host hears of edits: gesture begins and ends, and value changes.
struct GestureCounter : juce::AudioProcessorListener
{
    int begins = 0, ends = 0, changes = 0;
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override { ++changes; }
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int) override { ++begins; }
    void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int) override { ++ends; }
};

struct GuiEnvironment : ::testing::Environment
{
    void SetUp() override { gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { gui.reset(); }
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
};

inline const auto* const guiEnvironment = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

// Delivers everything that has been posted to the message queue so far.
inline void runMessageLoop()
{
    for (int i = 0; i < 1000 && juce::dispatchNextMessageOnSystemQueue(true); ++i)
    {
    }
}

inline juce::MouseEvent mouseAt(juce::Component& target, juce::Point<float> position,
                                juce::ModifierKeys mods = juce::ModifierKeys::leftButtonModifier,
                                int clicks = 1, juce::Point<float> downPosition = {-1.0f, -1.0f},
                                bool dragged = false)
{
    const auto now = juce::Time::getCurrentTime();
    if (downPosition.x < 0.0f)
        downPosition = position;
    return juce::MouseEvent(
        juce::Desktop::getInstance().getMainMouseSource(), position, mods,
        juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
        juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
        juce::MouseInputSource::defaultTiltY, &target, &target, now, downPosition, now, clicks, dragged);
}

// One pixel of an expected picture: where, what colour, and how far each channel may be off.
struct PixelCase
{
    const char* what;
    int x, y;
    juce::Colour expected;
    int tolerance;
};

inline ::testing::AssertionResult colourNear(juce::Colour actual, juce::Colour expected, int tolerance)
{
    const int dr = std::abs((int)actual.getRed() - (int)expected.getRed());
    const int dg = std::abs((int)actual.getGreen() - (int)expected.getGreen());
    const int db = std::abs((int)actual.getBlue() - (int)expected.getBlue());
    if (dr <= tolerance && dg <= tolerance && db <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << actual.toDisplayString(false) << ", expected "
                                         << expected.toDisplayString(false) << " within " << tolerance;
}

inline void expectPixels(const juce::Image& image, std::initializer_list<PixelCase> cases, int scale = 1)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // At scale 2 a logical pixel covers a 2 x 2 block; its lower right member lies wholly inside.
        const int px = c.x * scale + (scale - 1), py = c.y * scale + (scale - 1);
        EXPECT_TRUE(colourNear(image.getPixelAt(px, py), c.expected, c.tolerance))
            << " at " << c.x << "," << c.y;
    }
}

// src blended over dst with alpha a, in 8-bit arithmetic as the renderer does it.
inline juce::Colour over(juce::Colour dst, juce::Colour src)
{
    return dst.overlaidWith(src);
}

inline juce::Colour lerp(juce::Colour a, juce::Colour b, float t)
{
    return a.interpolatedWith(b, t);
}
} // namespace krvtest
