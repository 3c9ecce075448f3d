#pragma once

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
// Where a command-line path really points: symlinks and "..", resolved by the file system rather
// than by spelling, so that two names of one file compare equal. Relative to the working folder.
juce::File resolvePath(const std::string& path);

// True when both name the same existing file (also through hard links), or resolve to one path.
bool isSameFile(const juce::File& a, const juce::File& b);

// Quoted for messages: 'name'.
std::string quoted(const juce::File& f);
std::string quoted(const std::string& rawName);

// Why a command-line name cannot be used as a file name here, or nothing. Names pass through
// juce::File, which holds Unicode text: bytes that are not UTF-8 (a Latin-1 name) cannot make the
// round trip back to the same file.
std::optional<std::string> nameProblem(const std::string& rawName);

// An input file opened through JUCE's readers and checked before any audio is rendered: a header
// that promises more audio than the file holds is an error here, not silence at the end.
class InputFile
{
public:
    // Throws FileError with a message that names the file.
    InputFile(const juce::File& file, juce::AudioFormatManager& formats);
    ~InputFile();

    // Throws FileError if the data turns out shorter than the header said.
    void read(float* const* channels, juce::int64 start, int numSamples);

    int numChannels() const { return (int)reader->numChannels; }
    double sampleRate() const { return reader->sampleRate; }
    juce::int64 length() const { return reader->lengthInSamples; }
    Bits naturalBits() const;

    const juce::File file;

private:
    class WatchedStream;
    WatchedStream* stream = nullptr; // owned by reader
    std::unique_ptr<juce::AudioFormatReader> reader;
};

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

// Audio goes to a hidden temporary file beside the target and replaces the target only when it is
// complete and reads back with the right length; a failure or an interrupt leaves no trace of it.
class OutputFile
{
public:
    OutputFile(const juce::File& target, const OutputFormat& format, double sampleRate, int numChannels,
               Dither dither);
    ~OutputFile();

    void write(const float* const* channels, int numSamples);
    void commit(juce::int64 expectedLength);

    // True when at least one sample needed dither.
    bool dithered() const { return quantiser != nullptr && quantiser->dithered(); }

    const juce::File target;

private:
    juce::File temporary;
    int pendingSlot = -1;
    platform::FileLock lock = platform::noLock; // held while writing: another run knows it is not stale
    std::unique_ptr<Quantiser> quantiser;
    std::vector<std::vector<int>> integers;
    juce::AudioFormat* format;
    platform::TemporaryFileStream* stream = nullptr; // owned by writer
    std::unique_ptr<juce::AudioFormatWriter> writer;
    bool committed = false;
};

// Same guarantee for files written by others (the editor picture): `write` fills the temporary file.
void writeAtomically(const juce::File& target, const std::function<bool(const juce::File&)>& write);

// Removes every temporary file still open when the run is interrupted: SIGINT, SIGTERM or SIGHUP, or
// on Windows Ctrl+C, Ctrl+Break or a closed console (several renders may be writing at once).
void installInterruptCleanup();
} // namespace krvrender
