#pragma once

#include "engine/Parameters.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>

namespace lm
{
// The four host parameters, in ids::all order. Called once by the processor constructor
// (message thread).
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

// ids::all as a StringArray, for code that looks ids up by name. Any thread; built on first use.
const juce::StringArray& getParameterIds();

// The parameters' current plain values, taken straight from the apvts's raw values.
class ParameterReader
{
public:
    // Message thread. The apvts must hold every id of ids::all and outlive the reader.
    explicit ParameterReader(juce::AudioProcessorValueTreeState& apvts);

    // Any thread, the audio thread included: four relaxed loads, no lock. Each value is whole,
    // but a host changing two parameters at once may be seen half-way.
    EngineParameters read() const noexcept;

private:
    std::array<std::atomic<float>*, ids::all.size()> raw{};
};
} // namespace lm
