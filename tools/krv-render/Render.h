#pragma once

#include "Options.h"
#include "Timeline.h"

#include "processor/Processor.h"

#include <array>
#include <functional>
#include <optional>
#include <string>

namespace krvrender
{
// The plug-in settings a command line asks for, already checked against the parameters' ranges.
struct Settings
{
    int presetIndex = -1;                        // -1: the processor's defaults ("Init")
    std::array<std::optional<float>, 4> values;  // overrides, in the order of lm::getParameterIds()
};

// Throws UsageError: unknown preset (listing the valid names), or a value outside its parameter's
// range (giving the range). `reference` only lends its parameter layout.
Settings resolveSettings(const Options& options, lm::Processor& reference);

// The preset first, then the overrides, all as host edits so the processor sees what a host would send.
void applySettings(lm::Processor& processor, const Settings& settings);

// What the report shows of the settings, in the parameters' own texts ("+10.0 dB", "Warm").
struct SettingsSummary
{
    std::string preset;
    std::array<float, 4> values{};
    std::array<std::string, 4> texts;
};
SettingsSummary summarise(lm::Processor& processor);

// Audio fed to the processor: a file or the built-in demo.
class AudioSource
{
public:
    virtual ~AudioSource() = default;
    virtual int numChannels() const = 0;
    virtual double sampleRate() const = 0;
    virtual juce::int64 length() const = 0;
    virtual void read(float* const* channels, juce::int64 start, int numSamples) = 0;
};

struct Measurements
{
    int latencySamples = 0;
    juce::int64 samples = 0;
    // The plug-in's own BS.1770 meter; minus infinity when there is no value (silence, < 3 s).
    double inputIntegratedLufs = 0, inputMaxShortTermLufs = 0;
    double outputIntegratedLufs = 0, outputMaxShortTermLufs = 0;
    // libebur128 on the input and on the aligned output. Peaks of silence read -120.
    double inputSamplePeakDb = 0, inputTruePeakDb = 0, inputLoudnessRangeLu = 0;
    double outputSamplePeakDb = 0, outputTruePeakDb = 0, outputLoudnessRangeLu = 0;
    // The deepest value the processor published in gainReductionDb; 0 or below.
    double maxGainReductionDb = 0;
};

using AudioSink = std::function<void(const float* const* channels, int numSamples)>;
// After every processed block: its length and the fraction of the whole render done so far.
using BlockCallback = std::function<void(int blockSamples, double fraction)>;

// Runs `source` through `processor` (settings already applied) in host-sized blocks and hands the
// output to `sink` with the latency removed and the tail flushed: exactly source.length() samples,
// each aligned with its input sample. Output figures are measured on these aligned float samples.
// `loudnessOnly` skips the libebur128 figures (peaks and ranges stay 0): a pass that only needs the
// output's integrated loudness runs about twice as fast without them.
// `timeline`, when given (and not `loudnessOnly`), is filled on the meters' thread as they go: the
// loudness of every 100 ms step, the output's true peak in 100 ms windows and each block's gain
// reduction.
Measurements render(lm::Processor& processor, AudioSource& source, const AudioSink& sink,
                    const BlockCallback& afterBlock, bool loudnessOnly = false,
                    TimelineRecorder* timeline = nullptr);

// The block size a host would typically use; the plug-in splits anything larger anyway.
inline constexpr int renderBlockSize = 512;
} // namespace krvrender
