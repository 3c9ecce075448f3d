/*
 * Paints a one-page report of a render as an image and saves it as PNG. RenderPicture::draw sets
 * up a scaled Graphics context, lays down the faceplate, and calls the header, the time axis and
 * the three lanes in turn, later ones painting over earlier ones. The lanes turn levels into
 * heights through PictureLayout and share the small caption, legend, grid and label helpers.
 * Coordinates are in layout units, while timeline columns are one device pixel wide, which is why
 * the lane methods also take the scale.
 */
#include "Picture.h"

#include "widgets/Look.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace krvrender
{
using krvui::Palette;

namespace
{
// The plots end at 1472 of 1600 units. The margin on the left holds the scale figures and the one
// on the right the level labels.
constexpr float plotLeft = 88.0f, plotWidth = 1384.0f;
constexpr float wellPadding = 6.0f;

const juce::Colour inputColour = Palette::textDim;
const juce::Colour outputColour = Palette::amber;

// Text for a measured value. Infinite or NaN values, and anything at or below -100, read "--", so
// silence does not print as a huge negative number. With `sign`, zero gets a plus too: 0.5 at two
// decimals is "+0.50".
juce::String number(double v, int decimals, bool sign = false)
{
    if (!std::isfinite(v) || v <= -100.0)
        return "--";
    return (sign && v >= 0.0 ? "+" : "") + juce::String(v, decimals);
}

// Holds a height inside a lane, so values off the scale run along its edge instead of into the
// neighbouring lane. y grows downwards, so getY() is the lower bound.
float clampTo(float y, const juce::Rectangle<float>& area)
{
    return std::clamp(y, area.getY(), area.getBottom());
}

void caption(juce::Graphics& g, const juce::Rectangle<float>& plot, const juce::String& text)
{
    g.setColour(Palette::textDim);
    g.setFont(krvui::monoFont(11.0f, juce::Font::bold));
    g.drawText(text, juce::Rectangle<float>(plot.getX() - wellPadding, plot.getY() - wellPadding - 18.0f, 900.0f, 14.0f),
               juce::Justification::centredLeft, false);
}

// A key at the right end of a lane's caption: a swatch per entry, right to left.
void legend(juce::Graphics& g, const juce::Rectangle<float>& plot,
            std::initializer_list<std::pair<juce::String, juce::Colour>> entries)
{
    const auto font = krvui::monoFont(11.0f, juce::Font::bold);
    g.setFont(font);
    float right = plot.getRight() + wellPadding;
    const float y = plot.getY() - wellPadding - 18.0f;
    // Walks the entries backwards while moving left, which leaves them reading left to right in
    // the order given.
    for (auto it = std::rbegin(entries); it != std::rend(entries); ++it)
    {
        const float w = font.getStringWidthFloat(it->first);
        g.setColour(Palette::text);
        g.drawText(it->first, juce::Rectangle<float>(right - w, y, w, 14.0f), juce::Justification::centredLeft, false);
        g.setColour(it->second);
        g.fillRoundedRectangle(right - w - 18.0f, y + 3.0f, 12.0f, 8.0f, 2.0f);
        // 18 units for the swatch just drawn and 18 more of space before the next entry's text.
        right -= w + 36.0f;
    }
}

void gridLine(juce::Graphics& g, const juce::Rectangle<float>& plot, float y, const juce::String& label)
{
    g.setColour(juce::Colours::white.withAlpha(0.07f));
    g.fillRect(plot.getX(), y - 0.5f, plot.getWidth(), 1.0f);
    g.setColour(Palette::textDim);
    g.setFont(krvui::monoFont(10.0f, juce::Font::bold));
    // The label is right-aligned and ends 16 units left of the plot, 10 outside the well, so
    // figures of different length line up.
    g.drawText(label, juce::Rectangle<float>(plot.getX() - wellPadding - 56.0f, y - 7.0f, 46.0f, 14.0f),
               juce::Justification::centredRight, false);
}

// A level named at the right of its lane, outside the plot.
void levelLabel(juce::Graphics& g, const juce::Rectangle<float>& plot, float y, const juce::String& text,
                juce::Colour colour)
{
    g.setColour(colour);
    g.setFont(krvui::monoFont(10.5f, juce::Font::bold));
    g.drawText(text, juce::Rectangle<float>(plot.getRight() + wellPadding + 8.0f, y - 7.0f, 100.0f, 14.0f),
               juce::Justification::centredLeft, false);
}

// One column per device pixel. A series is drawn column by column from its spans, each reaching
// to its neighbour's so that a line stays unbroken however steep; `minimum` thickens flat stretches.
template <typename ToY>
void drawSpans(juce::Graphics& g, const std::vector<Span>& spans, const juce::Rectangle<float>& plot, float scale,
               ToY toY, float minimum, juce::Colour colour)
{
    g.setColour(colour);
    // The context is already scaled, so 1 / scale units is exactly one pixel of the image.
    const float columnWidth = 1.0f / scale;
    bool havePrevious = false;
    float previousTop = 0.0f, previousBottom = 0.0f;
    for (size_t c = 0; c < spans.size(); ++c)
    {
        if (spans[c].empty())
        {
            // A column without data breaks the line; the next one must not be joined across the
            // gap.
            havePrevious = false;
            continue;
        }
        float top = clampTo(toY(spans[c].high), plot), bottom = clampTo(toY(spans[c].low), plot);
        // The column's own range is remembered before it is stretched. Passing on the stretched
        // range would make each column inherit the reach of all those before it.
        const float thisTop = top, thisBottom = bottom;
        if (havePrevious)
        {
            // Stretches towards the previous column if the two do not meet. With the previous at
            // 100 to 110 and this one at 130 to 135, it is drawn from 110 to 135.
            top = std::min(top, previousBottom);
            bottom = std::max(bottom, previousTop);
        }
        // A steady level has almost no height, so it is widened evenly about its middle: a flat
        // 300 with a minimum of 1.6 covers 299.2 to 300.8.
        if (bottom - top < minimum)
        {
            const float middle = 0.5f * (top + bottom);
            top = middle - 0.5f * minimum;
            bottom = middle + 0.5f * minimum;
        }
        g.fillRect(plot.getX() + (float)c * columnWidth, top, columnWidth, bottom - top);
        previousTop = thisTop;
        previousBottom = thisBottom;
        havePrevious = true;
    }
}

juce::Rectangle<float> wellAround(const juce::Rectangle<float>& plot) { return plot.expanded(wellPadding); }

// The scale of the gain reduction lane, either 12 or 24 dB. A deepest value of exactly -12 still
// fits the smaller one, while -12.1 switches to 24. Starting from zero, a timeline without data
// gets 12. Anything deeper than 24 is left to the clamp when drawing.
double gainReductionDepth(const Timeline& t)
{
    float deepest = 0.0f;
    for (const auto& s : t.gainReduction)
        if (!s.empty())
            deepest = std::min(deepest, s.low);
    return deepest < -PictureLayout::gainReductionDepth ? 2.0 * PictureLayout::gainReductionDepth
                                                       : PictureLayout::gainReductionDepth;
}
} // namespace

// Lanes are 44 units apart, which takes the padding of both wells and the caption between them.
// Moving one lane means keeping that gap.
const juce::Rectangle<float> PictureLayout::loudness{plotLeft, 222.0f, plotWidth, 292.0f};
const juce::Rectangle<float> PictureLayout::truePeak{plotLeft, 558.0f, plotWidth, 128.0f};
const juce::Rectangle<float> PictureLayout::gainReduction{plotLeft, 730.0f, plotWidth, 114.0f};

// Linear from top to bottom: -12 LUFS is a quarter of the way down, 222 + 73 = 295. The result is
// not clamped, so levels outside 0 to -48 land outside the lane and callers must clamp them.
float PictureLayout::loudnessY(double lufs)
{
    return loudness.getY() +
           (float)((loudnessTop - lufs) / (loudnessTop - loudnessBottom)) * loudness.getHeight();
}

// Same mapping over 18 dB. 0 dBTP lies about 7 units below the top edge, which leaves room to show
// peaks above full scale. It is not clamped either.
float PictureLayout::truePeakY(double dbtp)
{
    return truePeak.getY() + (float)((truePeakTop - dbtp) / (truePeakTop - truePeakBottom)) * truePeak.getHeight();
}

// A scale of 2 gives 2768. The timeline has to be built with this same count, or its columns would
// not fill the plot's width exactly.
int PictureLayout::columns(float scale) { return (int)std::lround(plotWidth * scale); }

bool writePng(const juce::Image& image, const juce::File& file)
{
    // FileOutputStream appends to what a file already holds, hence the need for an empty one.
    juce::FileOutputStream stream(file);
    if (!stream.openedOk() || !juce::PNGImageFormat().writeImageToStream(image, stream))
        return false;
    // Buffered bytes can still fail to reach the disk, so the status is read after the flush.
    stream.flush();
    return stream.getStatus().wasOk();
}

std::string clockText(double seconds)
{
    // Fractions are cut off, not rounded: 59.9 is "0:59". The small addition keeps a value such as
    // 59.9999999, meant as a full minute, from showing one second less. Negative times count as
    // zero.
    const auto whole = (long long)std::floor(std::max(seconds, 0.0) + 1e-6);
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return text;
}

// Both arguments are held by reference and must outlive this object.
RenderPicture::RenderPicture(const Timeline& t, const FileReport& r) : timeline(t), report(r) {}

juce::Image RenderPicture::draw(float scale) const
{
    // A software image keeps the drawing in ordinary memory, independent of the platform's native
    // image type.
    juce::Image image(juce::Image::RGB, (int)std::lround(PictureLayout::width * scale),
                      (int)std::lround(PictureLayout::height * scale), true, juce::SoftwareImageType());
    juce::Graphics g(image);
    // From here on everything is placed in the 1600 x 900 units, whatever the size of the image.
    g.addTransform(juce::AffineTransform::scale(scale));
    krvui::drawFaceplate(g, {0.0f, 0.0f, (float)PictureLayout::width, (float)PictureLayout::height});
    drawHeader(g);
    drawTimeAxis(g);
    drawLoudness(g, scale);
    drawTruePeak(g, scale);
    drawGainReduction(g, scale);
    return image;
}

void RenderPicture::drawHeader(juce::Graphics& g) const
{
    const auto& m = report.measurements;
    const auto& s = report.settings;
    const float W = (float)PictureLayout::width;

    // The editor's title block.
    g.setColour(Palette::text);
    g.setFont(krvui::monoFont(20.0f, juce::Font::bold));
    g.drawText("KRV LIMITER", juce::Rectangle<float>(40.0f, 18.0f, 200.0f, 22.0f), juce::Justification::centredLeft,
               false);
    g.setColour(Palette::textDim);
    g.setFont(krvui::monoFont(10.0f, juce::Font::bold));
    g.drawText("RENDER REPORT", juce::Rectangle<float>(40.0f, 40.0f, 200.0f, 14.0f), juce::Justification::centredLeft,
               false);
    g.setColour(juce::Colours::black.withAlpha(0.35f));
    g.drawLine(218.0f, 20.0f, 218.0f, 56.0f, 1.0f);
    g.setColour(juce::Colours::white.withAlpha(0.06f));
    g.drawLine(219.0f, 20.0f, 219.0f, 56.0f, 1.0f);

    const auto name = juce::File(report.output).getFileName();
    g.setColour(Palette::text);
    g.setFont(krvui::monoFont(20.0f, juce::Font::bold));
    g.drawText(name, juce::Rectangle<float>(236.0f, 18.0f, W - 276.0f, 22.0f), juce::Justification::centredLeft,
               true);
    // Without a sample rate the length shows as zero instead of dividing by zero.
    const double seconds = report.sampleRate > 0.0 ? (double)m.samples / report.sampleRate : 0.0;
    const juce::String from =
        report.input.empty() ? juce::String("the demo programme") : juce::File(report.input).getFileName();
    g.setColour(Palette::textDim);
    g.setFont(krvui::monoFont(11.0f, juce::Font::bold));
    g.drawText(juce::String(clockText(seconds)) + "  " + juce::String(report.sampleRate / 1000.0, 1) + " kHz " +
                   (report.numChannels == 1 ? "mono" : "stereo") + "  " + report.format + "  from " + from,
               juce::Rectangle<float>(236.0f, 40.0f, W - 276.0f, 14.0f), juce::Justification::centredLeft, true);

    g.setColour(juce::Colours::black.withAlpha(0.35f));
    g.drawLine(24.0f, 68.0f, W - 24.0f, 68.0f, 1.0f);
    g.setColour(juce::Colours::white.withAlpha(0.05f));
    g.drawLine(24.0f, 69.0f, W - 24.0f, 69.0f, 1.0f);

    // Settings: name and value pairs on one line.
    const juce::String dither = report.bits == "32f"    ? "none (float)"
                                : report.ditherMode == "tpdf" ? (report.ditherApplied ? "TPDF" : "TPDF, not needed")
                                                              : "none";
    // texts follows the order input gain, ceiling, release, colour; the true peak lane relies on
    // the same order when it takes the ceiling from values[1]. Float output is shown as plain
    // "32f", without the "-bit" ending.
    const std::pair<juce::String, juce::String> settings[] = {
        {"PRESET", s.preset},        {"INPUT GAIN", s.texts[0]},  {"CEILING", s.texts[1]},
        {"RELEASE", s.texts[2]},     {"COLOUR", s.texts[3]}, {"OUTPUT", report.bits + (report.bits == "32f" ? "" : "-bit")},
        {"DITHER", dither}};
    // Pairs are set one after another by their measured widths, 8 units between name and value and
    // 26 before the next name. Nothing wraps, so an added setting has to fit in what is left of
    // the line.
    float x = 40.0f;
    const auto labelFont = krvui::monoFont(10.0f, juce::Font::bold), valueFont = krvui::monoFont(14.0f, juce::Font::bold);
    for (const auto& [label, value] : settings)
    {
        g.setFont(labelFont);
        g.setColour(Palette::textDim);
        const float lw = labelFont.getStringWidthFloat(label);
        g.drawText(label, juce::Rectangle<float>(x, 82.0f, lw, 16.0f), juce::Justification::centredLeft, false);
        x += lw + 8.0f;
        g.setFont(valueFont);
        g.setColour(Palette::ivory);
        const float vw = valueFont.getStringWidthFloat(value);
        g.drawText(value, juce::Rectangle<float>(x, 80.0f, vw, 20.0f), juce::Justification::centredLeft, false);
        x += vw + 26.0f;
    }

    // The report's figures in readouts, as the editor shows its meters.
    struct Box
    {
        juce::String title, value, detail;
        juce::Colour colour;
        // Zero means the rest of the row.
        float width;
    };
    // What the last box shows when no loudness target was asked for; all three are replaced
    // together below.
    juce::String targetValue = "--", targetDetail = "no --target-lufs";
    juce::Colour targetColour = Palette::textDim;
    if (report.targetLufs)
    {
        targetValue = number(*report.targetLufs, 1) + " LUFS";
        targetDetail = juce::String(report.targetReached ? "REACHED" : "NOT REACHED") + ", output " +
                       number(report.targetDistanceLu, 2, true) + " LU from it";
        targetColour = report.targetReached ? Palette::peakGreen : Palette::ivory;
    }
    const Box boxes[] = {
        {"INPUT", number(m.inputIntegratedLufs, 1) + " LUFS",
         "range " + number(m.inputLoudnessRangeLu, 1) + " LU  true peak " + number(m.inputTruePeakDb, 2) + " dBTP",
         Palette::ivory, 380.0f},
        {"OUTPUT", number(m.outputIntegratedLufs, 1) + " LUFS",
         "range " + number(m.outputLoudnessRangeLu, 1) + " LU  true peak " + number(m.outputTruePeakDb, 2) + " dBTP",
         outputColour, 380.0f},
        {"GAIN REDUCTION", number(m.maxGainReductionDb, 1) + " dB", "at most, limiter and guard", outputColour, 250.0f},
        {"TARGET", targetValue, targetDetail, targetColour, 0.0f},
    };
    x = 40.0f;
    for (const auto& box : boxes)
    {
        // The first three boxes take 380, 380 and 250 units with gaps of 16, so the last starts at
        // 1098 and gets 462, ending at the 40-unit margin.
        const float w = box.width > 0.0f ? box.width : W - 40.0f - x;
        g.setColour(Palette::textDim);
        g.setFont(krvui::monoFont(10.0f, juce::Font::bold));
        g.drawText(box.title, juce::Rectangle<float>(x, 110.0f, w, 14.0f), juce::Justification::centredLeft, false);
        const juce::Rectangle<float> well(x, 125.0f, w, 50.0f);
        krvui::drawWell(g, well, 5.0f);
        g.setColour(box.colour.withAlpha(0.07f));
        g.fillRoundedRectangle(well.reduced(3.0f), 4.0f);
        g.setColour(box.colour);
        g.setFont(krvui::monoFont(20.0f, juce::Font::bold));
        g.drawText(box.value, well.reduced(12.0f, 4.0f).withHeight(26.0f), juce::Justification::centredLeft, false);
        g.setColour(box.colour.withAlpha(0.75f));
        g.setFont(krvui::monoFont(10.5f, juce::Font::bold));
        g.drawText(box.detail, well.reduced(12.0f, 0.0f).withTrimmedTop(30.0f).withHeight(16.0f),
                   juce::Justification::centredLeft, true);
        x += w + 16.0f;
    }
}

void RenderPicture::drawTimeAxis(juce::Graphics& g) const
{
    const auto& last = PictureLayout::gainReduction;
    const float top = PictureLayout::loudness.getY(), bottom = last.getBottom();
    const double seconds = timeline.seconds;
    g.setFont(krvui::monoFont(10.0f, juce::Font::bold));
    // Written as a negation so that NaN is turned away as well as zero; the division below needs a
    // positive length.
    if (!(seconds > 0.0))
        return;
    const double pixelsPerSecond = plotWidth / seconds;
    double step = 3600.0;
    // Takes the smallest step whose marks are at least 80 units apart, the width of a label's box.
    // For 180 seconds there are about 7.7 units per second: 10 s gives 77 and is too tight, so
    // marks fall at every 15 s. If even half an hour is too close, the step stays at an hour.
    for (double candidate : {0.5, 1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0, 600.0, 900.0, 1800.0})
        if (candidate * pixelsPerSecond >= 80.0)
        {
            step = candidate;
            break;
        }
    // The tolerance keeps the mark at the very end when the length falls a hair short of a
    // multiple of the step.
    for (double t = 0.0; t <= seconds + 1e-9; t += step)
    {
        const float x = plotLeft + (float)(t * pixelsPerSecond);
        g.setColour(juce::Colours::white.withAlpha(0.04f));
        g.fillRect(x - 0.5f, top, 1.0f, bottom - top);
        g.setColour(Palette::textDim);
        // clockText drops fractions, so half-second steps get their tenth appended: 1.5 becomes
        // "0:01" and ".5".
        const juce::String text = step < 1.0 ? juce::String(clockText(t)) + "." + juce::String((int)std::lround(std::fmod(t, 1.0) * 10.0))
                                             : juce::String(clockText(t));
        g.drawText(text, juce::Rectangle<float>(x - 40.0f, bottom + wellPadding + 4.0f, 80.0f, 14.0f),
                   juce::Justification::centred, false);
    }
}

// The integrated and target lines go in before the curves, so the curves stay readable where they
// cross. Lines are drawn at their true level, and only the labels beside them are shifted.
void RenderPicture::drawLoudness(juce::Graphics& g, float scale) const
{
    const auto& plot = PictureLayout::loudness;
    krvui::drawWell(g, wellAround(plot), 6.0f);
    caption(g, plot, "LOUDNESS  LUFS  -  bold: short-term 3 s   faint: momentary 400 ms   level line: integrated");
    legend(g, plot, {{"INPUT", inputColour}, {"OUTPUT", outputColour}});

    for (double l = PictureLayout::loudnessTop; l >= PictureLayout::loudnessBottom; l -= 6.0)
        gridLine(g, plot, PictureLayout::loudnessY(l), juce::String((int)l));

    const auto& m = report.measurements;
    // Labels apart by at least a line, the output's where it belongs.
    const float outY = PictureLayout::loudnessY(m.outputIntegratedLufs);
    // The input's label gives way: with the output at 300, an input at 306 has its label moved to
    // 314, and one at 295 to 286.
    float inY = PictureLayout::loudnessY(m.inputIntegratedLufs);
    if (std::isfinite(m.outputIntegratedLufs) && std::abs(inY - outY) < 14.0f)
        inY = outY + (inY >= outY ? 14.0f : -14.0f);
    const struct
    {
        double value;
        float labelY;
        juce::String name;
        juce::Colour colour;
    } integrated[] = {{m.inputIntegratedLufs, inY, "IN ", inputColour}, {m.outputIntegratedLufs, outY, "OUT ", outputColour}};
    for (const auto& i : integrated)
    {
        // Silence has no integrated level. Clamping its minus infinity would draw a false line
        // along the bottom.
        if (!std::isfinite(i.value))
            continue;
        const float y = clampTo(PictureLayout::loudnessY(i.value), plot);
        g.setColour(i.colour.withAlpha(0.6f));
        g.fillRect(plot.getX(), y - 0.5f, plot.getWidth(), 1.0f);
        levelLabel(g, plot, clampTo(i.labelY, plot), i.name + number(i.value, 1) + " I", i.colour);
    }
    if (report.targetLufs)
    {
        const float y = clampTo(PictureLayout::loudnessY(*report.targetLufs), plot);
        const float dashes[] = {7.0f, 5.0f};
        g.setColour(Palette::ivory.withAlpha(0.85f));
        g.drawDashedLine({plot.getX(), y, plot.getRight(), y}, dashes, 2, 1.3f);
        float labelY = y;
        for (float taken : {outY, inY})
            if (std::abs(labelY - taken) < 14.0f)
                labelY = taken + (labelY >= taken ? 14.0f : -14.0f);
        levelLabel(g, plot, clampTo(labelY, plot), "TARGET " + number(*report.targetLufs, 1), Palette::ivory);
    }

    const auto y = [](float lufs) { return PictureLayout::loudnessY(lufs); };
    // Faint momentary curves go underneath and the thicker short-term ones on top. Within each
    // pair the output is drawn last, so it covers the input where they coincide.
    drawSpans(g, timeline.inputMomentary, plot, scale, y, 1.0f, inputColour.withAlpha(0.5f));
    drawSpans(g, timeline.outputMomentary, plot, scale, y, 1.0f, outputColour.withAlpha(0.5f));
    drawSpans(g, timeline.inputShortTerm, plot, scale, y, 1.6f, inputColour);
    drawSpans(g, timeline.outputShortTerm, plot, scale, y, 1.6f, outputColour);
}

// Built up in layers: a pale fill, the line along the peaks, the ceiling, and last the red
// windows, which must cover all of these.
void RenderPicture::drawTruePeak(juce::Graphics& g, float scale) const
{
    const auto& plot = PictureLayout::truePeak;
    krvui::drawWell(g, wellAround(plot), 6.0f);
    caption(g, plot, "OUTPUT TRUE PEAK  dBTP  -  per 100 ms window, the louder channel");
    legend(g, plot, {{"TRUE PEAK", Palette::peakGreen}, {"CEILING", Palette::ivory}, {"OVER", Palette::vuRed}});

    // Starts at 0 dB rather than at the top of the scale, which is +1, so that the lines fall on
    // multiples of 3.
    for (double d = 0.0; d >= PictureLayout::truePeakBottom; d -= 3.0)
        gridLine(g, plot, PictureLayout::truePeakY(d), juce::String((int)d));

    const double ceiling = report.settings.values[1];
    const float columnWidth = 1.0f / scale;
    // Spans holding just the highest value of their column, so drawSpans traces the peaks instead
    // of filling from the lowest to the highest. Columns without data are left as they are and
    // break the line.
    std::vector<Span> tops(timeline.outputTruePeak.size());
    for (size_t c = 0; c < tops.size(); ++c)
    {
        const auto& s = timeline.outputTruePeak[c];
        if (s.empty())
            continue;
        const float top = clampTo(PictureLayout::truePeakY(s.high), plot);
        g.setColour(Palette::peakGreen.withAlpha(0.16f));
        g.fillRect(plot.getX() + (float)c * columnWidth, top, columnWidth, plot.getBottom() - top);
        tops[c].add(s.high);
    }
    drawSpans(g, tops, plot, scale, [](float d) { return PictureLayout::truePeakY(d); }, 1.4f, Palette::peakGreen);

    const float ceilingY = PictureLayout::truePeakY(ceiling);
    g.setColour(Palette::ivory);
    g.fillRect(plot.getX(), ceilingY - 0.6f, plot.getWidth(), 1.2f);
    levelLabel(g, plot, ceilingY, "CEIL " + number(ceiling, 1), Palette::ivory);

    // Over the ceiling: the window red to the floor, and a mark above it that a one-pixel column
    // cannot hide.
    for (size_t c = 0; c < timeline.outputTruePeak.size(); ++c)
    {
        const auto& s = timeline.outputTruePeak[c];
        // With a ceiling of -1.0 the limit is -0.995: a peak of -0.994, printed as -0.99, is
        // marked, while -0.996, printed as -1.00, is not.
        if (s.empty() || !(s.high > ceiling + PictureLayout::overCeilingDb))
            continue;
        const float x = plot.getX() + (float)c * columnWidth;
        g.setColour(Palette::vuRed);
        g.fillRect(x, clampTo(PictureLayout::truePeakY(s.high), plot), columnWidth,
                   plot.getBottom() - clampTo(PictureLayout::truePeakY(s.high), plot));
        juce::Path mark;
        mark.addTriangle(x - 4.0f, plot.getY(), x + 4.0f + columnWidth, plot.getY(), x + 0.5f * columnWidth,
                         plot.getY() + 7.0f);
        g.fillPath(mark);
    }
}

void RenderPicture::drawGainReduction(juce::Graphics& g, float scale) const
{
    const auto& plot = PictureLayout::gainReduction;
    krvui::drawWell(g, wellAround(plot), 6.0f);
    caption(g, plot, "GAIN REDUCTION  dB  -  limiter and guard together, as the editor shows it");

    const double depth = gainReductionDepth(timeline);
    // Zero lies on the top edge and reduction grows downwards: -6 dB on the 12 dB scale is
    // halfway, 57 units down.
    const auto y = [&](double db) { return plot.getY() + (float)(-db / depth) * plot.getHeight(); };
    // Quarters of the depth give five lines, 3 dB apart on the small scale and 6 dB apart on the
    // large one, so the labels stay whole numbers.
    for (double d = 0.0; d >= -depth; d -= depth / 4.0)
        gridLine(g, plot, y(d), juce::String((int)d));

    const float columnWidth = 1.0f / scale;
    juce::Path curve;
    // One closed shape from the 0 dB corner at the left, through the middle of each column, to the
    // corner at the right. Starting and ending at 0 dB lets the same path serve for both the fill
    // and the outline.
    curve.startNewSubPath(plot.getX(), plot.getY());
    for (size_t c = 0; c < timeline.gainReduction.size(); ++c)
    {
        const auto& s = timeline.gainReduction[c];
        // The lowest value is the column's deepest reduction, so a brief dip survives however long
        // the file is. A column without data counts as no reduction, because a gap would split the
        // closed shape.
        const float level = s.empty() ? plot.getY() : clampTo(y(s.low), plot);
        curve.lineTo(plot.getX() + ((float)c + 0.5f) * columnWidth, level);
    }
    curve.lineTo(plot.getRight(), plot.getY());
    curve.closeSubPath();
    g.setColour(outputColour.withAlpha(0.25f));
    g.fillPath(curve);
    g.setColour(outputColour);
    // The path is closed, so the stroke also runs along the 0 dB edge.
    g.strokePath(curve, juce::PathStrokeType(1.4f));
}
} // namespace krvrender
