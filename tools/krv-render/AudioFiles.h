#pragma once

#include "Input.h"
#include "Names.h"
#include "Options.h"
#include "Platform.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <memory>
#include <optional>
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

    int bitsPerSample() const
    {
        return bits == Bits::int8 ? 8 : bits == Bits::int16 ? 16 : bits == Bits::int24 ? 24 : 32;
    }
    std::string describe() const;
};
OutputFormat chooseOutputFormat(const juce::File& target, Bits requested, Bits natural,
                                juce::AudioFormatManager& formats);

// Checks that an output can go into its folder. Throws FileError.
void checkOutputFolder(const juce::File& target);

// Removes temporary files that an earlier run left in `folder` when it was killed (SIGKILL leaves
// no chance to clean up): ours by name, untouched for `minimumAgeSeconds`, and not locked by a
// render still writing them. Returns how many went.
int removeStaleTemporaries(const juce::File& folder, double minimumAgeSeconds = 300.0);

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

// A hidden file beside `target` (".NAME.HEX.part") for as long as this lives: removed when it goes
// and by the interrupt clean-up, unless keep() says it has become the target. Its owner's thread.
class TemporaryFile
{
public:
    explicit TemporaryFile(const juce::File& target);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Marks it as in use, so that another run never takes it for a leftover. Once it exists.
    void lock();
    // Moved into place: nothing is left to remove.
    void keep();

    const juce::File file;

private:
    int slot = -1;
    platform::FileLock fileLock = platform::noLock;
    bool kept = false;
};

// Input that can be read only once, from its start (standard input, a pipe), kept whole in a
// temporary file for as long as the job reads it: a streamed WAV's end and the loudness search's
// repeated passes need all of it. `source` is "-" for standard input, or the pipe's name.
// Throws FileError.
class SpooledInput
{
public:
    explicit SpooledInput(const std::string& source);
    const juce::File& file() const { return temporary.file; }

private:
    TemporaryFile temporary;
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

// Same guarantee for files written by others (the editor picture): `write` fills the temporary file.
void writeAtomically(const juce::File& target, const std::function<bool(const juce::File&)>& write);

// Removes every temporary file still open when the run is interrupted: SIGINT, SIGTERM or SIGHUP, or
// on Windows Ctrl+C, Ctrl+Break or a closed console (several renders may be writing at once).
void installInterruptCleanup();
} // namespace krvrender
