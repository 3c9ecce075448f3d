#include "AudioFiles.h"

#include "Platform.h"

#include <FLAC/stream_decoder.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <regex>
#include <cstring>
#include <filesystem>

namespace krvrender
{
namespace fs = std::filesystem;

juce::File resolvePath(const std::string& path)
{
    // Command-line names are UTF-8 (nameProblem); Windows would read a plain string in its ANSI code page.
    auto p = fs::u8path(path);
    std::error_code ec;
    if (p.is_relative())
        p = fs::current_path(ec) / p;
    auto resolved = fs::weakly_canonical(p, ec);
    if (ec)
        resolved = p.lexically_normal();
    // Already free of "." and ".." here, so juce::File's own spelling-based tidying changes nothing.
    return juce::File(juce::String::fromUTF8(resolved.u8string().c_str()));
}

bool isSameFile(const juce::File& a, const juce::File& b)
{
    if (const auto same = platform::sameExistingFile(a, b))
        return *same;
    return a.getFullPathName() == b.getFullPathName();
}

namespace
{
// Length of the well-formed UTF-8 sequence at p, or 0.
int utf8SequenceLength(const unsigned char* p, const unsigned char* end)
{
    const unsigned char c = *p;
    if (c < 0x80)
        return 1;
    const int length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || end - p < length || c == 0xC0 || c == 0xC1 || c > 0xF4)
        return 0;
    for (int k = 1; k < length; ++k)
        if ((p[k] & 0xC0) != 0x80)
            return 0;
    return length;
}
} // namespace

std::string quoted(const std::string& raw)
{
    // A control character in a file name must not break the one-line message or drive the
    // terminal, and a stray byte must not garble it.
    std::string name;
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    const auto* end = p + raw.size();
    while (p < end)
    {
        const int length = utf8SequenceLength(p, end);
        if (length == 0 || *p < 0x20 || *p == 0x7f)
        {
            name += '?';
            ++p;
            continue;
        }
        name.append(reinterpret_cast<const char*>(p), (size_t)length);
        p += length;
    }
    return "'" + name + "'";
}

std::string quoted(const juce::File& f) { return quoted(f.getFullPathName().toStdString()); }

std::optional<std::string> nameProblem(const std::string& raw)
{
    const auto* begin = reinterpret_cast<const unsigned char*>(raw.data());
    const auto* end = begin + raw.size();
    for (const auto* p = begin; p < end;)
    {
        const int length = utf8SequenceLength(p, end);
        if (length == 0)
        {
            char where[96];
            std::snprintf(where, sizeof(where), "byte 0x%02X at position %d", *p, (int)(p - begin) + 1);
            return quoted(raw) + ": the name is not valid UTF-8 (" + where +
                   ", Latin-1 perhaps); krv-render handles UTF-8 file names only, so rename it to UTF-8";
        }
        p += length;
    }
    return std::nullopt;
}

//==============================================================================
// Four bytes of a file's header that its reader is shown differently.
struct HeaderPatch
{
    juce::int64 position;
    std::array<unsigned char, 4> bytes;
};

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
            for (int k = 0; k < 4; ++k)
                if (const auto at = patch.position + k - start; at >= 0 && at < got)
                    static_cast<char*>(dest)[at] = (char)patch.bytes[(size_t)k];
        return got;
    }

    // Header fields the reader sees corrected: a streamed WAV's size placeholders.
    std::vector<HeaderPatch> patches;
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
    return b == Bits::int8 ? "8-bit" : b == Bits::int16 ? "16-bit" : b == Bits::int24 ? "24-bit" : "32-bit float";
}

// Temporary files to remove if the process is interrupted, one slot per file being written. Only
// what is safe in a signal handler may touch them from there, so they are plain buffers guarded by
// lock-free flags rather than juce::Files.
constexpr int pendingSlots = maxJobs + 2;
char pendingPaths[pendingSlots][4096];
std::atomic<int> pendingState[pendingSlots]; // 0 free, 1 being filled, 2 set
static_assert(std::atomic<int>::is_always_lock_free);

int setPending(const juce::File& f)
{
    const auto* raw = f.getFullPathName().toRawUTF8();
    if (std::strlen(raw) >= sizeof(pendingPaths[0]))
        return -1;
    for (int i = 0; i < pendingSlots; ++i)
    {
        int expected = 0;
        if (pendingState[i].compare_exchange_strong(expected, 1))
        {
            std::strcpy(pendingPaths[i], raw);
            pendingState[i].store(2);
            return i;
        }
    }
    return -1;
}

void clearPending(int& slot)
{
    if (slot >= 0)
        pendingState[slot].store(0);
    slot = -1;
}

void removePending()
{
    for (int i = 0; i < pendingSlots; ++i)
        if (pendingState[i].load() == 2)
            platform::removeFile(pendingPaths[i]);
}

// ".NAME.HEX.part": what temporarySibling makes, and all that removeStaleTemporaries may touch.
bool isOurTemporaryName(const std::string& name)
{
    static const std::regex pattern(R"(\..+\.[0-9a-f]{1,8}\.part)");
    return std::regex_match(name, pattern);
}

//==============================================================================
// WAV headers as tools that write to a pipe leave them: they cannot seek back to fill in the sizes,
// so the RIFF and data sizes hold a placeholder (0xFFFFFFFF, 0, or a size larger than the file)
// and the audio runs to the end of the file. JUCE would take the placeholder literally; the sizes
// it reads are corrected here instead. A header that is consistent and promises more than the
// file holds is real truncation, and is left for the reader's checks to refuse.
std::uint32_t littleEndian32(const unsigned char* p)
{
    return (std::uint32_t)p[0] | (std::uint32_t)p[1] << 8 | (std::uint32_t)p[2] << 16 | (std::uint32_t)p[3] << 24;
}

std::vector<HeaderPatch> inspectWavHeader(const juce::File& file)
{
    constexpr std::uint32_t unknownSize = 0xFFFFFFFFu;
    juce::FileInputStream in(file);
    if (in.failedToOpen())
        return {};
    const juce::int64 fileLength = in.getTotalLength();
    unsigned char head[12];
    if (in.read(head, 12) != 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return {}; // not a RIFF WAVE (RF64 carries 64-bit sizes; JUCE reads it as it is)

    const std::uint32_t riffSize = littleEndian32(head + 4);
    const bool riffUnknown = riffSize == 0 || riffSize == unknownSize;
    auto truncated = [&](const std::string& what) {
        return FileError(quoted(file) + " is truncated: " + what);
    };

    juce::int64 position = 12;
    int blockAlign = 0;
    for (;;)
    {
        if (position >= fileLength && !riffUnknown && (juce::int64)riffSize + 8 <= position)
            throw FileError(quoted(file) + " is damaged: it has no audio data chunk");
        if (position >= fileLength)
            throw truncated("the file ends before its audio data");
        unsigned char chunk[8];
        in.setPosition(position);
        if (position + 8 > fileLength || in.read(chunk, 8) != 8)
            throw truncated("the file ends inside a chunk header");
        const std::uint32_t size = littleEndian32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16)
        {
            unsigned char format[16];
            if (in.read(format, 16) == 16)
                blockAlign = format[12] | format[13] << 8;
        }
        if (std::memcmp(chunk, "data", 4) != 0)
        {
            position += 8 + (juce::int64)size + (size & 1);
            continue;
        }

        const juce::int64 dataStart = position + 8;
        const juce::int64 available = fileLength - dataStart;
        const bool oddSize = blockAlign > 0 && size % (std::uint32_t)blockAlign != 0;
        // A finished header's RIFF size covers its data chunk, which holds whole frames; a header
        // that says more than the file holds and is finished in that sense was cut short.
        const bool riffCoversData = !riffUnknown && (juce::int64)riffSize + 8 >= dataStart + (juce::int64)size;
        const bool streamed =
            size == unknownSize ||
            (size == 0 && available >= std::max(blockAlign, 1) &&
             (riffUnknown || (juce::int64)riffSize + 8 < fileLength)) ||
            ((juce::int64)size > available && (!riffCoversData || oddSize));
        std::vector<HeaderPatch> patches;
        auto patch = [&](juce::int64 at, juce::int64 value) {
            const auto v = (std::uint32_t)std::min<juce::int64>(value, unknownSize);
            patches.push_back({at, {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16),
                                    (unsigned char)(v >> 24)}});
        };
        if (streamed)
        {
            const juce::int64 frame = std::max(blockAlign, 1);
            const juce::int64 whole = std::min<juce::int64>(available, unknownSize - unknownSize % frame);
            patch(position + 4, whole - whole % frame);
        }
        // JUCE stops looking for chunks where the RIFF size says the file ends: 0 would hide all.
        if (streamed || riffSize == 0)
            patch(4, fileLength - 8);
        return patches;
    }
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
    watched->patches = inspectWavHeader(file);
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
    return reader->bitsPerSample > 16 ? Bits::int24 : reader->bitsPerSample > 8 ? Bits::int16 : Bits::int8;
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

    // Only WAV stores 32 bits as float; AIFF and FLAC stop at 24, and FLAC starts at 16.
    const bool holdsFloat = result.format->getFormatName().containsIgnoreCase("WAV");
    const auto depths = result.format->getPossibleBitDepths();
    auto holds = [&](Bits b) {
        return b == Bits::float32 ? holdsFloat : depths.contains(OutputFormat{result.format, b}.bitsPerSample());
    };

    const Bits wanted = requested == Bits::fromInput ? natural : requested;
    if (holds(wanted))
        result.bits = wanted;
    else if (requested == Bits::fromInput)
        result.bits = wanted == Bits::int8 ? Bits::int16 : Bits::int24;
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
    if (!platform::folderIsWritable(folder))
        throw FileError("output folder " + quoted(folder) + " is not writable");
}

int removeStaleTemporaries(const juce::File& folder, double minimumAgeSeconds)
{
    int removed = 0;
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(fs::u8path(folder.getFullPathName().toStdString()), ec), end; !ec && it != end;
         it.increment(ec))
    {
        const auto& entry = *it;
        if (!isOurTemporaryName(entry.path().filename().u8string()) || !entry.is_regular_file(ec))
            continue;
        const auto written = fs::last_write_time(entry.path(), ec);
        if (ec || std::chrono::duration<double>(now - written).count() < minimumAgeSeconds)
            continue;
        const auto path = entry.path().u8string();
        auto lock = platform::lockFile(juce::File(juce::String::fromUTF8(path.c_str())));
        if (lock == platform::noLock)
            continue; // a render is writing it
        // Unlinked while locked, so a render cannot start on it between the check and the removal.
        if (platform::removeFile(path.c_str()))
            ++removed;
        platform::unlockFile(lock);
    }
    return removed;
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
    return (double)((state * 0x2545F4914F6CDD1DULL) >> 11) * 0x1.0p-53;
}

int Quantiser::toInt(float sample)
{
    // The readers scale by 1 / 2^(bits-1); writing with the same factor (not 2^(bits-1) - 1) is what
    // makes unchanged audio come back bit for bit.
    const double exact = (double)sample * scale;
    double value = std::floor(exact);
    if (value != exact)
    {
        if (dither)
        {
            value = std::floor(exact + next() - next() + 0.5);
            ++ditheredSamples;
        }
        else
        {
            value = std::floor(exact + 0.5);
        }
    }
    value = std::clamp(value, lowest, highest);
    return (int)((std::uint32_t)(std::int32_t)value << shift);
}

//==============================================================================
OutputFile::OutputFile(const juce::File& t, const OutputFormat& f, double sampleRate, int numChannels, Dither dither)
    : target(t), temporary(temporarySibling(t)), format(f.format)
{
    pendingSlot = setPending(temporary);
    auto fileStream = std::make_unique<platform::TemporaryFileStream>(temporary);
    if (!fileStream->failedToOpen())
        lock = platform::lockFile(temporary);
    if (f.bits != Bits::float32)
    {
        quantiser = std::make_unique<Quantiser>(f.bitsPerSample(), dither == Dither::tpdf);
        integers.assign((size_t)numChannels, {});
    }
    if (fileStream->failedToOpen())
    {
        clearPending(pendingSlot);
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
        platform::unlockFile(lock);
        clearPending(pendingSlot);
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
    platform::unlockFile(lock);
    clearPending(pendingSlot);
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

    if (const auto problem = platform::replaceFile(temporary, target); !problem.empty())
        throw FileError("cannot replace " + quoted(target) + ": " + problem);
    committed = true;
    platform::unlockFile(lock);
    clearPending(pendingSlot);
}

void writeAtomically(const juce::File& target, const std::function<bool(const juce::File&)>& write)
{
    const auto temporary = temporarySibling(target);
    int slot = setPending(temporary);
    // Created and locked before it is written, so another run never takes it for a leftover.
    auto lock = temporary.create().wasOk() ? platform::lockFile(temporary) : platform::noLock;
    const bool written = write(temporary) && temporary.existsAsFile();
    const std::string problem = written ? platform::replaceFile(temporary, target) : "the picture could not be encoded";
    if (!problem.empty())
    {
        temporary.deleteFile();
        platform::unlockFile(lock);
        clearPending(slot);
        throw FileError("cannot write " + quoted(target) + ": " + problem);
    }
    platform::unlockFile(lock);
    clearPending(slot);
}

void installInterruptCleanup() { platform::onInterrupt(removePending); }
} // namespace krvrender
