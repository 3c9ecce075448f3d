/*
 * Turns the command line into an Options value, or throws UsageError with a message that names the
 * option at fault. parseCommandLine first walks the arguments from left to right, filling fields
 * and refusing malformed values, and then checks which options may stand together. Numbers go
 * through parseNumber, and setOnce guards many of the options against being given twice. The file
 * also holds the help text and the lookup of a sample format's description.
 */
#include "Options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <juce_core/juce_core.h>

namespace krvrender
{
namespace
{
// The cast matters: tolower is undefined for a negative char, which a UTF-8 byte can be. Used for
// option values, so "TPDF" and "32F" are accepted.
std::string lowerCase(std::string s)
{
    for (auto& c : s)
        c = (char)std::tolower((unsigned char)c);
    return s;
}

// An empty slot means "not given yet", so a repeat is refused even when it brings the same value.
// `name` is only for the message.
template <typename T>
void setOnce(std::optional<T>& slot, T value, const std::string& name)
{
    if (slot.has_value())
        throw UsageError(name + " is given more than once");
    slot = std::move(value);
}

// Adds the option's name to a parse failure. Whether the number is in range is not looked at here.
double numberFor(const std::string& name, const std::string& text)
{
    const auto value = parseNumber(text);
    if (!value)
        throw UsageError(name + ": '" + text + "' is not a number");
    return *value;
}
} // namespace

// Filters the characters first, then lets strtod decide whether they form a number. Returns
// nothing on failure and leaves the message to the caller.
std::optional<double> parseNumber(const std::string& text)
{
    // strtod skips leading white space, so " 6" would otherwise get through. A trailing space is
    // stopped by the character test below.
    if (text.empty() || std::isspace((unsigned char)text.front()))
        return std::nullopt;
    // strtod would also take "inf", "nan" and hexadecimal; a level is written in decimal digits.
    for (char c : text)
        if (!(std::isdigit((unsigned char)c) || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E'))
            return std::nullopt;
    // strtod sets errno on a range error but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The character test lets "1-2" and "-" through. strtod stops after the 1 in the first and
    // converts nothing in the second, so `end` falls short of the text's end in both. "1e999" is
    // caught as a range error.
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Returns Options whose fields agree with each other: when no information flag is set, inputs come
// with an output, and a demo comes with neither. planJobs relies on this.
Options parseCommandLine(const std::vector<std::string>& args)
{
    Options o;
    bool optionsEnded = false;
    // These three settings have defaults in Options, so the fields cannot show whether the user
    // has set them. These optionals exist only for setOnce to detect a repeat.
    std::optional<bool> bitsGiven, reportGiven, ditherGiven;

    for (size_t i = 0; i < args.size(); ++i)
    {
        const std::string& arg = args[i];
        // A lone "-" is an input, not an option. After "--" everything is an input, so a file
        // called -x.wav can be given, and a second "--" is taken as a file name.
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-")
        {
            if (arg.empty())
                throw UsageError("an input file name is empty");
            o.inputs.push_back(arg);
            continue;
        }
        if (arg == "--")
        {
            optionsEnded = true;
            continue;
        }

        std::string name = arg;
        std::optional<std::string> attached;
        // rfind with position 0 tests the prefix. "-j4" becomes -j with the value 4; "-j=4" keeps
        // "=4" as its value and is refused later as no number. This is the only short option that
        // takes an attached value.
        if (arg.rfind("-j", 0) == 0 && arg.size() > 2)
        {
            name = "-j";
            attached = arg.substr(2);
        }
        else if (arg.rfind("--", 0) == 0)
        {
            // Splits at the first '=', so --output=a=b.wav gives "a=b.wav". "--plot=" attaches an
            // empty value, which is different from none: the next argument is not used in its
            // place.
            const auto eq = arg.find('=');
            if (eq != std::string::npos)
            {
                name = arg.substr(0, eq);
                attached = arg.substr(eq + 1);
            }
        }

        // Moves `i` past the argument it takes, so a branch must call it just once; a second call
        // would swallow the next argument. An attached value leaves `i` alone.
        auto value = [&]() -> std::string {
            if (attached)
                return *attached;
            // Taken as it stands even when it starts with '-': ceilings are negative numbers.
            if (i + 1 >= args.size())
                throw UsageError(name + " needs a value");
            return args[++i];
        };
        // Makes --quiet=yes an error; without this call a flag would silently ignore the attached
        // text.
        auto noValue = [&] {
            if (attached)
                throw UsageError(name + " takes no value");
        };

        if (name == "-o" || name == "--output")
        {
            const auto v = value();
            if (v.empty())
                throw UsageError(name + ": the output name is empty");
            // The fixed name gives both spellings the same message, and the shared slot means that
            // -o followed by --output counts as a repeat.
            setOnce(o.output, v, "-o");
        }
        else if (name == "--demo")
        {
            const auto v = value();
            if (v.empty())
                throw UsageError("--demo: the output name is empty");
            setOnce(o.demoOutput, v, name);
        }
        else if (name == "--screenshot")
        {
            const auto v = value();
            if (v.empty())
                throw UsageError("--screenshot: the file name is empty");
            setOnce(o.screenshot, v, name);
        }
        else if (name == "--plot")
        {
            const auto v = value();
            if (v.empty())
                throw UsageError("--plot: the file name is empty");
            setOnce(o.plot, v, name);
        }
        else if (name == "--screenshot-scale")
        {
            // Compared as text, not as a number, so "2.0" is refused.
            const auto v = value();
            // Only the sizes that give whole pixels: 880 x 450 at 1, 1320 x 675 at 1.5, 1760 x 900 at 2.
            if (v != "1" && v != "1.5" && v != "2")
                throw UsageError("--screenshot-scale: '" + v + "' is not one of 1, 1.5, 2");
            o.screenshotScale = v == "2" ? 2.0f : v == "1.5" ? 1.5f : 1.0f;
        }
        else if (name == "--preset")
            setOnce(o.preset, value(), name);
        else if (name == "--input")
            setOnce(o.inputDb, numberFor(name, value()), name);
        else if (name == "--ceiling")
            setOnce(o.ceilingDb, numberFor(name, value()), name);
        else if (name == "--release")
            setOnce(o.releaseMs, numberFor(name, value()), name);
        else if (name == "--target-lufs")
        {
            // Both limits are allowed values. Unlike the other levels, this range is checked here
            // and not left for later.
            const double target = numberFor(name, value());
            // Quieter than -70 LUFS is below the gate; 0 LUFS cannot be held under any ceiling.
            if (!(target >= -70.0 && target <= 0.0))
                throw UsageError("--target-lufs " + juce::String(target).toStdString() +
                                 " is out of range: -70 to 0 LUFS");
            setOnce(o.targetLufs, target, name);
        }
        else if (name == "-j" || name == "--jobs")
        {
            const auto v = value();
            const auto n = parseNumber(v);
            // The tests run in this order for a reason: `*n` may be read only once `n` is known to
            // hold a value, and the limits keep the cast to int below in range. "2.5" fails the
            // floor test, while "1e1" passes as 10.
            if (!n || *n != std::floor(*n) || *n < 1 || *n > maxJobs)
                throw UsageError(name + ": '" + v + "' is not a whole number from 1 to " + std::to_string(maxJobs));
            setOnce(o.jobs, (int)*n, "--jobs");
        }
        else if (name == "--dither")
        {
            // Marked before the value is read, so a second --dither is reported as a repeat even
            // if its value is also wrong.
            setOnce(ditherGiven, true, name);
            const auto v = lowerCase(value());
            if (v == "tpdf")
                o.dither = Dither::tpdf;
            else if (v == "none")
                o.dither = Dither::none;
            else
                throw UsageError("--dither: '" + v + "' is not one of tpdf, none");
        }
        else if (name == "--colour" || name == "--color")
        {
            setOnce(o.colour, value(), "--colour"); // checked against the parameter's choices
        }
        else if (name == "--bits")
        {
            setOnce(bitsGiven, true, name);
            const auto v = value();
            std::string labels;
            bool known = false;
            // One loop both finds the form and collects the labels for the error message, here
            // "16, 24, 32f". It does not stop at a match, which is harmless because the labels
            // differ. A form added to bitsForms is accepted here without further change.
            for (const auto& form : bitsForms)
            {
                // Skipped for matching and for the list alike, so "--bits 8" ends in the error
                // below.
                if (form.bits == Bits::int8)
                    continue;
                labels += (labels.empty() ? "" : ", ") + std::string(form.label);
                if (lowerCase(v) == form.label)
                {
                    o.bits = form.bits;
                    known = true;
                }
            }
            if (!known)
                throw UsageError("--bits: '" + v + "' is not one of " + labels);
        }
        else if (name == "--report")
        {
            setOnce(reportGiven, true, name);
            const auto v = lowerCase(value());
            if (v == "text")
                o.report = ReportFormat::text;
            else if (v == "json")
                o.report = ReportFormat::json;
            else
                throw UsageError("--report: '" + v + "' is not one of text, json");
        }
        else if (name == "-q" || name == "--quiet")
        {
            // Flags do not go through setOnce: giving one twice changes nothing.
            noValue();
            o.quiet = true;
        }
        else if (name == "--list-presets")
        {
            noValue();
            o.listPresets = true;
        }
        else if (name == "-h" || name == "--help")
        {
            noValue();
            o.help = true;
        }
        else if (name == "--version")
        {
            noValue();
            o.version = true;
        }
        else
        {
            // `name` has lost any attached value by now, so --foo=1 is reported as '--foo'.
            throw UsageError("unknown option '" + name + "' (see --help)");
        }
    }

    // Returning before the combination checks lets --help work without any files. The loop has
    // already read the whole line, so a malformed option still throws. Callers must look at these
    // flags first, because inputs may be present here without an output.
    if (o.help || o.version || o.listPresets)
        return o;

    // Both would set the same gain, so neither is given precedence over the other.
    if (o.targetLufs && o.inputDb)
        throw UsageError("--target-lufs finds the input gain itself; drop --input");

    // The order of the branches sorts commands by what they render: the demo, then files, then
    // nothing. An -o without inputs is refused even beside --screenshot, and the last branch is
    // reached only when a screenshot is the sole task.
    if (o.demoOutput)
    {
        if (!o.inputs.empty())
            throw UsageError("--demo renders the built-in programme; it takes no input files");
        if (o.output)
            throw UsageError("--demo names its output itself; drop -o");
    }
    else if (!o.inputs.empty())
    {
        if (!o.output)
            throw UsageError("no output given: add -o FILE (one input) or -o FOLDER");
    }
    else if (o.output)
    {
        throw UsageError("no input files given");
    }
    else if (!o.screenshot)
    {
        throw UsageError("nothing to do: give input files and -o OUTPUT, or --demo OUTPUT (see --help)");
    }
    else if (o.targetLufs)
    {
        throw UsageError("--target-lufs needs audio to measure: give input files or --demo");
    }
    // A command with nothing to render has passed the chain above only if it asks for a
    // screenshot, so this catches --screenshot together with --plot.
    if (o.plot && !o.demoOutput && o.inputs.empty())
        throw UsageError("--plot pictures a render: give input files or --demo");
    // Comparing floats exactly is sound because the field only ever holds 1, 1.5 or 2, which a
    // float stores exactly. An explicit scale of 1 looks like the default and is accepted without
    // a picture.
    if (o.screenshotScale != 1.0f && !o.screenshot && !o.plot)
        throw UsageError("--screenshot-scale goes with --screenshot or --plot");
    return o;
}

// The reference points into the constant table, so it stays valid for the whole run.
const BitsForm& formOf(Bits bits)
{
    for (const auto& form : bitsForms)
        if (form.bits == bits)
            return form;
    // Reached for Bits::fromInput, which has no entry. Index 2 is the 24-bit form, so reordering
    // the table or inserting an entry before it would change this answer.
    return bitsForms[2];
}

// A raw string, so line breaks and spaces print as typed; the text itself must not contain a
// closing parenthesis directly followed by a double quote, which would end it. Limits and choices
// are written out by hand: a change to the --target-lufs range or the --screenshot-scale values in
// parseCommandLine has to be repeated here.
std::string usageText()
{
    return R"(Usage:
  krv-render [options] INPUT -o OUTPUT            render one file
  krv-render [options] INPUT... -o FOLDER         render several files into a folder
  krv-render [options] --demo OUTPUT              render the built-in demonstration programme
  krv-render [options] --screenshot FILE.png      picture of the editor with these settings
  krv-render [options] INPUT -o OUTPUT --plot FILE.png   render, and draw what the render did
  krv-render --list-presets

Runs audio through KRV Limiter exactly as the plug-in does. Inputs are WAV, AIFF or FLAC, mono or
stereo, at their own sample rate (WAVs streamed through a pipe, with no sizes in their header, are
read to the end of the file). The output has the input's length and lines up with it sample for
sample: the limiter's latency is removed and its tail flushed. Its format follows the output name
(.wav, .aiff/.aif, .flac); several inputs keep their file names inside FOLDER (.aifc becomes
.aiff). File names must be valid UTF-8.

INPUT '-' reads a WAV from standard input (ffmpeg -i song.mp3 -f wav - | krv-render - -o song.wav);
-o - writes a WAV to standard output, with the report on standard error.

Settings (the preset first, then the single values on top of it):
  --preset NAME          one of the factory presets (see --list-presets)
  --input DB             input gain, 0 to 24 dB (steps of 0.1)
  --ceiling DBTP         true-peak ceiling, -6.0 to -0.1 dBTP (steps of 0.1)
  --release MS           release time, 10 to 1000 ms (steps of 1)
  --colour MODE          clean, warm or tape
Values outside a range are refused, not clamped.

Loudness:
  --target-lufs LUFS     find the input gain (0 to 24 dB) that gives the output this integrated
                         loudness, within 0.1 LU, at the other settings; each file gets its own.
                         Replaces --input. Out of reach: the nearest is rendered, with a warning.
                         -14 streaming, -16 podcast, -23 broadcast (EBU R 128)

Output:
  -o, --output PATH      output file, or folder for several inputs
  --bits 16|24|32f       sample format; default: the input's (8-bit WAV and AIFF stay 8-bit; FLAC
                         holds 16 or 24 bits, so 8-bit becomes 16 and float 24)
  --dither tpdf|none     integer output of changed audio gets TPDF dither (default tpdf); samples
                         that already fit the output's bits are written exactly, never dithered
  --report text|json     report per file on stdout; JSON gives one object for a single file and
                         {"files": [...], "errors": [...]} for several
  --screenshot FILE.png  also write a picture of the editor after rendering (of the demo: during
                         its closing drum fill)
  --plot FILE.png        also draw each render: loudness (momentary, short-term, integrated) of
                         input and output, the output's true peak per 100 ms against the ceiling
                         (a window over it in red) and the gain reduction, over time, under a
                         header with the settings and the report's figures; 1600 x 900
  --plot FOLDER/         several inputs: one picture per file in FOLDER, named after its output
                         (out/song.wav gives FOLDER/song.png)
  --screenshot-scale N   the pictures (--screenshot, --plot) at 1, 1.5 or 2 times the size, for
                         high-density screens (the editor: 880 x 450, 1320 x 675, 1760 x 900)
  -j, --jobs N           render up to N files at once (default: one per core); reports and errors
                         keep the order of the inputs
  -q, --quiet            no progress bar (it only appears on a terminal, for files over 5 s)

Exit status: 0 done; 1 a file could not be read or written (a batch goes on with the other files
and lists the failures at the end); 2 the command line was refused and nothing was written.
)";
}
} // namespace krvrender
