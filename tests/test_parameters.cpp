// Parameter layout as a host sees it: ranges, grid, skew, defaults, texts and choice mapping.
#include "processor/Processor.h"

#include <gtest/gtest.h>

namespace
{
// Gives each test its own newly built processor, so a value set in one test cannot leak into the
// next. The tests write through the normalised 0 to 1 interface that a host uses, then compare the
// plain values in apvts, the texts, or the struct from read(). The expected ids, ranges and texts
// are written out by hand, so a change in the layout shows up as a failure here.
struct Parameters : ::testing::Test
{
    lm::Processor processor;

    // getParameter returns null for an unknown id and the result is dereferenced unchecked, so
    // pass only ids that exist in the layout.
    juce::RangedAudioParameter& param(const char* id) { return *processor.apvts.getParameter(id); }
};

TEST_F(Parameters, HostSeesFourParametersInIdOrder)
{
    const auto& params = processor.getParameters();
    ASSERT_EQ(params.size(), 4);
    const juce::StringArray names{"Input", "Ceiling", "Release", "Colour"};
    for (int i = 0; i < 4; ++i)
    {
        auto* p = dynamic_cast<juce::RangedAudioParameter*>(params[i]);
        // Asserted, not expected: the checks below dereference p.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->getParameterID(), lm::getParameterIds()[i]);
        EXPECT_EQ(p->getName(100), names[i]);
        // The unit is part of the value text ("+12.0 dB"), so the label stays empty and a host
        // that prints both does not show the unit twice.
        EXPECT_EQ(p->getLabel(), "");
        EXPECT_TRUE(p->isAutomatable());
        EXPECT_FALSE(p->isMetaParameter());
        EXPECT_EQ(p->getVersionHint(), 1);
    }
    // Written out here: saved states, LV2 symbols and VST3 ids all depend on these strings.
    const juce::StringArray hostIds{"lm_input", "lm_ceiling", "lm_release", "lm_color"};
    EXPECT_EQ(juce::StringArray(lm::ids::all.data(), (int)lm::ids::all.size()), hostIds);
    EXPECT_EQ(lm::getParameterIds(), hostIds);
    // Equal addresses mean that both calls return a reference to one shared array.
    EXPECT_EQ(&lm::getParameterIds(), &lm::getParameterIds());
}

// Each field comes from its own parameter, and the limiter gets the three it needs.
TEST_F(Parameters, ReaderGivesTheCurrentPlainValues)
{
    // The values within a case differ from one another, so two swapped fields in read() would
    // fail. Together the cases visit all three colour modes.
    struct Case
    {
        float input, ceiling, release, colour;
        lm::ColourMode mode;
    };
    const Case cases[] = {{12.0f, -3.0f, 120.0f, 2.0f, lm::tape},
                          {0.5f, -6.0f, 1000.0f, 1.0f, lm::warm},
                          {24.0f, -0.1f, 10.0f, 0.0f, lm::clean}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.input);
        // The host interface takes normalised values, so each plain value is converted first: 12
        // dB on the 0 to 24 range is sent as 0.5.
        for (const auto& [id, value] : {std::pair{"lm_input", c.input}, std::pair{"lm_ceiling", c.ceiling},
                                        std::pair{"lm_release", c.release}, std::pair{"lm_color", c.colour}})
            param(id).setValueNotifyingHost(param(id).convertTo0to1(value));
        const lm::EngineParameters read = processor.parameters().read();
        EXPECT_FLOAT_EQ(read.inputDb, c.input);
        EXPECT_FLOAT_EQ(read.ceilingDb, c.ceiling);
        EXPECT_FLOAT_EQ(read.releaseMs, c.release);
        EXPECT_EQ(read.colour, c.mode);
        const lm::LimiterSettings limiter = read.limiter();
        // Exact comparison, because limiter() should hand on the floats that read() returned. The
        // checks above allow rounding from the trip through 0 to 1.
        EXPECT_EQ(limiter.inputDb, read.inputDb);
        EXPECT_EQ(limiter.ceilingDb, read.ceilingDb);
        EXPECT_EQ(limiter.releaseMs, read.releaseMs);
    }
}

TEST_F(Parameters, RangesDefaultsAndGrid)
{
    struct Case
    {
        const char* id;
        float start, end, interval, defaultValue, defaultNormalised;
    };
    // The normalised defaults follow from the ranges. Ceiling: (-1 + 6) / (-0.1 + 6) = 5 / 5.9 =
    // 0.847458. Release adds the skew: (90 / 990) ^ 0.31546 = 0.46933.
    const Case cases[] = {
        {"lm_input", 0.0f, 24.0f, 0.1f, 0.0f, 0.0f},
        {"lm_ceiling", -6.0f, -0.1f, 0.1f, -1.0f, 0.847458f},
        {"lm_release", 10.0f, 1000.0f, 1.0f, 100.0f, 0.46933f},
        {"lm_color", 0.0f, 2.0f, 1.0f, 0.0f, 0.0f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.id);
        auto& p = param(c.id);
        const auto& range = p.getNormalisableRange();
        EXPECT_FLOAT_EQ(range.start, c.start);
        EXPECT_FLOAT_EQ(range.end, c.end);
        EXPECT_FLOAT_EQ(range.interval, c.interval);
        // getDefaultValue() and getValue() are normalised, while the raw parameter value further
        // down is in plain units.
        EXPECT_NEAR(p.getDefaultValue(), c.defaultNormalised, 1e-5);
        EXPECT_NEAR(p.getValue(), c.defaultNormalised, 1e-5);
        EXPECT_FLOAT_EQ(processor.apvts.getRawParameterValue(c.id)->load(), c.defaultValue);
    }
}

// The skew that puts 120 ms at the middle is log(0.5) / log((120 - 10) / (1000 - 10)) = 0.3154649.
// Changing either end of the range or the midpoint changes this number, and with it the normalised
// default of 100 ms.
TEST_F(Parameters, ReleaseSkewPutsOneHundredTwentyMillisecondsAtMidTravel)
{
    auto& release = param("lm_release");
    EXPECT_NEAR(release.getNormalisableRange().skew, 0.3154649f, 1e-6f);
    EXPECT_FLOAT_EQ(release.convertFrom0to1(0.5f), 120.0f);
    EXPECT_NEAR(release.convertTo0to1(100.0f), 0.46933f, 1e-5f);
}

TEST_F(Parameters, HalfTravelFromTheHost)
{
    // The ceiling is not in this list: the middle of its travel is -3.05, halfway between the grid
    // steps -3.1 and -3.0.
    for (auto* id : {"lm_input", "lm_release", "lm_color"})
        param(id).setValueNotifyingHost(0.5f);
    EXPECT_FLOAT_EQ(processor.apvts.getRawParameterValue("lm_input")->load(), 12.0f);
    EXPECT_FLOAT_EQ(processor.apvts.getRawParameterValue("lm_release")->load(), 120.0f);
    EXPECT_FLOAT_EQ(processor.apvts.getRawParameterValue("lm_color")->load(), 1.0f);
    EXPECT_EQ(param("lm_input").getCurrentValueAsText(), "+12.0 dB");
    EXPECT_EQ(param("lm_release").getCurrentValueAsText(), "120 ms");
    EXPECT_EQ(param("lm_color").getCurrentValueAsText(), "Warm");
}

TEST_F(Parameters, ValueTexts)
{
    struct Case
    {
        const char* id;
        float value;
        const char* text;
    };
    const Case cases[] = {
        {"lm_input", 0.0f, "+0.0 dB"},       {"lm_input", 3.5f, "+3.5 dB"},
        {"lm_input", 24.0f, "+24.0 dB"},     {"lm_ceiling", -1.0f, "-1.0 dBTP"},
        {"lm_ceiling", -0.1f, "-0.1 dBTP"},  {"lm_ceiling", -6.0f, "-6.0 dBTP"},
        {"lm_release", 100.0f, "100 ms"},    {"lm_release", 10.0f, "10 ms"},
        {"lm_release", 1000.0f, "1000 ms"},  {"lm_color", 0.0f, "Clean"},
        {"lm_color", 1.0f, "Warm"},          {"lm_color", 2.0f, "Tape"},
    };
    for (const auto& c : cases)
    {
        auto& p = param(c.id);
        // getText takes a normalised value. The full texts expected here show that a length of 0
        // does not shorten them.
        EXPECT_EQ(p.getText(p.convertTo0to1(c.value), 0), c.text) << c.id << " " << c.value;
        // The text reads back as the same value, sign and unit included.
        EXPECT_NEAR(p.convertFrom0to1(p.getValueForText(c.text)), c.value, 1e-4) << c.text;
    }
}

TEST_F(Parameters, TextToValueSnapsAndClamps)
{
    struct Case
    {
        const char* id;
        const char* text;
        float expected;
    };
    // Sign and unit are optional ("+6 dB" and "6" agree). Numbers outside the range stop at its
    // nearer end, so "-0.05" gives -0.1 and "5" gives 10, and "120.4" snaps to the 1 ms grid.
    const Case cases[] = {
        {"lm_input", "+6 dB", 6.0f},     {"lm_input", "6", 6.0f},         {"lm_input", "99", 24.0f},
        {"lm_ceiling", "-3", -3.0f},     {"lm_ceiling", "-0.05", -0.1f},  {"lm_ceiling", "-7", -6.0f},
        {"lm_release", "5", 10.0f},      {"lm_release", "120.4", 120.0f}, {"lm_color", "Tape", 2.0f},
        {"lm_color", "Warm", 1.0f},
    };
    for (const auto& c : cases)
    {
        auto& p = param(c.id);
        const float plain = p.convertFrom0to1(p.getValueForText(c.text));
        EXPECT_NEAR(plain, c.expected, 1e-4) << c.id << " '" << c.text << "'";
        // The tolerance above would let a value slip just past an end, so the bounds are checked
        // exactly.
        EXPECT_GE(plain, p.getNormalisableRange().start);
        EXPECT_LE(plain, p.getNormalisableRange().end);
    }
}

TEST_F(Parameters, ColourNormalisedValuesMapToTheNearestChoice)
{
    struct Case
    {
        float normalised;
        float index;
    };
    // JUCE 7.0.5 rounds the exact half at 0.25 to even (Clean); everything above it is Warm.
    const Case cases[] = {{0.0f, 0}, {0.2499f, 0}, {0.2501f, 1}, {0.5f, 1}, {0.7499f, 1}, {0.75f, 2}, {1.0f, 2}};
    auto& colour = param("lm_color");
    for (const auto& c : cases)
    {
        colour.setValueNotifyingHost(c.normalised);
        EXPECT_FLOAT_EQ(processor.apvts.getRawParameterValue("lm_color")->load(), c.index) << c.normalised;
    }
}
} // namespace
