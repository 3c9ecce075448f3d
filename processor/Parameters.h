#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace lm
{
// The four host parameters. Called once by the processor constructor (message thread).
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

// lm_input, lm_ceiling, lm_release, lm_color: the order of rawParameters and of the preset columns.
// Any thread; built on first use.
const juce::StringArray& getParameterIds();

namespace ids
{
inline constexpr const char* input = "lm_input";
inline constexpr const char* ceiling = "lm_ceiling";
inline constexpr const char* release = "lm_release";
inline constexpr const char* colour = "lm_color";
} // namespace ids
} // namespace lm
