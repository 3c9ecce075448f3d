/*
 * Picks a container and bit depth for the output, checks its folder, and writes the audio so that
 * a target appears whole or not at all. chooseOutputFormat settles an OutputFormat, which the
 * OutputFile constructor turns into a writer on a temporary file. Blocks then pass through write,
 * by way of a Quantiser for integer depths, and commit verifies the finished file before moving it
 * over the target or copying it to standard output. commit must come last, because it destroys the
 * writer that write needs. Failures are thrown as UsageError or FileError.
 */
#include "Output.h"

#include "Names.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace krvrender
{

//==============================================================================
std::string OutputFormat::describe() const
{
    // Keeps the first word of the format's name, so "WAV file" becomes "WAV".
    return std::string(formOf(bits).name) + " " +
           format->getFormatName().upToFirstOccurrenceOf(" ", false, false).toStdString();
}

OutputFormat chooseOutputFormat(const juce::File& target, Bits requested, Bits natural,
                                juce::AudioFormatManager& formats)
{
    const auto extension = target.getFileExtension();
    OutputFormat result;
    if (extension.isNotEmpty())
        result.format = formats.findFormatForFileExtension(extension);
    if (result.format == nullptr)
        throw UsageError(quoted(target) +
                         ": cannot tell the output format from the name; use .wav, .aiff, .aif or .flac");

    // Only WAV stores 32 bits as float; AIFF and FLAC stop at 24, and FLAC starts at 16.
    const bool holdsFloat = result.format->getFormatName().containsIgnoreCase("WAV");
    const auto depths = result.format->getPossibleBitDepths();
    // 32 bits is decided by the container's name, not its depth list, because a listed depth of 32
    // does not tell float from integer.
    auto holds = [&](Bits b) {
        return b == Bits::float32 ? holdsFloat
                                  : depths.contains(OutputFormat{result.format, b}.bitsPerSample());
    };

    // An explicit request the container cannot hold is an error, but a depth taken from the input
    // gives way. Towards FLAC, an 8-bit input goes up to 16 bits and a float input comes down to
    // 24.
    const Bits wanted = requested == Bits::fromInput ? natural : requested;
    if (holds(wanted))
        result.bits = wanted;
    else if (requested == Bits::fromInput)
        result.bits = wanted == Bits::int8 ? Bits::int16 : Bits::int24;
    else
        throw UsageError(
            "--bits 32f: " + quoted(target) + " is " +
            result.format->getFormatName().upToFirstOccurrenceOf(" ", false, false).toStdString() +
            ", which holds 16 or 24 bits");
    return result;
}

void checkOutputFolder(const juce::File& target)
{
    const auto folder = target.getParentDirectory();
    // Tested from the general to the particular, so the message names the real obstacle: a missing
    // folder is not reported as unwritable.
    if (!folder.exists())
        throw FileError("output folder " + quoted(folder) + " does not exist");
    if (!folder.isDirectory())
        throw FileError("output folder " + quoted(folder) + " is not a folder");
    if (!platform::folderIsWritable(folder))
        throw FileError("output folder " + quoted(folder) + " is not writable");
}

//==============================================================================
Quantiser::Quantiser(int bits, bool d, std::uint64_t seed)
    : scale(std::ldexp(1.0, bits - 1)), lowest(-scale), highest(scale - 1.0), shift(32 - bits), dither(d),
      state(seed | 1)
{
}

// xorshift64*: uniform in [0, 1), the same sequence everywhere.
double Quantiser::next()
{
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53, so 1.0
    // itself cannot come out.
    return (double)((state * 0x2545F4914F6CDD1DULL) >> 11) * 0x1.0p-53;
}

int Quantiser::toInt(float sample)
{
    // The readers scale by 1 / 2^(bits-1); writing with the same factor (not 2^(bits-1) - 1) is what
    // makes unchanged audio come back bit for bit.
    const double exact = (double)sample * scale;
    double value = std::floor(exact);
    // A whole number here means the sample is already on the grid, and it draws nothing from the
    // noise generator. At 16 bits, 0.5 gives exactly 16384.
    if (value != exact)
    {
        if (dither)
        {
            // The difference of two uniform draws lies between -1 and 1 LSB with a triangular
            // distribution; adding 0.5 before floor rounds to the nearest step.
            value = std::floor(exact + next() - next() + 0.5);
            ++ditheredSamples;
        }
        else
        {
            value = std::floor(exact + 0.5);
        }
    }
    // Full scale has no positive counterpart: at 16 bits, 1.0 gives 32768 and is held at 32767.
    // Clamping after the dither also catches noise that pushes a peak over the edge.
    value = std::clamp(value, lowest, highest);
    // Shifted as unsigned so that negative values move up without signed overflow; 16384 at 16
    // bits becomes 0x40000000.
    return (int)((std::uint32_t)(std::int32_t)value << shift);
}

//==============================================================================
OutputFile::OutputFile(const juce::File& t, const OutputFormat& f, double sampleRate, int numChannels,
                       Dither dither, bool stdoutOnly)
    : target(t), temporary(t), toStdout(stdoutOnly), format(f.format)
{
    auto fileStream = std::make_unique<platform::TemporaryFileStream>(temporary.file);
    if (fileStream->failedToOpen())
        throw FileError("cannot write into " + quoted(target.getParentDirectory()) + ": " +
                        fileStream->getStatus().getErrorMessage().toStdString());
    temporary.lock(); // held while writing: another run knows it is not stale
    if (f.bits != Bits::float32)
    {
        quantiser = std::make_unique<Quantiser>(f.bitsPerSample(), dither == Dither::tpdf);
        integers.assign((size_t)numChannels, {});
    }
    // Kept as a plain pointer because write and commit need the stream's own error status after
    // the writer has taken it over.
    stream = fileStream.get();
    const int flacDefaultQuality = 5;
    writer.reset(format->createWriterFor(fileStream.get(), sampleRate, (unsigned int)numChannels,
                                         f.bitsPerSample(), {}, flacDefaultQuality));
    if (writer == nullptr)
        throw FileError("cannot write " + quoted(target) + " as " + f.describe() + " at " +
                        juce::String(sampleRate).toStdString() + " Hz");
    // Ownership passes to the writer only once it exists. Until here the unique_ptr still closes
    // the stream if creation fails.
    fileStream.release();
}

// The writer closes its stream before the temporary file goes.
OutputFile::~OutputFile()
{
    writer.reset();
}

void OutputFile::write(const float* const* channels, int numSamples)
{
    const int numChannels = (int)writer->getNumChannels();
    bool written = false;
    if (quantiser == nullptr)
    {
        written = writer->writeFromFloatArrays(channels, numChannels, numSamples);
    }
    else
    {
        // Interleaved in time, so the noise sequence does not depend on the block size.
        const int* pointers[3] = {};
        for (int c = 0; c < numChannels; ++c)
        {
            integers[(size_t)c].resize((size_t)numSamples);
            pointers[c] = integers[(size_t)c].data();
        }
        for (int i = 0; i < numSamples; ++i)
            for (int c = 0; c < numChannels; ++c)
                integers[(size_t)c][(size_t)i] = quantiser->toInt(channels[c][i]);
        written = writer->write(pointers, numSamples);
    }
    if (!written || stream->getStatus().failed())
        throw FileError("writing " + quoted(target) +
                        " failed: " + stream->getStatus().getErrorMessage().toStdString());
}

void OutputFile::commit(juce::int64 expectedLength)
{
    // Read now, since the writer is gone by the time the check compares it.
    const int numChannels = (int)writer->getNumChannels();
    writer->flush();
    stream->flush();
    if (stream->getStatus().failed())
        throw FileError("writing " + quoted(target) +
                        " failed: " + stream->getStatus().getErrorMessage().toStdString());
    writer.reset();

    // The last header write happens in the writer's destructor, which cannot report; reading the
    // file back is the only proof that it is whole.
    {
        // The reader lives only in this block, so the file is closed again before it is copied or
        // moved.
        std::unique_ptr<juce::AudioFormatReader> check;
        if (auto in = temporary.file.createInputStream())
            check.reset(format->createReaderFor(in.release(), true));
        if (check == nullptr || check->lengthInSamples != expectedLength ||
            (int)check->numChannels != numChannels)
            throw FileError("writing " + quoted(target) + " failed: the file does not read back complete");
    }

    if (toStdout)
    {
        juce::FileInputStream in(temporary.file);
        std::vector<char> buffer(1 << 16);
        bool failed = in.failedToOpen();
        for (int n; !failed && (n = in.read(buffer.data(), (int)buffer.size())) > 0;)
            failed = std::fwrite(buffer.data(), 1, (size_t)n, stdout) != (size_t)n;
        // stdio buffers its output, so a full disk or closed pipe may not show until the flush.
        if (failed || std::fflush(stdout) != 0)
            throw FileError("writing to standard output failed");
        return;
    }
    if (const auto problem = platform::replaceFile(temporary.file, target); !problem.empty())
        throw FileError("cannot replace " + quoted(target) + ": " + problem);
    // Reached only after the replacement succeeded; on a throw above, the temporary file is still
    // ours to remove.
    temporary.keep();
}
} // namespace krvrender
