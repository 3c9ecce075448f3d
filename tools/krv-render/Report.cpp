/*
 * Turns a finished render's figures into output text: a readable report, JSON for one file or a
 * batch, a table of the factory presets, and a progress line on stderr. Both report styles read
 * the same FileReport and share the small number helpers, which decide how a value that is not
 * finite appears. All JSON goes through one object builder and one string escaper, so commas,
 * indentation and quoting are settled in a single place. The formatters only return strings; the
 * progress bar alone writes to the terminal, and it remembers its last line to know what has to be
 * redrawn or erased.
 */
#include "Report.h"

#include "Names.h"
#include "Platform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace krvrender
{
namespace
{
std::string fixed(double v, int decimals)
{
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%.*f", decimals, v);
    return buffer;
}

// Text: "--" where the meter has no value, as the plug-in's readouts show it.
std::string textValue(double v, int decimals, const char* unit)
{
    return std::isfinite(v) ? fixed(v, decimals) + " " + unit : std::string("--");
}

// JSON has no spelling for infinity or NaN, so a meter without a value becomes null and the
// document still parses.
std::string jsonNumber(double v, int decimals) { return std::isfinite(v) ? fixed(v, decimals) : "null"; }

std::string channelsName(int n) { return n == 1 ? "mono" : n == 2 ? "stereo" : std::to_string(n) + " channels"; }

// Seconds of audio per second of work: 10 s rendered in 0.5 s gives 20. A render time of 0 gives 0
// instead of a division by zero.
double realtimeFactor(const FileReport& r)
{
    const double seconds = (double)r.measurements.samples / r.sampleRate;
    return r.renderSeconds > 0.0 ? seconds / r.renderSeconds : 0.0;
}

// Writes `"key": value` pairs with the indentation of one nesting level.
class JsonObject
{
public:
    // The indent is that of the line the object starts on: members go two spaces deeper and the
    // closing brace returns to it. The opening brace gets no padding, because the caller has
    // already written what stands before it.
    explicit JsonObject(int indent) : pad((size_t)indent, ' ') {}
    // The value goes in unchanged, so it must already be valid JSON: a number, true, null or a
    // nested object's str(). The comma is written before each member but the first, so none is
    // left trailing.
    JsonObject& raw(const char* key, const std::string& value)
    {
        out << (first ? "" : ",\n") << pad << "  " << jsonString(key) << ": " << value;
        first = false;
        return *this;
    }
    JsonObject& text(const char* key, const std::string& value) { return raw(key, jsonString(value)); }
    JsonObject& number(const char* key, double value, int decimals) { return raw(key, jsonNumber(value, decimals)); }
    std::string str() const { return "{\n" + out.str() + "\n" + pad + "}"; }

private:
    std::string pad;
    std::ostringstream out;
    bool first = true;
};

std::string reportObject(const FileReport& r, int indent)
{
    const auto& m = r.measurements;
    const auto& s = r.settings;
    // Two deeper than its parent, so that its closing brace lines up with the "settings" key it
    // belongs to.
    JsonObject settings(indent + 2);
    settings.number("input_db", s.values[0], 1)
        .number("ceiling_dbtp", s.values[1], 1)
        .number("release_ms", s.values[2], 0)
        .text("colour", s.texts[3]);

    JsonObject o(indent);
    o.raw("input", r.input.empty() ? "null" : jsonString(r.input))
        .raw("demo", r.input.empty() ? "true" : "false")
        .text("output", r.output)
        .number("sample_rate", r.sampleRate, 0)
        .raw("channels", std::to_string(r.numChannels))
        .raw("samples", std::to_string(m.samples))
        .number("duration_seconds", (double)m.samples / r.sampleRate, 3)
        .text("format", r.format)
        .text("bits", r.bits)
        .text("dither", r.ditherMode)
        .raw("dither_applied", r.ditherApplied ? "true" : "false")
        .text("preset", s.preset)
        .raw("settings", settings.str())
        .raw("latency_samples", std::to_string(m.latencySamples));
    // These keys are missing altogether, not null, when no target was asked for.
    if (r.targetLufs)
        o.number("target_lufs", *r.targetLufs, 1)
            .raw("target_reached", r.targetReached ? "true" : "false")
            .number("target_distance_lu", r.targetDistanceLu, 3)
            .raw("target_passes", std::to_string(r.targetPasses));
    o.number("input_integrated_lufs", m.inputIntegratedLufs, 3)
        .number("input_max_short_term_lufs", m.inputMaxShortTermLufs, 3)
        .number("input_loudness_range_lu", m.inputLoudnessRangeLu, 3)
        .number("input_sample_peak_dbfs", m.inputSamplePeakDb, 3)
        .number("input_true_peak_dbtp", m.inputTruePeakDb, 3)
        .number("output_integrated_lufs", m.outputIntegratedLufs, 3)
        .number("output_max_short_term_lufs", m.outputMaxShortTermLufs, 3)
        .number("output_sample_peak_dbfs", m.outputSamplePeakDb, 3)
        .number("output_true_peak_dbtp", m.outputTruePeakDb, 3)
        .number("output_loudness_range_lu", m.outputLoudnessRangeLu, 3)
        .number("max_gain_reduction_db", m.maxGainReductionDb, 3)
        .number("render_seconds", r.renderSeconds, 3)
        .number("realtime_factor", realtimeFactor(r), 1);
    return o.str();
}
} // namespace

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    // Read as unsigned, since a plain char may be signed and bytes from 0x80 up would then compare
    // as below 0x20.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end)
    {
        const unsigned char c = *p;
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += (char)c;
            ++p;
        }
        else if (c < 0x20)
        {
            char buffer[8];
            std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
            out += buffer;
            ++p;
        }
        else if (c < 0x80)
        {
            out += (char)c;
            ++p;
        }
        else
        {
            // Copy one well-formed UTF-8 sequence, or stand in for a stray byte.
            if (const int length = utf8SequenceLength(p, end); length > 0)
            {
                out.append(reinterpret_cast<const char*>(p), (size_t)length);
                p += length;
            }
            else
            {
                // Only the one bad byte is skipped, so a valid character right after it still
                // comes through.
                out += "\\ufffd";
                ++p;
            }
        }
    }
    return out + "\"";
}

std::string formatText(const FileReport& r)
{
    const auto& m = r.measurements;
    const auto& s = r.settings;
    std::ostringstream out;
    out << (r.input.empty() ? std::string("demo programme") : r.input) << " -> " << r.output << "\n";
    // The dither note has three cases: applied, nothing at all for 32f output, and "no dither" for
    // the other formats.
    out << "  audio            " << fixed(r.sampleRate, 0) << " Hz, " << channelsName(r.numChannels) << ", "
        << fixed((double)m.samples / r.sampleRate, 2) << " s, " << r.format
        << (r.ditherApplied ? ", TPDF dither" : r.bits == "32f" ? "" : ", no dither") << "\n";
    out << "  settings         " << s.preset << ": input " << s.texts[0] << ", ceiling " << s.texts[1]
        << ", release " << s.texts[2] << ", colour " << s.texts[3] << "\n";
    // Only the plus sign is added by hand, as a negative distance brings its own: +0.03 or -0.03.
    if (r.targetLufs)
        out << "  target           " << fixed(*r.targetLufs, 1) << " LUFS "
            << (r.targetReached ? "reached" : "NOT reached") << " (output " << (r.targetDistanceLu >= 0 ? "+" : "")
            << fixed(r.targetDistanceLu, 2) << " LU from it) with input " << s.texts[0] << ", " << r.targetPasses
            << " analysis passes\n";
    out << "  input loudness   " << textValue(m.inputIntegratedLufs, 1, "LUFS") << " integrated, "
        << textValue(m.inputMaxShortTermLufs, 1, "LUFS") << " short-term max, "
        << textValue(m.inputLoudnessRangeLu, 1, "LU") << " range\n";
    // Peaks are printed without the "--" case because silence reads -120 here, not minus infinity.
    out << "  input peaks      " << fixed(m.inputSamplePeakDb, 2) << " dBFS sample peak, "
        << fixed(m.inputTruePeakDb, 2) << " dBTP true peak\n";
    out << "  output loudness  " << textValue(m.outputIntegratedLufs, 1, "LUFS") << " integrated, "
        << textValue(m.outputMaxShortTermLufs, 1, "LUFS") << " short-term max, "
        << textValue(m.outputLoudnessRangeLu, 1, "LU") << " range\n";
    out << "  output peaks     " << fixed(m.outputSamplePeakDb, 2) << " dBFS sample peak, "
        << fixed(m.outputTruePeakDb, 2) << " dBTP true peak\n";
    out << "  gain reduction   " << fixed(m.maxGainReductionDb, 1) << " dB at most\n";
    out << "  render           " << fixed(r.renderSeconds, 2) << " s (" << fixed(realtimeFactor(r), 1)
        << "x real time), " << m.latencySamples << " samples of latency removed\n";
    return out.str();
}

std::string formatJson(const FileReport& report) { return reportObject(report, 0) + "\n"; }

// Each list puts its line breaks in only when it has entries, so an empty one prints as [] on one
// line. Both keys are present either way.
std::string formatJsonBatch(const std::vector<FileReport>& reports, const std::vector<FailedFile>& failures)
{
    std::string files, errors;
    for (const auto& r : reports)
        files += (files.empty() ? "\n    " : ",\n    ") + reportObject(r, 4);
    for (const auto& f : failures)
    {
        JsonObject o(4);
        o.text("input", f.input).text("error", f.error);
        errors += (errors.empty() ? "\n    " : ",\n    ") + o.str();
    }
    return "{\n  \"files\": [" + files + (files.empty() ? "" : "\n  ") + "],\n  \"errors\": [" + errors +
           (errors.empty() ? "" : "\n  ") + "]\n}\n";
}

std::string formatPresetList(lm::Processor& reference)
{
    std::ostringstream out;
    std::string category;
    const auto& ids = lm::getParameterIds();
    for (const auto& row : lm::getFactoryPresets())
    {
        // A heading is printed whenever the category differs from the row before, so presets of
        // one category must be adjacent or their heading repeats.
        if (category != row.category)
        {
            category = row.category;
            out << category << "\n";
        }
        // Must stay in the order of lm::getParameterIds(), because the loop below pairs the two by
        // index.
        const float values[4] = {row.inputDb, row.ceilingDb, row.releaseMs, row.colour};
        char name[32];
        std::snprintf(name, sizeof(name), "%-20s", row.name);
        out << "  " << name;
        for (int i = 0; i < 4; ++i)
        {
            auto* p = reference.apvts.getParameter(ids[i]);
            char cell[24];
            // getText expects a normalised value, hence the conversion from real units first. The
            // parameter only formats the number; its own setting does not change.
            std::snprintf(cell, sizeof(cell), "  %-10s", p->getText(p->convertTo0to1(values[i]), 0).toRawUTF8());
            out << cell;
        }
        out << "\n";
    }
    auto text = out.str();
    // No trailing blanks after the last column.
    std::string trimmed;
    std::istringstream lines(text);
    // For a line of blanks only, find_last_not_of gives npos, and adding 1 wraps it to 0, so the
    // whole line is erased.
    for (std::string line; std::getline(lines, line);)
        trimmed += line.erase(line.find_last_not_of(' ') + 1) + "\n";
    return trimmed;
}

// Also clears the bar when an exception leaves the scope.
ProgressBar::~ProgressBar() { finish(); }

// Builds "name [###...] 42%". With 40 columns, a 30-character name and 42%, 39 are usable: the
// tail takes 4 and the smallest bar 13 with its brackets and space, which leaves 22 for the name.
// It keeps its first 7 and last 14 characters around the ellipsis. The percentage must lie in 0 to
// 100, or the bar's cell counts go negative.
std::string ProgressBar::line(const std::string& label, int percent, int columns)
{
    // Counted in code points; the label's bytes are already made printable by the caller.
    auto length = [](const std::string& t) {
        // UTF-8 continuation bytes look like 10xxxxxx; counting the others counts code points.
        return (int)std::count_if(t.begin(), t.end(), [](char c) { return ((unsigned char)c & 0xC0) != 0x80; });
    };
    const int usable = std::max(columns - 1, 8);
    const std::string tail = " " + std::to_string(percent) + "%";
    // The bar takes what the name leaves, between 10 and 30 cells; under that it goes.
    const int barWidth = std::clamp(usable - length(label) - 3 - (int)tail.size(), 10, 30);
    // The 3 is the space and two brackets around the bar. It is drawn only if at least 6 columns
    // remain for the name.
    const bool drawBar = usable - (int)tail.size() - 3 >= barWidth + 6;
    const int room = usable - (int)tail.size() - (drawBar ? barWidth + 3 : 0);

    std::string name = label;
    if (length(name) > room)
    {
        // Keep both ends: folders differ at the start of a name, takes and versions at its end.
        std::vector<std::string> points;
        // Split into whole code points, so that shortening never cuts through a multi-byte
        // character.
        for (size_t i = 0; i < label.size();)
        {
            size_t n = 1;
            while (i + n < label.size() && ((unsigned char)label[i + n] & 0xC0) == 0x80)
                ++n;
            points.push_back(label.substr(i, n));
            i += n;
        }
        // One column is reserved for the ellipsis, and two thirds of the rest go to the end of the
        // name.
        const int keep = std::max(room - 1, 0);
        const int front = keep / 3, back = keep - front;
        name.clear();
        for (int i = 0; i < front; ++i)
            name += points[(size_t)i];
        name += keep > 0 ? "\u2026" : "";
        for (int i = (int)points.size() - back; i < (int)points.size(); ++i)
            name += points[(size_t)i];
    }
    std::string text = name;
    if (drawBar)
    {
        // Rounds down, so the last cell fills only at 100%: 99% of 30 cells is 29.
        const int filled = percent * barWidth / 100;
        text += " [" + std::string((size_t)filled, '#') + std::string((size_t)(barWidth - filled), '.') + "]";
    }
    return text + tail;
}

void ProgressBar::update(const std::string& label, double fraction)
{
    // Rounded down as well, so 0.999 shows 99% and 100% waits for the very end.
    const int percent = (int)std::floor(std::clamp(fraction, 0.0, 1.0) * 100.0);
    const int terminal = platform::terminalColumns();
    // 80 stands in when no terminal width is reported.
    const int columns = terminal > 0 ? terminal : 80;
    auto text = line(label, percent, columns);
    // Called after every block, yet the terminal is written to only when the visible line changes.
    if (text == shown)
        return;
    shown = std::move(text);
    // Erased first: after the terminal narrowed, the old line may be longer than the new one.
    std::fprintf(stderr, "\r\x1b[2K%s", shown.c_str());
    std::fflush(stderr);
}

void ProgressBar::finish()
{
    // An empty string means no bar is on screen, so calling this again, as the destructor may,
    // writes nothing.
    if (shown.empty())
        return;
    // Erase the bar so the report and any error lines start on a clean line.
    std::fprintf(stderr, "\r\x1b[2K");
    std::fflush(stderr);
    shown.clear();
}
} // namespace krvrender
