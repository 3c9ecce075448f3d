#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace krvrender
{
// Exit status 2: the command line asks for something that cannot be done; nothing gets written.
struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Exit status 1: a file could not be read or written.
struct FileError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

enum class ReportFormat
{
    text,
    json
};

enum class Bits
{
    fromInput,
    int8, // only ever the input's own depth: 8-bit WAV and AIFF are kept at 8 bits
    int16,
    int24,
    float32
};

// The sample formats as krv-render spells them: `label` on the command line (but for 8 bits, which
// only an input has) and in the report, `name` in the output's description.
struct BitsForm
{
    Bits bits;
    const char* label;
    const char* name;
    int bitsPerSample;
};
inline constexpr BitsForm bitsForms[] = {{Bits::int8, "8", "8-bit", 8},
                                         {Bits::int16, "16", "16-bit", 16},
                                         {Bits::int24, "24", "24-bit", 24},
                                         {Bits::float32, "32f", "32-bit float", 32}};
// Bits::fromInput has none: the form of 24 bits.
const BitsForm& formOf(Bits bits);

enum class Dither
{
    tpdf,
    none
};

struct Options
{
    std::vector<std::string> inputs;
    std::optional<std::string> output;
    std::optional<std::string> demoOutput;
    std::optional<std::string> screenshot;
    std::optional<std::string> plot; // a .png for one render, or a folder (ends in '/') for a batch
    float screenshotScale = 1.0f;    // 1.5 or 2: for high-density screens

    std::optional<std::string> preset;
    std::optional<double> inputDb;
    std::optional<double> ceilingDb;
    std::optional<double> releaseMs;
    std::optional<std::string> colour; // a choice of the processor's colour parameter, any case
    std::optional<double> targetLufs;

    Bits bits = Bits::fromInput;
    Dither dither = Dither::tpdf;
    std::optional<int> jobs; // none: one per core
    ReportFormat report = ReportFormat::text;
    bool quiet = false;
    bool listPresets = false;
    bool help = false;
    bool version = false;
};

// More threads than this would only queue for the same cores.
inline constexpr int maxJobs = 256;

// Syntax only: option names, values that parse, combinations. Ranges and preset names are checked
// against the processor itself (Render.h), files later still.
Options parseCommandLine(const std::vector<std::string>& args);

std::string usageText();

// "6", "+6.5", "-0.1": the whole text must be one finite decimal number.
std::optional<double> parseNumber(const std::string& text);
} // namespace krvrender
