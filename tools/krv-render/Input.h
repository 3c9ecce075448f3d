#pragma once

#include "Options.h"
#include "TemporaryFiles.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <memory>
#include <string>

namespace krvrender
{
// An input opened through JUCE's readers and checked before any audio is rendered: a header that
// promises more audio than the file holds is an error here, not silence at the end, and a header
// the reader would misread is refused (InputHeader.h). Every block it hands on was filled by the
// reader. One job's thread at a time.
class InputFile
{
  public:
    // A fresh stream over the input's bytes from their start; called more than once.
    using Opener = std::function<std::unique_ptr<juce::InputStream>()>;

    // Throws FileError with a message that names the file.
    InputFile(const juce::File& file, juce::AudioFormatManager& formats);
    // `name` is the input as messages quote it.
    InputFile(const std::string& name, const Opener& open, juce::AudioFormatManager& formats);
    ~InputFile();

    // Opens `file` for the constructor above; throws FileError for a missing file or a folder.
    static Opener opener(const juce::File& file);

    // Throws FileError if the data turns out shorter than the header said.
    void read(float* const* channels, juce::int64 start, int numSamples);

    int numChannels() const { return (int)reader->numChannels; }
    double sampleRate() const { return reader->sampleRate; }
    juce::int64 length() const { return reader->lengthInSamples; }
    Bits naturalBits() const;

  private:
    class WatchedStream;
    const std::string name;
    WatchedStream* stream = nullptr; // owned by reader
    std::unique_ptr<juce::AudioFormatReader> reader;
    bool isFlac = false;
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
} // namespace krvrender
