#pragma once

#include <juce_core/juce_core.h>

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
} // namespace lm
