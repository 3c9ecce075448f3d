#include "processor/Parameters.h"

#include <cmath>

namespace lm
{
namespace
{
juce::String inputText(float value, int) { return "+" + juce::String(value, 1) + " dB"; }

juce::String ceilingText(float value, int) { return juce::String(value, 1) + " dBTP"; }

// std::nearbyint rounds half to even in the default rounding mode.
juce::String releaseText(float value, int) { return juce::String((int)std::nearbyint(value)) + " ms"; }
} // namespace

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    using Float = juce::AudioParameterFloat;
    using Attributes = juce::AudioParameterFloatAttributes;

    // Single precision on purpose: puts 120 ms at mid-travel and 100 ms at 0.46933.
    const float releaseSkew = std::log(0.5f) / std::log(0.11111111f);

    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add(std::make_unique<Float>(juce::ParameterID{ids::input, 1}, "Input",
                                       juce::NormalisableRange<float>(0.0f, 24.0f, 0.1f, 1.0f), 0.0f,
                                       Attributes().withStringFromValueFunction(inputText)));
    layout.add(std::make_unique<Float>(juce::ParameterID{ids::ceiling, 1}, "Ceiling",
                                       juce::NormalisableRange<float>(-6.0f, -0.1f, 0.1f, 1.0f), -1.0f,
                                       Attributes().withStringFromValueFunction(ceilingText)));
    layout.add(std::make_unique<Float>(juce::ParameterID{ids::release, 1}, "Release",
                                       juce::NormalisableRange<float>(10.0f, 1000.0f, 1.0f, releaseSkew),
                                       100.0f, Attributes().withStringFromValueFunction(releaseText)));
    layout.add(std::make_unique<juce::AudioParameterChoice>(juce::ParameterID{ids::colour, 1}, "Colour",
                                                            juce::StringArray{"Clean", "Warm", "Tape"}, 0,
                                                            juce::AudioParameterChoiceAttributes()));
    return layout;
}

const juce::StringArray& getParameterIds()
{
    static const juce::StringArray list{ids::input, ids::ceiling, ids::release, ids::colour};
    return list;
}
} // namespace lm
