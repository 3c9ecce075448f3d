// The whole window after a preset and some audio, rendered the way the README picture is made.
// With KRV_DOCS_DIR set, the pictures are also written there (docs/editor.png, docs/editor@2x.png).
#include "editor/Snapshot.h"

#include "widgets/Look.h"
#include "widgets/VuMeter.h"

#include "test_editor_support.h"

namespace
{
constexpr int ticks = 45;

struct EditorPicture : ::testing::Test
{
    lm::Processor processor;

    void SetUp() override
    {
        processor.applyPreset(8); // Demo loud: +10 dB into -0.5 dBTP, Warm
        juce::AudioBuffer<float> block(2, 512);
        juce::MidiBuffer midi;
        for (int b = 0; b < 400; ++b) // 4.3 s, so both loudness readouts hold values
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 512; ++i)
                {
                    const double t = (double)(b * 512 + i) / 48000.0;
                    block.setSample(
                        ch, i, 0.5f * (float)std::sin(2.0 * juce::MathConstants<double>::pi * 220.0 * t));
                }
            processor.processBlock(block, midi);
        }
    }

    static juce::File buildTreeFile(const char* name)
    {
        return juce::File::getSpecialLocation(juce::File::currentExecutableFile).getSiblingFile(name);
    }
};

TEST_F(EditorPicture, RenderedWindowShowsNeedleHistoryAndLitSwitch)
{
    const float gainReduction = processor.meters().gainReductionDb();
    ASSERT_LT(gainReduction, -3.0f) << "the preset should limit this signal hard";
    ASSERT_GT(gainReduction, -6.0f) << "the needle should stand right of the scale's centre";

    // The needle after the same ticks, computed apart from the picture.
    krvui::VuMeter reference("", -12.0f, 0.0f, {}, true);
    for (int t = 0; t < ticks; ++t)
        reference.advance(gainReduction);

    for (const float scale : {1.0f, 2.0f})
    {
        SCOPED_TRACE(scale);
        const auto file = buildTreeFile(scale == 1.0f ? "editor-1x.png" : "editor-2x.png");
        ASSERT_TRUE(lm::writePng(lm::renderEditor(processor, scale, ticks), file));
        const auto image = juce::ImageFileFormat::loadFrom(file);
        ASSERT_TRUE(image.isValid());
        ASSERT_EQ(image.getWidth(), (int)(880 * scale));
        ASSERT_EQ(image.getHeight(), (int)(450 * scale));

        const auto px = [&](float x, float y)
        { return image.getPixelAt((int)(x * scale), (int)(y * scale)); };
        const auto darkest = [&](float x, float y)
        {
            int d = 255;
            for (float dy = -1.0f; dy <= 1.0f; dy += 1.0f)
                for (float dx = -1.0f; dx <= 1.0f; dx += 1.0f)
                    d = std::min(d, (int)px(x + dx, y + dy).getRed());
            return d;
        };

        // Needle: meter at (36, 92), pivot 183.68 below its top, 0.8 R up the needle.
        const float angle = reference.angleOf(reference.needleDb);
        ASSERT_GT(angle, 0.05f);
        const float r = 0.8f * 141.68f, cx = 36.0f + 138.0f, py = 92.0f + 183.68f;
        EXPECT_LT(darkest(cx + r * std::sin(angle), py - r * std::cos(angle)), 90) << "needle missing";
        EXPECT_GT(darkest(cx - r * std::sin(angle), py - r * std::cos(angle)), 150)
            << "needle on the wrong side";

        // History: the newest points hang down by the gain reduction; above them the amber fill,
        // below them the bare well, and to the left (older, empty ticks) no fill at all.
        const float plotTop = 272.0f + 6.0f, plotHeight = 110.0f;
        const float curveY = plotTop + plotHeight * (-gainReduction / 12.0f);
        const float x = 36.0f + 6.0f + 264.0f - 12.0f;
        const auto fill = krvtest::over(juce::Colour(0xff15181a), krvui::Palette::amber.withAlpha(0.25f));
        EXPECT_TRUE(krvtest::colourNear(px(x, plotTop + 0.5f * (curveY - plotTop)), fill, 4)) << "fill";
        EXPECT_TRUE(krvtest::colourNear(px(x, curveY + 8.0f), juce::Colour(0xff15181a), 4))
            << "below the curve";
        EXPECT_TRUE(krvtest::colourNear(px(36.0f + 150.0f, plotTop + 12.0f), juce::Colour(0xff15181a), 4))
            << "older ticks";

        // WARM lit (the preset's colour), CLEAN and TAPE not: button bodies left of their captions.
        const auto lit = krvtest::lerp(juce::Colour(0xff4a4030), juce::Colour(0xff2a241a), 13.0f / 25.0f);
        const auto unlit = krvtest::lerp(juce::Colour(0xff3a3e41), juce::Colour(0xff222527), 13.0f / 25.0f);
        EXPECT_TRUE(krvtest::colourNear(px(441.0f, 379.0f), lit, 4)) << "WARM";
        EXPECT_TRUE(krvtest::colourNear(px(362.0f, 379.0f), unlit, 4)) << "CLEAN";
        EXPECT_TRUE(krvtest::colourNear(px(520.0f, 379.0f), unlit, 4)) << "TAPE";

        if (const auto docs = juce::SystemStats::getEnvironmentVariable("KRV_DOCS_DIR", {});
            docs.isNotEmpty())
            EXPECT_TRUE(
                lm::writePng(lm::renderEditor(processor, scale, ticks),
                             juce::File(docs).getChildFile(scale == 1.0f ? "editor.png" : "editor@2x.png")));
    }
}

// Luminance step energy: the sum of squared differences between neighbours. A sharp edge puts
// its whole step between two pixels; an enlarged one spreads it, which halves the sum.
double edgeEnergy(const juce::Image& image)
{
    const juce::Image::BitmapData data(image, juce::Image::BitmapData::readOnly);
    const auto lum = [&](int x, int y)
    { return (double)data.getPixelColour(x, y).getPerceivedBrightness() * 255.0; };
    double sum = 0.0;
    for (int y = 0; y + 1 < image.getHeight(); ++y)
        for (int x = 0; x + 1 < image.getWidth(); ++x)
        {
            const double here = lum(x, y), right = lum(x + 1, y) - here, below = lum(x, y + 1) - here;
            sum += right * right + below * below;
        }
    return sum;
}

double meanDifference(const juce::Image& a, const juce::Image& b)
{
    const juce::Image::BitmapData da(a, juce::Image::BitmapData::readOnly),
        db(b, juce::Image::BitmapData::readOnly);
    double sum = 0.0;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
        {
            const auto p = da.getPixelColour(x, y), q = db.getPixelColour(x, y);
            sum += std::abs(p.getRed() - q.getRed()) + std::abs(p.getGreen() - q.getGreen()) +
                   std::abs(p.getBlue() - q.getBlue());
        }
    return sum / (3.0 * a.getWidth() * a.getHeight());
}

TEST_F(EditorPicture, EachScaleHasItsExactSizeAndTheDoubleIsDrawnNotEnlarged)
{
    struct Case
    {
        float scale;
        int width, height;
    };
    for (const auto c : {Case{1.0f, 880, 450}, Case{1.5f, 1320, 675}, Case{2.0f, 1760, 900}})
    {
        SCOPED_TRACE(c.scale);
        const auto image = lm::renderEditor(processor, c.scale, ticks);
        EXPECT_EQ(image.getWidth(), c.width);
        EXPECT_EQ(image.getHeight(), c.height);
    }

    const auto single = lm::renderEditor(processor, 1.0f, ticks);
    const auto twice = lm::renderEditor(processor, 2.0f, ticks);
    const auto smooth = single.rescaled(1760, 900, juce::Graphics::highResamplingQuality);
    const auto blocky = single.rescaled(1760, 900, juce::Graphics::lowResamplingQuality);

    const double drawn = edgeEnergy(twice), enlarged = edgeEnergy(smooth);
    EXPECT_GT(drawn, 1.4 * enlarged) << "text and edges at 2x are no sharper than the 1x picture enlarged";
    // Drawn at the final size, every glyph and curve differs from a pixel-doubled copy.
    EXPECT_GT(meanDifference(twice, blocky), 0.25);
    EXPECT_GT(meanDifference(twice, smooth), 0.25);
}

TEST(WritePng, FailsWithoutLeavingAFileBehind)
{
    const auto dir = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("krv-png-test");
    dir.deleteRecursively();
    ASSERT_TRUE(dir.createDirectory());

    juce::Image image(juce::Image::ARGB, 4, 3, true);
    image.setPixelAt(1, 1, juce::Colours::orange);

    const auto missingFolder = dir.getChildFile("no-such-folder").getChildFile("x.png");
    EXPECT_FALSE(lm::writePng(image, missingFolder));
    EXPECT_FALSE(missingFolder.exists());

    const auto target = dir.getChildFile("x.png");
    EXPECT_FALSE(lm::writePng(juce::Image(), target));
    EXPECT_FALSE(target.exists());

    // An existing file is replaced whole.
    ASSERT_TRUE(target.replaceWithText("not a picture"));
    ASSERT_TRUE(lm::writePng(image, target));
    const auto back = juce::ImageFileFormat::loadFrom(target);
    ASSERT_TRUE(back.isValid());
    EXPECT_EQ(back.getPixelAt(1, 1), juce::Colours::orange);

    juce::Array<juce::File> leftovers;
    dir.findChildFiles(leftovers, juce::File::findFiles, false);
    EXPECT_EQ(leftovers.size(), 1);
    dir.deleteRecursively();
}
} // namespace
