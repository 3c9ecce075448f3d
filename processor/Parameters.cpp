/*
 * Defines the host parameters with their ranges, defaults and display text, and reads them back as
 * plain engine values. createParameterLayout() supplies what the apvts is built from; a
 * ParameterReader made on that apvts keeps pointers to its raw values, so read() needs no lookup
 * by name. The position of an id in ids::all ties the two together.
 */
#include "processor/Parameters.h"

#include <cmath>
#include <string_view>

namespace lm
{
namespace
{
// The fixed plus sign relies on the range starting at 0: 3 reads "+3.0 dB" and 0 reads "+0.0 dB".
juce::String inputText(float value, int) { return "+" + juce::String(value, 1) + " dB"; }

juce::String ceilingText(float value, int) { return juce::String(value, 1) + " dBTP"; }

// std::nearbyint rounds half to even in the default rounding mode.
juce::String releaseText(float value, int) { return juce::String((int)std::nearbyint(value)) + " ms"; }

std::unique_ptr<juce::RangedAudioParameter> makeParameter(const char* idText)
{
    using Float = juce::AudioParameterFloat;
    using Attributes = juce::AudioParameterFloatAttributes;
    const juce::ParameterID parameterId{idText, 1};
    const std::string_view id{idText};

    if (id == ids::input)
        return std::make_unique<Float>(parameterId, "Input",
                                       juce::NormalisableRange<float>(0.0f, 24.0f, 0.1f, 1.0f), 0.0f,
                                       Attributes().withStringFromValueFunction(inputText));
    if (id == ids::ceiling)
        return std::make_unique<Float>(parameterId, "Ceiling",
                                       juce::NormalisableRange<float>(-6.0f, -0.1f, 0.1f, 1.0f), -1.0f,
                                       Attributes().withStringFromValueFunction(ceilingText));
    if (id == ids::release)
    {
        // Single precision on purpose: puts 120 ms at mid-travel and 100 ms at 0.46933.
        const float releaseSkew = std::log(0.5f) / std::log(0.11111111f);
        // The skew, about 0.315, is an exponent on the distance along the range: 120 ms is 110/990
        // = 0.111 of the way, and 0.111 to the power 0.315 is 0.5.
        return std::make_unique<Float>(parameterId, "Release",
                                       juce::NormalisableRange<float>(10.0f, 1000.0f, 1.0f, releaseSkew),
                                       100.0f, Attributes().withStringFromValueFunction(releaseText));
    }
    // A new id needs its own branch above, since whatever is left over is built as the colour
    // choice. The raw value is the index, from 0 for Clean to 2 for Tape.
    jassert(id == ids::colour);
    return std::make_unique<juce::AudioParameterChoice>(parameterId, "Colour",
                                                        juce::StringArray{"Clean", "Warm", "Tape"}, 0,
                                                        juce::AudioParameterChoiceAttributes());
}
} // namespace

// Walks the table, so the order a host sees can only be the table's.
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    for (const char* id : ids::all)
        layout.add(makeParameter(id));
    return layout;
}

const juce::StringArray& getParameterIds()
{
    static const juce::StringArray list(ids::all.data(), (int)ids::all.size());
    return list;
}

ParameterReader::ParameterReader(juce::AudioProcessorValueTreeState& apvts)
{
    for (size_t i = 0; i < ids::all.size(); ++i)
    {
        // The atomics belong to the apvts; read() dereferences them unchecked, so every id must
        // resolve here.
        raw[i] = apvts.getRawParameterValue(ids::all[i]);
        jassert(raw[i] != nullptr);
    }
}

EngineParameters ParameterReader::read() const noexcept
{
    constexpr auto order = std::memory_order_relaxed;
    EngineParameters p;
    // Fixed positions in ids::all: reordering that table means reordering these lines too.
    p.inputDb = raw[0]->load(order);
    p.ceilingDb = raw[1]->load(order);
    p.releaseMs = raw[2]->load(order);
    // The choice parameter holds whole numbers; the cast truncates as the stages always have.
    p.colour = (ColourMode)(int)raw[3]->load(order);
    return p;
}
} // namespace lm
