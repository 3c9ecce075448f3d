#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace lm
{
// One factory preset. The four values follow the order of getParameterIds().
struct FactoryPreset
{
    const char* category;
    const char* name;
    float inputDb;
    float ceilingDb;
    float releaseMs;
    float colour;
};

// The thirteen factory presets, grouped by category. Any thread; built on first use.
const std::vector<FactoryPreset>& getFactoryPresets();

// Index of the row named exactly `name` (the last one if several match), or 0 if none does.
int findPresetIndex(const juce::String& name);

// The row a person typed (krv-render's --preset): the exact name, or else the one name equal to
// it ignoring case, which is unambiguous because the names differ by more than case. None when
// neither matches. Any thread.
std::optional<int> lookUpTypedPreset(const juce::String& typed);
} // namespace lm
