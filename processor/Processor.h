#pragma once

#include "engine/colour/ColourStage.h"
#include "engine/limiter/LimiterSettings.h"
#include "engine/loudness/LoudnessMeter.h"
#include "engine/limiter/TruePeakLimiter.h"
#include "processor/Meters.h"
#include "processor/Parameters.h"
#include "processor/Presets.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>

namespace lm
{
// The plug-in instance. Construction, editor and presets: message thread. prepareToPlay,
// processBlock and releaseResources: the host's audio thread, never overlapping. State
// operations: any thread (apvts serialises them).
class Processor : public juce::AudioProcessor
{
public:
    Processor();
    ~Processor() override;

    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int index, const juce::String& newName) override;
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // Message thread. Sets the four parameters as host gestures, then the "preset" property.
    void applyPreset(int index);
    // Message thread. The "preset" property, or "Init" when absent.
    juce::String getCurrentPresetName() const;

    // Any thread. The parameters' current values, as processBlock reads them.
    const ParameterReader& parameters() const noexcept { return parameterReader; }
    // The meters the editor shows; see MeterReadings for which thread may call what.
    MeterReadings& meters() noexcept { return meterReadings; }

    juce::AudioProcessorValueTreeState apvts;
    ColourStage colourStage;
    TruePeakLimiter limiter;
    int maxBlockSize = 512;

    static constexpr float driveDb = 3.0f;

private:
    // Declared after what they read from: the apvts, the meter.
    ParameterReader parameterReader{apvts};
    LoudnessMeter loudnessMeter;
    MeterReadings meterReadings{loudnessMeter};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(Processor)
};
} // namespace lm
