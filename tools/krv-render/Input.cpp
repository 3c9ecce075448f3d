#include "Input.h"

#include "InputHeader.h"
#include "Names.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace krvrender
{
// Records whether the reader ever got fewer bytes than it asked for. WAV and AIFF readers ask for
// exactly the bytes their header promises and fill a shortfall with silence without a word.
class InputFile::WatchedStream : public juce::InputStream
{
  public:
    explicit WatchedStream(std::unique_ptr<juce::InputStream> s) : inner(std::move(s)) {}

    juce::int64 getTotalLength() override { return inner->getTotalLength(); }
    bool isExhausted() override { return inner->isExhausted(); }
    juce::int64 getPosition() override { return inner->getPosition(); }
    bool setPosition(juce::int64 pos) override { return inner->setPosition(pos); }
    int read(void* dest, int numBytes) override
    {
        const auto start = inner->getPosition();
        const int got = inner->read(dest, numBytes);
        if (got < numBytes)
            shortRead = true;
        for (const auto& patch : patches)
            for (int k = 0; k < patch.size; ++k)
                if (const auto at = patch.position + k - start; at >= 0 && at < got)
                    static_cast<char*>(dest)[at] = (char)patch.bytes[(size_t)k];
        return got;
    }

    // Header fields the reader sees corrected (checkHeader).
    std::vector<HeaderPatch> patches;
    bool shortRead = false;

  private:
    std::unique_ptr<juce::InputStream> inner;
};

namespace
{
// JUCE's FLAC reader skips damaged frames and pads a cut-off stream with silence, so the stream is
// decoded once on its own first: every frame must decode, the count must match the header and the
// audio its MD5 signature.
struct FlacCheck
{
    juce::InputStream& in;
    FLAC__uint64 promised = 0, decoded = 0;
    bool damaged = false;

    static FlacCheck& of(void* self) { return *static_cast<FlacCheck*>(self); }
    static FLAC__StreamDecoderReadStatus onRead(const FLAC__StreamDecoder*, FLAC__byte* buffer, size_t* bytes,
                                                void* self)
    {
        const int want = (int)std::min<size_t>(*bytes, 1 << 20);
        const int got = of(self).in.read(buffer, want);
        *bytes = (size_t)std::max(got, 0);
        return got > 0 ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE
                       : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    static FLAC__StreamDecoderSeekStatus onSeek(const FLAC__StreamDecoder*, FLAC__uint64 to, void* self)
    {
        return of(self).in.setPosition((juce::int64)to) ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
                                                        : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    }
    static FLAC__StreamDecoderTellStatus onTell(const FLAC__StreamDecoder*, FLAC__uint64* at, void* self)
    {
        *at = (FLAC__uint64)of(self).in.getPosition();
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }
    static FLAC__StreamDecoderLengthStatus onLength(const FLAC__StreamDecoder*, FLAC__uint64* length,
                                                    void* self)
    {
        *length = (FLAC__uint64)of(self).in.getTotalLength();
        return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
    }
    static FLAC__bool onEof(const FLAC__StreamDecoder*, void* self) { return of(self).in.isExhausted(); }
    static FLAC__StreamDecoderWriteStatus onFrame(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                  const FLAC__int32* const*, void* self)
    {
        of(self).decoded += frame->header.blocksize;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }
    static void onMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* self)
    {
        if (m->type == FLAC__METADATA_TYPE_STREAMINFO)
            of(self).promised = m->data.stream_info.total_samples;
    }
    static void onError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* self)
    {
        of(self).damaged = true;
    }
};

void checkFlacStream(const std::string& name, juce::InputStream& in)
{
    FlacCheck check{in};
    auto* decoder = FLAC__stream_decoder_new();
    if (decoder == nullptr)
        throw FileError("cannot check " + name + ": out of memory");
    FLAC__stream_decoder_set_md5_checking(decoder, true);
    const bool started = FLAC__stream_decoder_init_stream(
                             decoder, FlacCheck::onRead, FlacCheck::onSeek, FlacCheck::onTell,
                             FlacCheck::onLength, FlacCheck::onEof, FlacCheck::onFrame, FlacCheck::onMetadata,
                             FlacCheck::onError, &check) == FLAC__STREAM_DECODER_INIT_STATUS_OK;
    const bool decoded = started && FLAC__stream_decoder_process_until_end_of_stream(decoder);
    const bool signatureMatches = started && FLAC__stream_decoder_finish(decoder);
    FLAC__stream_decoder_delete(decoder);

    if (!started)
        throw FileError("cannot read " + name);
    if (check.promised > 0 && check.decoded < check.promised)
        throw FileError(name + " is truncated: its header promises " + std::to_string(check.promised) +
                        " samples, the file holds " + std::to_string(check.decoded));
    if (!decoded || check.damaged || !signatureMatches)
        throw FileError(name + " is damaged: its FLAC frames do not decode cleanly");
}

// 64-bit float WAV, which JUCE's WAV reader refuses: frames of little-endian doubles, narrowed to
// the float the render works in.
class Float64WavReader : public juce::AudioFormatReader
{
  public:
    Float64WavReader(juce::InputStream* in, const Float64Data& d)
        : juce::AudioFormatReader(in, "WAV file"), data(d)
    {
        sampleRate = d.sampleRate;
        bitsPerSample = 64;
        lengthInSamples = d.frames;
        numChannels = (unsigned int)d.numChannels;
        usesFloatingPointData = true;
    }

    bool readSamples(int* const* dest, int numDestChannels, int offset, juce::int64 startSampleInFile,
                     int numSamples) override
    {
        clearSamplesBeyondAvailableLength(dest, numDestChannels, offset, startSampleInFile, numSamples,
                                          lengthInSamples);
        const int frameBytes = 8 * (int)numChannels;
        if (numSamples <= 0 || !input->setPosition(data.start + startSampleInFile * frameBytes))
            return numSamples <= 0;
        while (numSamples > 0)
        {
            const int n = std::min(numSamples, (int)sizeof(bytes) / frameBytes);
            const int want = n * frameBytes;
            const int got = std::max(input->read(bytes, want), 0);
            std::fill(bytes + got, bytes + want, (unsigned char)0);
            for (int c = 0; c < numDestChannels; ++c)
            {
                if (dest[c] == nullptr)
                    continue;
                auto* out = reinterpret_cast<float*>(dest[c]) + offset;
                for (int i = 0; i < n; ++i)
                {
                    if (c >= (int)numChannels)
                    {
                        out[i] = 0.0f;
                        continue;
                    }
                    const unsigned char* p = bytes + (size_t)(i * frameBytes + c * 8);
                    std::uint64_t bits = 0;
                    for (int k = 7; k >= 0; --k)
                        bits = bits << 8 | p[k];
                    double value;
                    std::memcpy(&value, &bits, sizeof(value));
                    out[i] = (float)value;
                }
            }
            offset += n;
            numSamples -= n;
        }
        return true;
    }

  private:
    const Float64Data data;
    unsigned char bytes[1 << 14];
};

} // namespace

InputFile::Opener InputFile::opener(const juce::File& file)
{
    if (!file.exists())
        throw FileError("cannot read " + quoted(file) + ": no such file");
    if (file.isDirectory())
        throw FileError(quoted(file) + " is a folder, not an audio file");
    return [file]() -> std::unique_ptr<juce::InputStream>
    {
        auto in = std::make_unique<juce::FileInputStream>(file);
        if (in->failedToOpen())
            throw FileError("cannot read " + quoted(file) + ": " +
                            in->getStatus().getErrorMessage().toStdString());
        return std::make_unique<juce::BufferedInputStream>(in.release(), 1 << 16, true);
    };
}

//==============================================================================
InputFile::InputFile(const juce::File& f, juce::AudioFormatManager& formats)
    : InputFile(quoted(f), opener(f), formats)
{
}

InputFile::InputFile(const std::string& n, const Opener& open, juce::AudioFormatManager& formats) : name(n)
{
    HeaderCheck header;
    {
        auto in = open();
        header = checkHeader(*in, name);
    }
    auto watched = std::make_unique<WatchedStream>(open());
    watched->patches = header.patches;
    stream = watched.get();
    if (header.float64)
        reader = std::make_unique<Float64WavReader>(watched.release(), *header.float64);
    else
        reader.reset(formats.createReaderFor(std::move(watched)));
    if (reader == nullptr)
        throw FileError(name + " is not a WAV, AIFF or FLAC file (or its header is damaged)");

    // Mostly settled by checkHeader already; FLAC comes here unchecked.
    if (reader->numChannels < 1 || reader->numChannels > 2)
        throw FileError(name + " has " + std::to_string(reader->numChannels) +
                        " channels; only mono and stereo are supported");
    if (!(reader->sampleRate >= 8000.0 && reader->sampleRate <= 384000.0))
        throw FileError(name + " has a sample rate of " + juce::String(reader->sampleRate).toStdString() +
                        " Hz; 8000 to 384000 Hz are supported");
    if (reader->lengthInSamples < 0)
        throw FileError(name + " is damaged: its header gives a negative length");

    isFlac = reader->getFormatName().containsIgnoreCase("FLAC");
    if (isFlac)
    {
        auto in = open();
        checkFlacStream(name, *in);
    }
    else if (reader->lengthInSamples > 0)
    {
        // Reading the last frame first turns a cut-off file into an error before any output exists.
        juce::AudioBuffer<float> last((int)reader->numChannels, 1);
        stream->shortRead = false;
        read(last.getArrayOfWritePointers(), reader->lengthInSamples - 1, 1);
    }
}

InputFile::~InputFile() = default;

void InputFile::read(float* const* channels, juce::int64 start, int numSamples)
{
    // The header checks leave no form the readers skip; should one slip through, it reads as
    // silence rather than as what the buffer held before (another file's audio, in a batch).
    for (int c = 0; c < numChannels(); ++c)
        juce::FloatVectorOperations::clear(channels[c], numSamples);
    if (!reader->read(channels, (int)reader->numChannels, start, numSamples))
        throw FileError("reading " + name + " failed");
    if (!isFlac && stream->shortRead)
        throw FileError(name + " is truncated: its header promises " +
                        std::to_string(reader->lengthInSamples) + " samples but the data ends early");
}

Bits InputFile::naturalBits() const
{
    if (reader->usesFloatingPointData || reader->bitsPerSample >= 32)
        return Bits::float32;
    return reader->bitsPerSample > 16 ? Bits::int24 : reader->bitsPerSample > 8 ? Bits::int16 : Bits::int8;
}

//==============================================================================
SpooledInput::SpooledInput(const std::string& source)
    : temporary(juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("krv-render-input"))
{
    const bool standardInput = source == "-";
    const auto name = standardInput ? std::string("standard input") : quoted(source);
    std::FILE* in = standardInput ? stdin : std::fopen(source.c_str(), "rb");
    if (in == nullptr)
        throw FileError("cannot read " + name + ": " + std::strerror(errno));
    platform::TemporaryFileStream out(temporary.file);
    if (out.failedToOpen())
    {
        if (!standardInput)
            std::fclose(in);
        throw FileError("cannot keep " + name + " in " + quoted(temporary.file.getParentDirectory()) + ": " +
                        out.getStatus().getErrorMessage().toStdString());
    }
    temporary.lock();
    std::vector<char> buffer(1 << 16);
    bool failed = false;
    for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0;)
        if (!out.write(buffer.data(), n))
            failed = true;
    const bool readFailed = std::ferror(in) != 0;
    if (!standardInput)
        std::fclose(in);
    out.flush();
    if (readFailed)
        throw FileError("reading " + name + " failed");
    if (failed || out.getStatus().failed())
        throw FileError("cannot keep " + name + " in " + quoted(temporary.file.getParentDirectory()) + ": " +
                        out.getStatus().getErrorMessage().toStdString());
}
} // namespace krvrender
