#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace lm
{
// The block a host stores with its project: the framework's binary XML header, then the
// parameter tree as UTF-8 XML text. Both functions may be called from any thread, as hosts save
// and restore from wherever they like; the caller applies what is read with
// AudioProcessorValueTreeState::replaceState, which takes the framework's state lock.

// The tree a saved block holds, with a child for every parameter, ready to replace the current
// state; or an invalid tree when the block is damaged, foreign, or written in a form that would
// make the framework's reader misbehave. Nothing is changed in either case.
juce::ValueTree readSavedState(const void* data, int sizeInBytes,
                               const juce::AudioProcessorValueTreeState& parameters);

// Replaces the contents of `destination` with the current state, in the form readSavedState takes.
// Not const: the framework first writes the parameters' pending values into its tree.
void writeSavedState(juce::AudioProcessorValueTreeState& parameters, juce::MemoryBlock& destination);
} // namespace lm
