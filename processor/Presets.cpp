/*
 * Holds the factory presets in one constant table and finds rows by name, strictly for stored
 * names and more loosely for typed ones. Both searches return a row number, which is what
 * Processor::applyPreset() takes.
 */
#include "processor/Presets.h"

namespace lm
{
const std::vector<FactoryPreset>& getFactoryPresets()
{
    // The last column is the index of the colour choice: 0 Clean, 1 Warm, 2 Tape. Init must stay
    // first, as findPresetIndex() falls back to row 0.
    static const std::vector<FactoryPreset> table{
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
    return table;
}

int findPresetIndex(const juce::String& name)
{
    const auto& table = getFactoryPresets();
    int found = 0;
    for (int i = 0; i < (int)table.size(); ++i)
        if (name == juce::String(table[(size_t)i].name))
            found = i;
    return found;
}

std::optional<int> lookUpTypedPreset(const juce::String& typed)
{
    const auto& table = getFactoryPresets();
    for (int i = 0; i < (int)table.size(); ++i)
        if (typed == juce::String(table[(size_t)i].name))
            return i;
    // A second pass, so an exact match anywhere wins over a looser one: "tape MASTER" gets here
    // and gives 5.
    for (int i = 0; i < (int)table.size(); ++i)
        if (typed.equalsIgnoreCase(table[(size_t)i].name))
            return i;
    return std::nullopt;
}
} // namespace lm
