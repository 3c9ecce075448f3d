#pragma once

#include "Options.h"
#include "TemporaryFiles.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace krvrender
{
// The writer's format and bit depth for a target name. `requested` fromInput uses `natural`, or the
// nearest depth the container holds. Throws UsageError for an unknown extension or a depth the
// container cannot hold when it was asked for explicitly.
struct OutputFormat
{
    juce::AudioFormat* format = nullptr;
    Bits bits = Bits::int24;

    int bitsPerSample() const { return formOf(bits).bitsPerSample; }
    std::string describe() const;
};
OutputFormat chooseOutputFormat(const juce::File& target, Bits requested, Bits natural,
                                juce::AudioFormatManager& formats);

// Checks that an output can go into its folder. Throws FileError.
void checkOutputFolder(const juce::File& target);

// Float samples to a signed integer depth. A sample that already lies on the output's grid (every
// sample of audio that passed through unchanged) is written exactly; any other is rounded, after
// TPDF dither of one LSB peak when `dither` is set. The same seed gives the same noise on every run.
class Quantiser
{
  public:
    Quantiser(int bits, bool dither, std::uint64_t seed = 0x6b7276ULL);
    // Left-aligned in 32 bits, as JUCE's writers take integer samples.
    int toInt(float sample);
    bool dithered() const { return ditheredSamples > 0; }

  private:
    double next();
    double scale, lowest, highest;
    int shift;
    bool dither;
    std::uint64_t state;
    std::int64_t ditheredSamples = 0;
};

// Audio goes to a hidden temporary file beside the target and replaces the target only when it is
// complete and reads back with the right length; a failure or an interrupt leaves no trace of it.
class OutputFile
{
  public:
    // `toStdout`: the finished file goes to standard output instead of to `target` (which only
    // names the temporary file and the format).
    OutputFile(const juce::File& target, const OutputFormat& format, double sampleRate, int numChannels,
               Dither dither, bool toStdout = false);
    ~OutputFile();

    void write(const float* const* channels, int numSamples);
    void commit(juce::int64 expectedLength);

    // True when at least one sample needed dither.
    bool dithered() const { return quantiser != nullptr && quantiser->dithered(); }

    const juce::File target;

  private:
    TemporaryFile temporary;
    const bool toStdout;
    std::unique_ptr<Quantiser> quantiser;
    std::vector<std::vector<int>> integers;
    juce::AudioFormat* format;
    platform::TemporaryFileStream* stream = nullptr; // owned by writer
    std::unique_ptr<juce::AudioFormatWriter> writer;
};
} // namespace krvrender
