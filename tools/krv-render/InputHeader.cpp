#include "InputHeader.h"

#include "Options.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace krvrender
{
namespace
{
constexpr std::uint32_t unknownSize = 0xFFFFFFFFu;
constexpr double lowestRate = 8000.0, highestRate = 384000.0;

std::uint32_t le32(const unsigned char* p)
{
    return (std::uint32_t)p[0] | (std::uint32_t)p[1] << 8 | (std::uint32_t)p[2] << 16 |
           (std::uint32_t)p[3] << 24;
}
std::uint16_t le16(const unsigned char* p)
{
    return (std::uint16_t)(p[0] | p[1] << 8);
}
std::uint64_t le64(const unsigned char* p)
{
    return (std::uint64_t)le32(p) | (std::uint64_t)le32(p + 4) << 32;
}
std::uint32_t be32(const unsigned char* p)
{
    return (std::uint32_t)p[3] | (std::uint32_t)p[2] << 8 | (std::uint32_t)p[1] << 16 |
           (std::uint32_t)p[0] << 24;
}
std::uint16_t be16(const unsigned char* p)
{
    return (std::uint16_t)(p[1] | p[0] << 8);
}

HeaderPatch patch16(juce::int64 at, unsigned value, bool bigEndian)
{
    HeaderPatch p{at, {}, 2};
    p.bytes[0] = (unsigned char)(bigEndian ? value >> 8 : value);
    p.bytes[1] = (unsigned char)(bigEndian ? value : value >> 8);
    return p;
}

HeaderPatch patch32(juce::int64 at, juce::int64 value)
{
    const auto v = (std::uint32_t)std::min<juce::int64>(value, unknownSize);
    return {at,
            {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16), (unsigned char)(v >> 24)},
            4};
}

bool readAt(juce::InputStream& in, juce::int64 at, void* dest, int n)
{
    return in.setPosition(at) && in.read(dest, n) == n;
}

std::string rateText(double rate)
{
    char text[64];
    if (std::isfinite(rate) && rate == std::floor(rate) && std::abs(rate) < 1e18)
        std::snprintf(text, sizeof(text), "%.0f", rate);
    else
        std::snprintf(text, sizeof(text), "%g", rate);
    return text;
}

// What both containers share: the channel count and rate as the header states them, unsigned,
// and sample sizes that a reader can fill. Returns the container size in bits.
int checkCommon(const std::string& name, unsigned channels, double rate, unsigned bits, bool isFloat)
{
    if (channels < 1 || channels > 2)
        throw FileError(name + " has " + std::to_string(channels) +
                        " channels; only mono and stereo are supported");
    if (!(rate >= lowestRate && rate <= highestRate))
        throw FileError(name + " has a sample rate of " + rateText(rate) +
                        " Hz; 8000 to 384000 Hz are supported");
    if (bits == 0)
        throw FileError(name + " is damaged: its header gives a sample size of 0 bits");
    if (isFloat && bits != 32 && bits != 64)
        throw FileError(name + " is damaged: its header marks " + std::to_string(bits) +
                        "-bit samples as floating point, which are 32 or 64 bits");
    if (!isFloat && bits > 32)
        throw FileError(name + " has " + std::to_string(bits) + "-bit samples; up to 32 bits are supported");
    return (int)((bits + 7) / 8 * 8);
}

//==============================================================================
// WAV headers as tools that write to a pipe leave them: they cannot seek back to fill in the sizes,
// so the RIFF and data sizes hold a placeholder (0xFFFFFFFF, 0, or a size larger than the file)
// and the audio runs to the end of the file. JUCE would take the placeholder literally; the sizes
// it reads are corrected instead. A header that is consistent and promises more than the file
// holds is real truncation, and is left for the reader's checks to refuse.
HeaderCheck checkWav(juce::InputStream& in, const std::string& name, const unsigned char* head, bool rf64)
{
    const juce::int64 fileLength = in.getTotalLength();
    const std::uint32_t riffSize = le32(head + 4);
    const bool riffUnknown = rf64 || riffSize == 0 || riffSize == unknownSize;
    auto truncated = [&](const std::string& what) { return FileError(name + " is truncated: " + what); };

    HeaderCheck result;
    juce::int64 position = 12;
    std::uint64_t rf64DataSize = 0, rf64RiffSize = 0;
    if (rf64)
    {
        unsigned char ds64[8 + 24];
        if (!readAt(in, position, ds64, sizeof(ds64)) || std::memcmp(ds64, "ds64", 4) != 0)
            return result; // JUCE refuses it as well
        rf64RiffSize = le64(ds64 + 8);
        rf64DataSize = le64(ds64 + 16);
    }

    int blockAlign = 0, containerBits = 0;
    bool isFloat = false;
    unsigned channels = 0;
    double rate = 0;
    for (;;)
    {
        if (position >= fileLength && !riffUnknown && (juce::int64)riffSize + 8 <= position)
            throw FileError(name + " is damaged: it has no audio data chunk");
        if (position >= fileLength)
            throw truncated("the file ends before its audio data");
        unsigned char chunk[8];
        if (position + 8 > fileLength || !readAt(in, position, chunk, 8))
            throw truncated("the file ends inside a chunk header");
        const std::uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0)
        {
            unsigned char f[40] = {};
            if (size < 16 || in.read(f, 16) != 16)
                throw FileError(name + " is damaged: its format chunk is too short (" + std::to_string(size) +
                                " bytes)");
            const unsigned tag = le16(f);
            channels = le16(f + 2);
            rate = le32(f + 4);
            blockAlign = le16(f + 12);
            const unsigned bits = le16(f + 14);
            bool pcm = tag == 1;
            isFloat = tag == 3;
            if (tag == 0xFFFE)
            {
                static const unsigned char guidTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                           0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
                if (size < 40 || in.read(f + 16, 24) != 24)
                    throw FileError(name + " is damaged: its extensible format chunk is too short (" +
                                    std::to_string(size) + " bytes)");
                // JUCE turns each bit of the speaker mask into a channel type; beyond the 18 speakers
                // WAV defines, that is no type at all. krv-render reads mono and stereo by position.
                if (const std::uint32_t mask = le32(f + 20); (mask & ~0x3FFFFu) != 0)
                    result.patches.push_back(patch32(position + 8 + 20, mask & 0x3FFFFu));
                const std::uint32_t subFormat = le32(f + 24);
                const bool known = std::memcmp(f + 28, guidTail, 12) == 0;
                pcm = known && subFormat == 1;
                isFloat = known && subFormat == 3;
            }
            if (!pcm && !isFloat)
            {
                char what[16];
                std::snprintf(what, sizeof(what), "0x%04X",
                              tag == 0xFFFE ? (unsigned)le32(f + 24) & 0xFFFF : tag);
                throw FileError(name + " is WAV of format " + what +
                                "; only PCM and floating-point WAV files are supported");
            }
            containerBits = checkCommon(name, channels, rate, bits, isFloat);
            if (blockAlign != (int)channels * containerBits / 8)
                throw FileError(name + " is damaged: its block size of " + std::to_string(blockAlign) +
                                " bytes does not fit " + std::to_string(channels) + " channels of " +
                                std::to_string(bits) + "-bit samples");
            // JUCE takes the sample size as the container's: 12 bits would be read as 1.5 bytes.
            if ((int)bits != containerBits)
                result.patches.push_back(patch16(position + 8 + 14, (unsigned)containerBits, false));
        }
        if (std::memcmp(chunk, "data", 4) != 0)
        {
            position += 8 + (juce::int64)size + (size & 1);
            continue;
        }
        if (blockAlign == 0)
            throw FileError(name + " is damaged: its audio data comes before its format chunk");

        const juce::int64 dataStart = position + 8;
        const juce::int64 available = fileLength - dataStart;
        juce::int64 dataSize = size;
        if (rf64)
        {
            dataSize = (juce::int64)std::min<std::uint64_t>(rf64DataSize, (std::uint64_t)1 << 62);
        }
        else
        {
            const bool oddSize = size % (std::uint32_t)blockAlign != 0;
            // A finished header's RIFF size covers its data chunk, which holds whole frames; a header
            // that says more than the file holds and is finished in that sense was cut short.
            const bool riffCoversData =
                !riffUnknown && (juce::int64)riffSize + 8 >= dataStart + (juce::int64)size;
            const bool streamed = size == unknownSize ||
                                  (size == 0 && available >= blockAlign &&
                                   (riffUnknown || (juce::int64)riffSize + 8 < fileLength)) ||
                                  ((juce::int64)size > available && (!riffCoversData || oddSize));
            if (streamed)
            {
                const juce::int64 whole =
                    std::min<juce::int64>(available, unknownSize - unknownSize % blockAlign);
                dataSize = whole - whole % blockAlign;
                result.patches.push_back(patch32(position + 4, dataSize));
            }
            // JUCE stops looking for chunks where the RIFF size says the file ends: 0 would hide all.
            if (streamed || riffSize == 0)
                result.patches.push_back(patch32(4, fileLength - 8));
        }
        if (isFloat && containerBits == 64)
            result.float64 = Float64Data{(int)channels, rate, dataStart, dataSize / blockAlign};
        // JUCE reads the chunks after the audio too, and allocates what a metadata chunk's size
        // says (up to 4 GB) before it finds the file shorter: the RIFF size it sees ends the file
        // before the first chunk that runs past its end. RF64 keeps that size in ds64, in 64 bits.
        const juce::int64 riffEnd =
            rf64            ? (juce::int64)std::min<std::uint64_t>(rf64RiffSize, (std::uint64_t)1 << 62) + 8
            : riffSize == 0 ? fileLength
                            : (juce::int64)riffSize + 8;
        // Where JUCE goes on after the audio. In RF64 that is ds64's size read as signed, when it
        // is positive, or else the data chunk's own 32-bit size.
        juce::int64 next = dataStart + dataSize + (dataSize & 1);
        if (rf64)
        {
            const juce::int64 span =
                (juce::int64)rf64DataSize > 0 ? (juce::int64)rf64DataSize : (juce::int64)size;
            next = span >= fileLength ? fileLength : dataStart + span + (span & 1);
        }
        for (; next < riffEnd;)
        {
            unsigned char after[8];
            if (next + 8 > fileLength || !readAt(in, next, after, 8) ||
                next + 8 + (juce::int64)le32(after + 4) > fileLength)
            {
                if (rf64)
                {
                    result.patches.push_back(patch32(20, (next - 8) & 0xFFFFFFFF));
                    result.patches.push_back(patch32(24, (next - 8) >> 32));
                }
                else
                    result.patches.push_back(patch32(4, next - 8));
                break;
            }
            // The reader would take the last of these, which nothing here has checked.
            if (std::memcmp(after, "fmt ", 4) == 0 || std::memcmp(after, "data", 4) == 0)
                throw FileError(name + " is damaged: it has a second '" + std::string((const char*)after, 4) +
                                "' chunk after its audio data");
            next += 8 + (juce::int64)le32(after + 4) + (le32(after + 4) & 1);
        }
        return result;
    }
}

//==============================================================================
// An 80-bit IEEE extended number, as AIFF gives its sample rate.
double extendedToDouble(const unsigned char* p)
{
    const int exponent = ((p[0] & 0x7F) << 8) | p[1];
    std::uint64_t mantissa = 0;
    for (int k = 0; k < 8; ++k)
        mantissa = mantissa << 8 | p[2 + k];
    if (exponent == 0 && mantissa == 0)
        return 0.0;
    if (exponent == 0x7FFF)
        return HUGE_VAL;
    const double value = std::ldexp((double)mantissa, exponent - 16383 - 63);
    return (p[0] & 0x80) != 0 ? -value : value;
}

HeaderCheck checkAiff(juce::InputStream& in, const std::string& name, const unsigned char* head)
{
    const juce::int64 fileLength = in.getTotalLength();
    // Where JUCE's reader stops looking for chunks; it reads a chunk that starts before this whole.
    const juce::int64 end = 8 + (juce::int64)be32(head + 4);
    HeaderCheck result;
    bool haveCommon = false, haveSound = false;
    int bytesPerFrame = 0;
    std::uint32_t frames = 0;
    for (juce::int64 position = 12; position < end;)
    {
        unsigned char chunk[8];
        if (!readAt(in, position, chunk, 8))
            break;
        const std::uint32_t size = be32(chunk + 4);
        if (std::memcmp(chunk, "FVER", 4) == 0)
        {
            // JUCE stops reading the header at a version it does not know, wherever that leaves it.
            unsigned char v[4];
            if (size < 4 || in.read(v, 4) != 4 || (be32(v) != 0 && be32(v) != 0xA2805140u))
                throw FileError(name + " is damaged: its AIFF-C version chunk is not one krv-render knows");
        }
        else if (std::memcmp(chunk, "COMM", 4) == 0)
        {
            // The reader takes the last common chunk it meets, even after the sound data, and works
            // out where the audio is from what it knew when it met the sound data.
            if (haveSound)
                throw FileError(name + " is not supported: its COMM chunk comes after the sound data");
            if (haveCommon)
                throw FileError(name + " is damaged: it has two COMM chunks");
            unsigned char c[22] = {};
            if (size < 18 || in.read(c, 18) != 18)
                throw FileError(name + " is damaged: its COMM chunk is too short (" + std::to_string(size) +
                                " bytes)");
            const unsigned channels = be16(c);
            frames = be32(c + 2);
            const unsigned bits = be16(c + 6);
            const double rate = extendedToDouble(c + 8);
            // JUCE reads a compression type only when the chunk has room for one.
            char type[5] = "NONE";
            if (size > 18)
            {
                if (in.read(c + 18, 4) != 4)
                    throw FileError(name + " is damaged: its COMM chunk is cut short");
                std::memcpy(type, c + 18, 4);
            }
            const std::string compression(type, 4);
            const bool isFloat = compression == "fl32" || compression == "FL32";
            if (!isFloat && compression != "NONE" && compression != "twos" && compression != "sowt")
            {
                std::string printable;
                for (char ch : compression)
                    printable += ch >= 0x20 && ch < 0x7f ? ch : '?';
                throw FileError(name + " is AIFF-C compressed as '" + printable +
                                "'; only uncompressed and 32-bit float AIFF files are supported");
            }
            if (isFloat && bits != 32)
                throw FileError(name + " is damaged: its header marks " + std::to_string(bits) +
                                "-bit samples as 32-bit floating point");
            const int containerBits = checkCommon(name, channels, rate, bits, isFloat);
            if ((int)bits != containerBits)
                result.patches.push_back(patch16(position + 8 + 6, (unsigned)containerBits, true));
            bytesPerFrame = (int)channels * containerBits / 8;
            haveCommon = true;
        }
        else if (std::memcmp(chunk, "SSND", 4) == 0)
        {
            if (!haveCommon)
                throw FileError(name + " is not supported: its sound data comes before its COMM chunk");
            unsigned char s[8];
            if (size < 8 || in.read(s, 8) != 8)
                throw FileError(name + " is damaged: its SSND chunk is too short (" + std::to_string(size) +
                                " bytes)");
            const juce::int64 dataStart = position + 16 + (juce::int64)be32(s);
            // The common chunk's frame count is what the file promises; sound data that holds fewer
            // frames (in its chunk, or in the file) was cut short.
            const juce::int64 inChunk = (juce::int64)size - 8 - (juce::int64)be32(s);
            const juce::int64 inFile = fileLength - dataStart;
            const juce::int64 held = std::max<juce::int64>(0, std::min(inChunk, inFile)) / bytesPerFrame;
            if (frames > held)
                throw FileError(name + " is truncated: its header promises " + std::to_string(frames) +
                                " samples, the file holds " + std::to_string(held));
            haveSound = true;
        }
        position += 8 + (juce::int64)size + (size & 1);
    }
    if (haveCommon && haveSound)
        return result;
    // The reader would take its audio from wherever its fields happened to point.
    if (!haveCommon)
        throw FileError(name + " is damaged: it has no COMM chunk");
    throw FileError(name + " is damaged: it has no sound data (SSND) chunk");
}
} // namespace

HeaderCheck checkHeader(juce::InputStream& in, const std::string& name)
{
    unsigned char head[12];
    if (!readAt(in, 0, head, 12))
        return {};
    if ((std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0) &&
        std::memcmp(head + 8, "WAVE", 4) == 0)
        return checkWav(in, name, head, head[1] == 'F');
    if (std::memcmp(head, "FORM", 4) == 0 &&
        (std::memcmp(head + 8, "AIFF", 4) == 0 || std::memcmp(head + 8, "AIFC", 4) == 0))
        return checkAiff(in, name, head);
    return {};
}
} // namespace krvrender
