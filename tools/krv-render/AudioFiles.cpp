#include "AudioFiles.h"

#include <FLAC/stream_decoder.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace krvrender
{
namespace fs = std::filesystem;

juce::File resolvePath(const std::string& path)
{
    fs::path p(path);
    std::error_code ec;
    if (p.is_relative())
        p = fs::current_path(ec) / p;
    auto resolved = fs::weakly_canonical(p, ec);
    if (ec)
        resolved = p.lexically_normal();
    // Already free of "." and ".." here, so juce::File's own spelling-based tidying changes nothing.
    return juce::File(juce::String::fromUTF8(resolved.c_str()));
}

bool isSameFile(const juce::File& a, const juce::File& b)
{
    struct stat sa{}, sb{};
    if (::stat(a.getFullPathName().toRawUTF8(), &sa) == 0 && ::stat(b.getFullPathName().toRawUTF8(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return a.getFullPathName() == b.getFullPathName();
}

std::string quoted(const juce::File& f)
{
    // A control character in a file name must not break the one-line message or drive the terminal.
    auto name = f.getFullPathName().toStdString();
    for (auto& c : name)
        if ((unsigned char)c < 0x20 || c == 0x7f)
            c = '?';
    return "'" + name + "'";
}

//==============================================================================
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
        const int got = inner->read(dest, numBytes);
        if (got < numBytes)
            shortRead = true;
        return got;
    }

    bool shortRead = false;

private:
    std::unique_ptr<juce::InputStream> inner;
};

namespace
{
constexpr double lowestRate = 8000.0, highestRate = 384000.0;

// JUCE's FLAC reader skips damaged frames and pads a cut-off stream with silence, so the stream is
// decoded once on its own first: every frame must decode, the count must match the header and the
// audio its MD5 signature.
struct FlacCheck
{
    FLAC__uint64 promised = 0, decoded = 0;
    bool damaged = false;

    static FLAC__StreamDecoderWriteStatus onFrame(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                  const FLAC__int32* const*, void* self)
    {
        static_cast<FlacCheck*>(self)->decoded += frame->header.blocksize;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }
    static void onMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* self)
    {
        if (m->type == FLAC__METADATA_TYPE_STREAMINFO)
            static_cast<FlacCheck*>(self)->promised = m->data.stream_info.total_samples;
    }
    static void onError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* self)
    {
        static_cast<FlacCheck*>(self)->damaged = true;
    }
};

void checkFlacStream(const juce::File& file)
{
    FlacCheck check;
    auto* decoder = FLAC__stream_decoder_new();
    if (decoder == nullptr)
        throw FileError("cannot check " + quoted(file) + ": out of memory");
    FLAC__stream_decoder_set_md5_checking(decoder, true);
    const bool started =
        FLAC__stream_decoder_init_file(decoder, file.getFullPathName().toRawUTF8(), FlacCheck::onFrame,
                                       FlacCheck::onMetadata, FlacCheck::onError,
                                       &check) == FLAC__STREAM_DECODER_INIT_STATUS_OK;
    const bool decoded = started && FLAC__stream_decoder_process_until_end_of_stream(decoder);
    const bool signatureMatches = started && FLAC__stream_decoder_finish(decoder);
    FLAC__stream_decoder_delete(decoder);

    if (!started)
        throw FileError("cannot read " + quoted(file));
    if (check.promised > 0 && check.decoded < check.promised)
        throw FileError(quoted(file) + " is truncated: its header promises " + std::to_string(check.promised) +
                        " samples, the file holds " + std::to_string(check.decoded));
    if (!decoded || check.damaged || !signatureMatches)
        throw FileError(quoted(file) + " is damaged: its FLAC frames do not decode cleanly");
}

std::string bitsName(Bits b)
{
    return b == Bits::int16 ? "16-bit" : b == Bits::int24 ? "24-bit" : "32-bit float";
}

// Temporary file to remove if the process is interrupted. Only an async-signal-safe unlink() may
// touch it from the handler, so it is a plain buffer rather than a juce::File.
char pendingPath[4096];
volatile std::sig_atomic_t pendingSet = 0;

void setPending(const juce::File& f)
{
    const auto* raw = f.getFullPathName().toRawUTF8();
    pendingSet = 0;
    std::strncpy(pendingPath, raw, sizeof(pendingPath) - 1);
    pendingPath[sizeof(pendingPath) - 1] = '\0';
    pendingSet = std::strlen(raw) < sizeof(pendingPath) ? 1 : 0;
}

void clearPending() { pendingSet = 0; }

extern "C" void removePendingAndDie(int sig)
{
    if (pendingSet)
        ::unlink(pendingPath);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

juce::File temporarySibling(const juce::File& target)
{
    auto& random = juce::Random::getSystemRandom();
    for (;;)
    {
        const auto name = "." + target.getFileName() + "." + juce::String::toHexString(random.nextInt()) + ".part";
        const auto candidate = target.getParentDirectory().getChildFile(name);
        if (!candidate.exists())
            return candidate;
    }
}
} // namespace

//==============================================================================
InputFile::InputFile(const juce::File& f, juce::AudioFormatManager& formats) : file(f)
{
    if (!file.exists())
        throw FileError("cannot read " + quoted(file) + ": no such file");
    if (file.isDirectory())
        throw FileError(quoted(file) + " is a folder, not an audio file");

    auto fileStream = std::make_unique<juce::FileInputStream>(file);
    if (fileStream->failedToOpen())
        throw FileError("cannot read " + quoted(file) + ": " +
                        fileStream->getStatus().getErrorMessage().toStdString());

    auto watched = std::make_unique<WatchedStream>(
        std::make_unique<juce::BufferedInputStream>(fileStream.release(), 1 << 16, true));
    stream = watched.get();
    reader.reset(formats.createReaderFor(std::move(watched)));
    if (reader == nullptr)
        throw FileError(quoted(file) + " is not a WAV, AIFF or FLAC file (or its header is damaged)");

    if (reader->numChannels < 1 || reader->numChannels > 2)
        throw FileError(quoted(file) + " has " + std::to_string(reader->numChannels) +
                        " channels; only mono and stereo are supported");
    if (!(reader->sampleRate >= lowestRate && reader->sampleRate <= highestRate))
        throw FileError(quoted(file) + " has a sample rate of " + juce::String(reader->sampleRate).toStdString() +
                        " Hz; 8000 to 384000 Hz are supported");
    if (reader->lengthInSamples < 0)
        throw FileError(quoted(file) + " is damaged: its header gives a negative length");

    if (reader->getFormatName().containsIgnoreCase("FLAC"))
    {
        checkFlacStream(file);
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
    const bool watchesShortReads = !reader->getFormatName().containsIgnoreCase("FLAC");
    if (!reader->read(channels, (int)reader->numChannels, start, numSamples))
        throw FileError("reading " + quoted(file) + " failed");
    if (watchesShortReads && stream->shortRead)
        throw FileError(quoted(file) + " is truncated: its header promises " +
                        std::to_string(reader->lengthInSamples) + " samples but the data ends early");
}

Bits InputFile::naturalBits() const
{
    if (reader->usesFloatingPointData || reader->bitsPerSample >= 32)
        return Bits::float32;
    return reader->bitsPerSample > 16 ? Bits::int24 : Bits::int16;
}

//==============================================================================
std::string OutputFormat::describe() const
{
    return bitsName(bits) + " " + format->getFormatName().upToFirstOccurrenceOf(" ", false, false).toStdString();
}

OutputFormat chooseOutputFormat(const juce::File& target, Bits requested, Bits natural,
                                juce::AudioFormatManager& formats)
{
    const auto extension = target.getFileExtension();
    OutputFormat result;
    if (extension.isNotEmpty())
        result.format = formats.findFormatForFileExtension(extension);
    if (result.format == nullptr)
        throw UsageError(quoted(target) + ": cannot tell the output format from the name; use .wav, .aiff, .aif or .flac");

    // Only WAV stores 32 bits as float; AIFF and FLAC stop at 24.
    const bool holdsFloat = result.format->getFormatName().containsIgnoreCase("WAV");
    auto holds = [&](Bits b) { return b == Bits::float32 ? holdsFloat : true; };

    const Bits wanted = requested == Bits::fromInput ? natural : requested;
    if (holds(wanted))
        result.bits = wanted;
    else if (requested == Bits::fromInput)
        result.bits = Bits::int24;
    else
        throw UsageError("--bits 32f: " + quoted(target) + " is " + result.format->getFormatName().upToFirstOccurrenceOf(" ", false, false).toStdString() +
                         ", which holds 16 or 24 bits");
    return result;
}

void checkOutputFolder(const juce::File& target)
{
    const auto folder = target.getParentDirectory();
    if (!folder.exists())
        throw FileError("output folder " + quoted(folder) + " does not exist");
    if (!folder.isDirectory())
        throw FileError("output folder " + quoted(folder) + " is not a folder");
    if (::access(folder.getFullPathName().toRawUTF8(), W_OK | X_OK) != 0)
        throw FileError("output folder " + quoted(folder) + " is not writable");
}

//==============================================================================
OutputFile::OutputFile(const juce::File& t, const OutputFormat& f, double sampleRate, int numChannels)
    : target(t), temporary(temporarySibling(t)), format(f.format)
{
    setPending(temporary);
    auto fileStream = std::make_unique<juce::FileOutputStream>(temporary);
    if (fileStream->failedToOpen())
    {
        clearPending();
        throw FileError("cannot write into " + quoted(target.getParentDirectory()) + ": " +
                        fileStream->getStatus().getErrorMessage().toStdString());
    }
    stream = fileStream.get();
    const int flacDefaultQuality = 5;
    writer.reset(format->createWriterFor(fileStream.get(), sampleRate, (unsigned int)numChannels,
                                         f.bitsPerSample(), {}, flacDefaultQuality));
    if (writer == nullptr)
    {
        fileStream.reset();
        temporary.deleteFile();
        clearPending();
        throw FileError("cannot write " + quoted(target) + " as " + f.describe() + " at " +
                        juce::String(sampleRate).toStdString() + " Hz");
    }
    fileStream.release();
}

OutputFile::~OutputFile()
{
    writer.reset();
    if (!committed)
        temporary.deleteFile();
    clearPending();
}

void OutputFile::write(const float* const* channels, int numSamples)
{
    if (!writer->writeFromFloatArrays(channels, (int)writer->getNumChannels(), numSamples) ||
        stream->getStatus().failed())
        throw FileError("writing " + quoted(target) + " failed: " + stream->getStatus().getErrorMessage().toStdString());
}

void OutputFile::commit(juce::int64 expectedLength)
{
    const int numChannels = (int)writer->getNumChannels();
    writer->flush();
    stream->flush();
    if (stream->getStatus().failed())
        throw FileError("writing " + quoted(target) + " failed: " + stream->getStatus().getErrorMessage().toStdString());
    writer.reset();

    // The last header write happens in the writer's destructor, which cannot report; reading the
    // file back is the only proof that it is whole.
    {
        std::unique_ptr<juce::AudioFormatReader> check;
        if (auto in = temporary.createInputStream())
            check.reset(format->createReaderFor(in.release(), true));
        if (check == nullptr || check->lengthInSamples != expectedLength || (int)check->numChannels != numChannels)
            throw FileError("writing " + quoted(target) + " failed: the file does not read back complete");
    }

    if (::rename(temporary.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
        throw FileError("cannot replace " + quoted(target) + ": " + std::strerror(errno));
    committed = true;
    clearPending();
}

void writeAtomically(const juce::File& target, const std::function<bool(const juce::File&)>& write)
{
    const auto temporary = temporarySibling(target);
    setPending(temporary);
    const bool written = write(temporary) && temporary.existsAsFile();
    if (!written || ::rename(temporary.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
    {
        const std::string reason = written ? std::strerror(errno) : "the picture could not be encoded";
        temporary.deleteFile();
        clearPending();
        throw FileError("cannot write " + quoted(target) + ": " + reason);
    }
    clearPending();
}

void installInterruptCleanup()
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        std::signal(sig, removePendingAndDie);
}
} // namespace krvrender
