/*
 * Runs the plug-in: audio goes in place through the colour stage and then the limiter, and the
 * result is measured for the meters. prepareToPlay() sizes both stages and reports their delay,
 * and processBlock() cuts longer blocks to that size. Parameter values and the preset name both
 * live in the apvts state, so saving, restoring and applying a preset all work on that one tree.
 */
#include "processor/Processor.h"

#include "processor/SavedState.h"

#include "engine/common/InputGuard.h"

#include "editor/Editor.h"

#include <algorithm>
#include <cmath>

namespace lm
{
namespace
{
// This name is written into saved states, so changing it would lose the preset name of existing
// projects.
const juce::Identifier presetProperty{"preset"};
const juce::String defaultPresetName{"Init"};
} // namespace

Processor::Processor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      apvts(*this, nullptr, "KRVLimiter", createParameterLayout())
{
    // The parameter defaults equal the Init row of the preset table, so the name is true from the
    // start.
    apvts.state.setProperty(presetProperty, defaultPresetName, nullptr);
    // Leaves the stages prepared and the latency reported even before the host's first
    // prepareToPlay().
    prepareToPlay(48000.0, 512);
}

Processor::~Processor() = default;

const juce::String Processor::getName() const { return "KRV Limiter"; }

void Processor::prepareToPlay(double sampleRate, int samplesPerBlock)
{
    // The floor of 16 also keeps the step of the splitting loop in processBlock() above zero when
    // a host passes 0.
    maxBlockSize = samplesPerBlock > 16 ? samplesPerBlock : 16;
    const auto isa = simd::fromEnvironment();
    colourStage.prepare(sampleRate, maxBlockSize, isa);
    limiter.prepare(sampleRate, maxBlockSize, isa);
    loudnessMeter.prepare(sampleRate);
    // The stages run in series, so their delays add up.
    setLatencySamples(colourStage.latency() + limiter.latency());
}

void Processor::releaseResources() {}

void Processor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    const int n = buffer.getNumSamples();
    const int numCh = std::min(getTotalNumInputChannels(), 2);
    // Nothing is published here, so the meters keep their previous readings.
    if (numCh == 0 || n == 0)
        return;

    if (n > maxBlockSize)
    {
        // Each sub-block runs the whole chain, exactly as if the host had sent it.
        for (int start = 0; start < n; start += maxBlockSize)
        {
            // Refers to the host's samples without copying them. With a maximum of 512, a block of
            // 1200 becomes parts of 512, 512 and 176; none exceeds the maximum, so the recursion
            // goes one level deep.
            juce::AudioBuffer<float> part(buffer.getArrayOfWritePointers(), buffer.getNumChannels(), start,
                                          std::min(n - start, maxBlockSize));
            juce::MidiBuffer noMidi;
            processBlock(part, noMidi);
        }
        return;
    }

    // Read once, so both stages see the same values for the whole block.
    const EngineParameters params = parameterReader.read();

    float* const* channels = buffer.getArrayOfWritePointers();
    silenceBrokenSamples(channels, numCh, n);

    colourStage.process(channels, numCh, n, params.colour, driveDb);
    // Last in the chain, so that level added by the colour stage is limited too.
    limiter.process(channels, numCh, n, params.limiter());

    float peak = 0.0f;
    for (int c = 0; c < numCh; ++c)
        peak = std::max(peak, buffer.getMagnitude(c, 0, n));
    // Sample peak after the limiter: 0.5 gives about -6.02 dB. Zero is handled apart because its
    // logarithm is minus infinity.
    const float peakDb = peak > 0.0f ? (float)(20.0 * std::log10((double)peak)) : MeterReadings::silenceDb;
    meterReadings.publish(limiter.blockGainReductionDb(), peakDb);

    loudnessMeter.process(channels[0], numCh == 2 ? channels[1] : nullptr, n);
}

double Processor::getTailLengthSeconds() const { return 0.0; }
bool Processor::acceptsMidi() const { return false; }
bool Processor::producesMidi() const { return false; }

juce::AudioProcessorEditor* Processor::createEditor()
{
    return new Editor(*this);
}

bool Processor::hasEditor() const { return true; }
// The host sees one fixed program; factory presets go through applyPreset() instead.
int Processor::getNumPrograms() { return 1; }
int Processor::getCurrentProgram() { return 0; }
void Processor::setCurrentProgram(int) {}
const juce::String Processor::getProgramName(int) { return "Default"; }
void Processor::changeProgramName(int, const juce::String&) {}

void Processor::getStateInformation(juce::MemoryBlock& destData) { writeSavedState(apvts, destData); }

void Processor::setStateInformation(const void* data, int sizeInBytes)
{
    // A refused block comes back as an invalid tree, and the current state then stays as it was.
    if (auto tree = readSavedState(data, sizeInBytes, apvts); tree.isValid())
        apvts.replaceState(tree);
}

bool Processor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    // A missing bus counts as disabled, which the test below refuses, as it does mono in with
    // stereo out.
    const auto in = layouts.inputBuses.isEmpty() ? juce::AudioChannelSet::disabled() : layouts.getMainInputChannelSet();
    const auto out =
        layouts.outputBuses.isEmpty() ? juce::AudioChannelSet::disabled() : layouts.getMainOutputChannelSet();
    return in == out && (out == juce::AudioChannelSet::mono() || out == juce::AudioChannelSet::stereo());
}

void Processor::applyPreset(int index)
{
    const auto& table = getFactoryPresets();
    if (index < 0 || index >= (int)table.size())
        return;
    const auto& row = table[(size_t)index];
    // Must follow the order of ids::all, which the loop uses to pair values with parameters.
    const float values[] = {row.inputDb, row.ceilingDb, row.releaseMs, row.colour};
    for (size_t i = 0; i < ids::all.size(); ++i)
    {
        auto* parameter = apvts.getParameter(ids::all[i]);
        if (parameter == nullptr)
            continue;
        parameter->beginChangeGesture();
        // The host works in 0 to 1: an input of 8 dB on the 0 to 24 range becomes 0.333, and
        // colour 1 of 0 to 2 becomes 0.5.
        parameter->setValueNotifyingHost(parameter->convertTo0to1(values[i]));
        parameter->endChangeGesture();
    }
    apvts.state.setProperty(presetProperty, juce::String(row.name), nullptr);
}

juce::String Processor::getCurrentPresetName() const
{
    return apvts.state.getProperty(presetProperty, defaultPresetName).toString();
}
} // namespace lm

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new lm::Processor(); }
