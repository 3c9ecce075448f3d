// The gain-reduction history: its ring of 240 ticks and the curve it paints.
#include "editor/GrHistory.h"

#include "test_editor_support.h"

using krvtest::colourNear;

namespace
{
const juce::Colour well{0xff15181a};
const juce::Colour filled = krvtest::over(well, krvui::Palette::amber.withAlpha(0.25f));
const juce::Colour grid = krvtest::over(well, juce::Colours::white.withAlpha(0.06f));

juce::Image paint(lm::GrHistory& history)
{
    history.setSize(276, 122); // the editor's size: plot 264 x 110 from (6, 6)
    return history.createComponentSnapshot(history.getLocalBounds(), true, 1.0f);
}

TEST(GrHistory, PushFillsTheRingInOrderAndWraps)
{
    lm::GrHistory history;
    EXPECT_EQ(history.writeIndex, 0);
    for (float v : history.values)
        EXPECT_EQ(v, 0.0f);

    for (int i = 0; i < 250; ++i)
        history.push(-(float)i / 100.0f);
    EXPECT_EQ(history.writeIndex, 10);
    EXPECT_FLOAT_EQ(history.values[0], -2.40f);  // the 241st push overwrote the first slot
    EXPECT_FLOAT_EQ(history.values[9], -2.49f);  // newest
    EXPECT_FLOAT_EQ(history.values[10], -0.10f); // oldest, next to be written
    EXPECT_FLOAT_EQ(history.values[239], -2.39f);
}

TEST(GrHistory, NewHistoryIsOneLineAlongTheTopWithGridBelow)
{
    lm::GrHistory history;
    const auto image = paint(history);
    EXPECT_GT(image.getPixelAt(100, 6).getRed(), 150) << "no amber line along the top";
    EXPECT_TRUE(colourNear(image.getPixelAt(100, 20), well, 1)) << "fill where there is no reduction";
    EXPECT_TRUE(colourNear(image.getPixelAt(100, 100), well, 1));
    // Grid rows 33, 61 and 88 below the top: py + 27.5, 55 and 82.5, truncated.
    for (int row : {33, 61, 88})
    {
        EXPECT_TRUE(colourNear(image.getPixelAt(100, row), grid, 1)) << row;
        EXPECT_TRUE(colourNear(image.getPixelAt(100, row + 1), well, 1)) << row + 1;
    }
}

TEST(GrHistory, SteadyReductionHangsTheCurveAtItsDepth)
{
    struct Case
    {
        const char* what;
        float value;
        int curveRow; // -1: no visible curve inside the plot
        int filledRow, bareRow;
    };
    const Case cases[] = {
        {"-6 dB: half the plot", -6.0f, 61, 20, 75},
        {"below -12 dB: the bottom edge", -20.0f, -1, 110, -1},
        {"positive: the top edge", 3.0f, -1, -1, 20},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        lm::GrHistory history;
        for (int i = 0; i < 240; ++i)
            history.push(c.value);
        const auto image = paint(history);
        if (c.curveRow >= 0)
            EXPECT_GT(image.getPixelAt(100, c.curveRow).getRed(), 150);
        if (c.filledRow >= 0)
            EXPECT_TRUE(colourNear(image.getPixelAt(100, c.filledRow), filled, 2)) << "fill";
        if (c.bareRow >= 0)
            EXPECT_TRUE(colourNear(image.getPixelAt(100, c.bareRow), well, 1)) << "bare well";
    }
}

TEST(GrHistory, NewestPushesAreOnTheRight)
{
    lm::GrHistory history;
    for (int i = 0; i < 24; ++i)
        history.push(-12.0f);
    const auto image = paint(history);
    // Points 216..239 (x from 244.6 on) lie at the bottom; everything older on the top edge.
    for (int y : {50, 80})
    {
        EXPECT_TRUE(colourNear(image.getPixelAt(260, y), filled, 2)) << y;
        EXPECT_TRUE(colourNear(image.getPixelAt(200, y), well, 1)) << y;
        EXPECT_TRUE(colourNear(image.getPixelAt(236, y), well, 1)) << y;
    }
}
} // namespace
