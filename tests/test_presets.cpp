// Factory presets: the table, what applying a row does to the parameters and the "preset" name,
// and what a host sees while it happens.
#include "processor/Processor.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <vector>

namespace
{
// One expected preset in plain units, with the colour given as its choice index. The tests below
// apply presets by index to a processor and compare the outcome with these hand-written rows, or
// with the factory table once that has been checked against them. The position of a row matters as
// much as its content, because applyPreset and findPresetIndex both work with that index.
struct Row
{
    const char* category;
    const char* name;
    float input, ceiling, release, colour;
};

// The table as the product ships it; a changed row changes what existing projects sound like.
const Row expectedRows[] = {
    {"Start", "Init", 0.0f, -1.0f, 100.0f, 0.0f},
    {"Start", "Gentle safety", 0.0f, -1.0f, 200.0f, 0.0f},
    {"Start", "Transparent master", 3.0f, -1.0f, 150.0f, 0.0f},
    {"Master", "Streaming safe", 4.0f, -1.0f, 120.0f, 0.0f},
    {"Master", "Warm master", 4.0f, -1.0f, 150.0f, 1.0f},
    {"Master", "Tape master", 5.0f, -1.0f, 180.0f, 2.0f},
    {"Master", "Loud club", 8.0f, -0.3f, 60.0f, 1.0f},
    {"Master", "Broadcast -2 dBTP", 3.0f, -2.0f, 200.0f, 0.0f},
    {"Master", "Demo loud", 10.0f, -0.5f, 50.0f, 1.0f},
    {"Tracks", "Drum bus clip", 6.0f, -3.0f, 20.0f, 1.0f},
    {"Tracks", "Vocal peak catcher", 3.0f, -3.0f, 80.0f, 0.0f},
    {"Tracks", "Bass glue", 4.0f, -2.0f, 150.0f, 2.0f},
    {"Tracks", "Podcast", 6.0f, -1.5f, 150.0f, 0.0f},
};
// Counted from the array and cast to int, the type of the preset indices. It is also the first
// index past the end, which the out-of-range test uses.
constexpr int numRows = (int)(sizeof(expectedRows) / sizeof(expectedRows[0]));

// The parameter values and preset name at one moment, for comparing a processor before and after a
// call.
struct Snapshot
{
    std::array<float, 4> values; // in getParameterIds() order
    juce::String name;

    // Compares floats exactly, which suits a check that nothing was written: an untouched value
    // keeps its bits.
    bool operator==(const Snapshot& o) const { return values == o.values && name == o.name; }
};

// The name comes from getCurrentPresetName(), so a missing "preset" property is captured as
// "Init", not as an empty string.
Snapshot snapshot(const lm::Processor& p)
{
    Snapshot s{};
    for (size_t i = 0; i < 4; ++i)
        s.values[i] = p.apvts.getRawParameterValue(lm::getParameterIds()[(int)i])->load();
    s.name = p.getCurrentPresetName();
    return s;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Snapshot. Without it a failed comparison would print raw bytes.
void PrintTo(const Snapshot& s, std::ostream* os)
{
    *os << "{" << s.values[0] << ", " << s.values[1] << ", " << s.values[2] << ", " << s.values[3] << ", \""
        << s.name << "\"}";
}

// Moves every parameter to the far end of its travel, away from any preset value.
void moveEverythingToMaximum(lm::Processor& p)
{
    // 1.0 is normalised, so the plain values become 24, -0.1, 1000 and 2.
    for (auto* param : p.getParameters())
        param->setValueNotifyingHost(1.0f);
}

// Records what a host and the editor would see, in one timeline.
struct Recorder : juce::AudioProcessorListener, juce::ValueTree::Listener
{
    // Listening starts here, so build the recorder after the setup steps whose events should not
    // be counted. It keeps a reference to the processor and unregisters in its destructor, so it
    // must be destroyed first; declaring it after the processor in the same scope does that.
    explicit Recorder(lm::Processor& p) : processor(p)
    {
        processor.addListener(this);
        processor.apvts.state.addListener(this);
    }
    ~Recorder() override
    {
        processor.apvts.state.removeListener(this);
        processor.removeListener(this);
    }

    struct Event
    {
        enum Kind
        {
            begin,
            set,
            end,
            processorChanged,
            property
        } kind;
        // Stays -1 for events that belong to no parameter.
        int index = -1;
        float value = 0.0f;
        juce::String propertyName;
        // Raw values of the four parameters at the moment of the callback, filled in by add().
        std::array<float, 4> rawAtEvent{};
    };

    // Takes the event by value and completes it with the parameter values of that instant. Reading
    // them after applyPreset returned would show just the final state and hide a notification sent
    // too early. The vector has no lock, so the callbacks must arrive on the test's own thread.
    void add(Event e)
    {
        for (size_t i = 0; i < 4; ++i)
            e.rawAtEvent[i] = processor.apvts.getRawParameterValue(lm::getParameterIds()[(int)i])->load();
        events.push_back(e);
    }

    // The value reported here is normalised, unlike the plain numbers in rawAtEvent.
    void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float value) override
    {
        add({Event::set, index, value, {}, {}});
    }
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index) override
    {
        add({Event::begin, index, 0.0f, {}, {}});
    }
    void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index) override
    {
        add({Event::end, index, 0.0f, {}, {}});
    }
    // Recorded so that an extra notice of this kind would upset the event count the tests expect.
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override
    {
        add({Event::processorChanged, -1, 0.0f, {}, {}});
    }
    // A tree listener also hears about changes in child trees, which is where apvts keeps its
    // parameter values. The prefix keeps those apart from properties of the state itself, so a
    // child property cannot pass for "preset".
    void valueTreePropertyChanged(juce::ValueTree& tree, const juce::Identifier& id) override
    {
        add({Event::property,
             -1,
             0.0f,
             tree == processor.apvts.state ? id.toString() : "child:" + id.toString(),
             {}});
    }

    lm::Processor& processor;
    std::vector<Event> events;
};

TEST(FactoryTable, HoldsTheThirteenRowsInOrder)
{
    const auto& table = lm::getFactoryPresets();
    // Asserted because the loop indexes the table up to numRows.
    ASSERT_EQ((int)table.size(), numRows);
    for (int i = 0; i < numRows; ++i)
    {
        SCOPED_TRACE(i);
        const auto& row = table[(size_t)i];
        const auto& want = expectedRows[i];
        EXPECT_STREQ(row.category, want.category);
        EXPECT_STREQ(row.name, want.name);
        EXPECT_EQ(row.inputDb, want.input);
        EXPECT_EQ(row.ceilingDb, want.ceiling);
        EXPECT_EQ(row.releaseMs, want.release);
        EXPECT_EQ(row.colour, want.colour);
    }
    EXPECT_EQ(&lm::getFactoryPresets(), &table) << "one static table, not a copy per call";
}

// A preset value off the grid would be snapped when applied and the parameter would differ from
// the table. For example, -0.3 dB lies 57 steps of 0.1 above -6 and comes back unchanged; the
// tolerance covers float rounding.
TEST(FactoryTable, EveryValueLiesOnItsParameterGridAndRowZeroIsTheDefaults)
{
    lm::Processor processor;
    const auto& ids = lm::getParameterIds();
    for (const auto& row : lm::getFactoryPresets())
    {
        SCOPED_TRACE(row.name);
        const float values[] = {row.inputDb, row.ceilingDb, row.releaseMs, row.colour};
        for (int i = 0; i < 4; ++i)
        {
            const auto& range = processor.apvts.getParameter(ids[i])->getNormalisableRange();
            EXPECT_NEAR(range.snapToLegalValue(values[i]), values[i], 1e-5f) << ids[i];
        }
    }
    // Row 0 is also what findPresetIndex falls back to, so it has to match the state of a new
    // instance.
    const auto& init = lm::getFactoryPresets()[0];
    const float initValues[] = {init.inputDb, init.ceilingDb, init.releaseMs, init.colour};
    for (int i = 0; i < 4; ++i)
    {
        auto* param = processor.apvts.getParameter(ids[i]);
        EXPECT_NEAR(param->convertFrom0to1(param->getDefaultValue()), initValues[i], 1e-5f) << ids[i];
    }
}

// A result of 0 means either "Init" or no match, so callers cannot tell the two apart from the
// index. "LOUD CLUB" is the name that proves case matters here: a lookup ignoring case would
// return 6.
TEST(FactoryTable, LookupOfTheCurrentRowIsExactAndFallsBackToRowZero)
{
    for (int i = 0; i < numRows; ++i)
        EXPECT_EQ(lm::findPresetIndex(expectedRows[i].name), i) << expectedRows[i].name;

    // Case, padding and hand-typed names do not match anything.
    for (const char* name : {"", "init", "LOUD CLUB", "Loud club ", " Podcast", "My own", "Tape"})
        EXPECT_EQ(lm::findPresetIndex(juce::String(name)), 0) << '"' << name << '"';
}

// Unlike findPresetIndex, this lookup keeps "no match" (nullopt) distinct from row 0. A partial
// name such as "Loud" does not select "Loud club".
TEST(FactoryTable, TypedNamesMatchExactlyOrIgnoringCaseAndNothingElse)
{
    for (int i = 0; i < numRows; ++i)
    {
        const juce::String name(expectedRows[i].name);
        EXPECT_EQ(lm::lookUpTypedPreset(name), i) << name;
        EXPECT_EQ(lm::lookUpTypedPreset(name.toUpperCase()), i) << name;
        EXPECT_EQ(lm::lookUpTypedPreset(name.toLowerCase()), i) << name;
    }
    for (const char* name : {"", "Loud club ", " Podcast", "My own", "Tape", "Loud"})
        EXPECT_EQ(lm::lookUpTypedPreset(juce::String(name)), std::nullopt) << '"' << name << '"';
}

TEST(ApplyPreset, EveryRowLandsOnItsParametersAndNamesItself)
{
    for (int i = 0; i < numRows; ++i)
    {
        const auto& want = expectedRows[i];
        SCOPED_TRACE(want.name);
        lm::Processor processor;
        // Starting from other values and another name makes sure that even row 0, which equals the
        // defaults, has to be written to pass.
        moveEverythingToMaximum(processor);
        processor.apvts.state.setProperty("preset", "something else", nullptr);

        processor.applyPreset(i);

        const auto got = snapshot(processor);
        EXPECT_NEAR(got.values[0], want.input, 1e-4f);
        EXPECT_NEAR(got.values[1], want.ceiling, 1e-4f);
        // Release gets a wider tolerance: its range spans 990 units and is skewed, so the trip
        // through a normalised float loses more.
        EXPECT_NEAR(got.values[2], want.release, 1e-3f);
        EXPECT_EQ(got.values[3], want.colour);
        EXPECT_EQ(got.name, want.name);
        // Reads the property itself, because getCurrentPresetName() also answers "Init" when
        // nothing is stored.
        EXPECT_EQ(processor.apvts.state.getProperty("preset").toString(), want.name);
        EXPECT_EQ(lm::findPresetIndex(processor.getCurrentPresetName()), i);
    }
}

TEST(ApplyPreset, HostTextShowsTheRowValues)
{
    lm::Processor processor;
    processor.applyPreset(6);
    const auto text = [&](const char* id)
    { return processor.apvts.getParameter(id)->getCurrentValueAsText(); };
    EXPECT_EQ(text("lm_input"), "+8.0 dB");
    EXPECT_EQ(text("lm_ceiling"), "-0.3 dBTP");
    EXPECT_EQ(text("lm_release"), "60 ms");
    EXPECT_EQ(text("lm_color"), "Warm");
    EXPECT_EQ(processor.getCurrentPresetName(), "Loud club");
}

TEST(ApplyPreset, OutOfRangeIndicesChangeNothingAndTellNobody)
{
    for (const int index : {-1, numRows, numRows + 1, 100, INT_MIN, INT_MAX})
    {
        SCOPED_TRACE(index);
        lm::Processor processor;
        // Leaves a state that matches no row: "Tape master" with its release moved from 180 to
        // about 719 ms. Falling back to row 0 or applying row 5 again would both show up.
        processor.applyPreset(5);
        processor.apvts.getParameter("lm_release")->setValueNotifyingHost(0.9f);
        const auto before = snapshot(processor);

        Recorder recorder(processor);
        processor.applyPreset(index);

        EXPECT_EQ(snapshot(processor), before);
        EXPECT_TRUE(recorder.events.empty());
    }
}

// The name says which preset was loaded last, not that the values still match it. Each parameter
// is edited on its own instance, so a failure points to a single id.
TEST(ApplyPreset, NameSurvivesLaterParameterEdits)
{
    const auto& ids = lm::getParameterIds();
    for (int i = 0; i < 4; ++i)
    {
        SCOPED_TRACE(ids[i]);
        lm::Processor processor;
        processor.applyPreset(5); // "Tape master"

        auto* param = processor.apvts.getParameter(ids[i]);
        param->beginChangeGesture();
        param->setValueNotifyingHost(0.0f); // the bottom of every range is away from this row
        param->endChangeGesture();
        // Saving flushes the new value into the tree; that must not touch the name either.
        juce::MemoryBlock block;
        processor.getStateInformation(block);

        EXPECT_EQ(processor.getCurrentPresetName(), "Tape master");
        EXPECT_EQ(param->getValue(), 0.0f) << "the edit itself must have happened";
    }
}

// The host must see one complete gesture per parameter, in ID order, and the editor's tree
// listener must only hear about the name once all four values are in place.
TEST(ApplyPreset, HostSeesFourGesturesInIdOrderThenTheNameChange)
{
    struct Case
    {
        const char* what;
        int previous; // preset applied before recording, -1 for a fresh instance
        // Puts the values back to the defaults but leaves the name of the previous preset in
        // place.
        bool resetToDefaults;
        int index;
    };
    // Row 6 differs from a new instance in all four values. In the second case the values already
    // equal row 0 while the name is still "Loud club", and the full set of gestures is expected
    // all the same. Going from row 3 to row 4 keeps input 4 and ceiling -1, and changes release
    // from 120 to 150 and colour from 0 to 1.
    const Case cases[] = {
        {"every value changes", -1, false, 6},
        {"no value changes, only the name", 6, true, 0},
        {"some values change", 3, false, 4},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        lm::Processor processor;
        if (c.previous >= 0)
            processor.applyPreset(c.previous);
        if (c.resetToDefaults)
            for (auto* param : processor.getParameters())
                param->setValueNotifyingHost(param->getDefaultValue());

        Recorder recorder(processor);
        processor.applyPreset(c.index);

        const auto& row = lm::getFactoryPresets()[(size_t)c.index];
        const float values[] = {row.inputDb, row.ceilingDb, row.releaseMs, row.colour};
        // Four parameters with begin, set and end each, plus one property change: 4 * 3 + 1 = 13.
        // Asserted because the code below indexes into the events.
        ASSERT_EQ(recorder.events.size(), 13u);
        for (int i = 0; i < 4; ++i)
        {
            SCOPED_TRACE(i);
            // Parameter i owns the events 3i to 3i + 2, so release (i = 2) is found at 6, 7 and 8.
            const auto& begin = recorder.events[(size_t)(3 * i)];
            const auto& set = recorder.events[(size_t)(3 * i + 1)];
            const auto& end = recorder.events[(size_t)(3 * i + 2)];
            EXPECT_EQ(begin.kind, Recorder::Event::begin);
            EXPECT_EQ(begin.index, i);
            EXPECT_EQ(set.kind, Recorder::Event::set);
            EXPECT_EQ(set.index, i);
            auto* param = processor.getParameters()[i];
            // The host is told normalised values, so the row value is converted first: 8 dB of
            // input is expected as 8 / 24 = 0.3333.
            EXPECT_NEAR(set.value, dynamic_cast<juce::RangedAudioParameter*>(param)->convertTo0to1(values[i]),
                        1e-6f);
            EXPECT_EQ(end.kind, Recorder::Event::end);
            EXPECT_EQ(end.index, i);
        }
        const auto& last = recorder.events.back();
        EXPECT_EQ(last.kind, Recorder::Event::property);
        EXPECT_EQ(last.propertyName, "preset");
        // What the editor reads when it is told: already the new values, and the new name.
        EXPECT_NEAR(last.rawAtEvent[0], row.inputDb, 1e-4f);
        EXPECT_NEAR(last.rawAtEvent[1], row.ceilingDb, 1e-4f);
        EXPECT_NEAR(last.rawAtEvent[2], row.releaseMs, 1e-3f);
        EXPECT_EQ(last.rawAtEvent[3], row.colour);
        EXPECT_EQ(processor.getCurrentPresetName(), row.name);
    }
}

TEST(PresetName, AbsentPropertyReadsInitAndUnknownNamesAreShownAsTheyAre)
{
    lm::Processor processor;
    EXPECT_EQ(processor.apvts.state.getProperty("preset").toString(), "Init") << "set by the constructor";

    // With "Drum bus clip" stored first, the "Init" read after the removal has to come from the
    // fallback and not from what the constructor wrote.
    processor.applyPreset(9);
    processor.apvts.state.removeProperty("preset", nullptr);
    EXPECT_EQ(processor.getCurrentPresetName(), "Init");

    processor.apvts.state.setProperty("preset", "My own settings", nullptr);
    // A stored name is returned even if no factory row has it; just the index lookup falls back to
    // 0.
    EXPECT_EQ(processor.getCurrentPresetName(), "My own settings");
    EXPECT_EQ(lm::findPresetIndex(processor.getCurrentPresetName()), 0);

    processor.apvts.state.setProperty("preset", "", nullptr);
    EXPECT_EQ(processor.getCurrentPresetName(), "") << "an empty name is present, not absent";
}

} // namespace
