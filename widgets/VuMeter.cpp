/*
 * Animates and draws a needle meter. Each advance() call stores the raw target and moves needleDb
 * and needleVelocity by one step; paint() only reads that state and maps it through angleOf(),
 * which also places the ticks and the red zone, so needle and scale cannot disagree. Accessibility
 * reports the target, not the swinging needle.
 */
#include "widgets/VuMeter.h"

#include "widgets/Access.h"
#include "widgets/Look.h"

#include <cmath>

namespace krvui
{
namespace
{
// Radians to either side of straight up, about 47 degrees.
constexpr float halfSweep = 0.82f;

float limitBelowThenAbove(float v, float low, float high)
{
    return low > v ? low : std::min(v, high);
}
} // namespace

VuMeter::VuMeter(const juce::String& caption_, float minDb_, float maxDb_, std::vector<float> ticks_,
                 bool lowRedZone_)
    : caption(caption_), minDb(minDb_), maxDb(maxDb_), ticks(std::move(ticks_)), lowRedZone(lowRedZone_)
{
    setInterceptsMouseClicks(false, false);
}

VuMeter::~VuMeter() = default;

std::unique_ptr<juce::AccessibilityHandler> VuMeter::createAccessibilityHandler()
{
    auto value = std::make_unique<FunctionValue>();
    value->get = [this] { return (double)targetDb; };
    value->text = [this] { return juce::String(targetDb, 1) + " dB"; };
    // Without a rising scale the range is left at its default, since an accessible range needs its
    // minimum below its maximum.
    if (maxDb > minDb)
        value->range =
            juce::AccessibilityValueInterface::AccessibleValueRange({(double)minDb, (double)maxDb}, 0.1);
    return makeValueHandler(*this, juce::AccessibilityRole::progressBar, std::move(value));
}

void VuMeter::advance(float target)
{
    targetDb = target;
    // The target may pass the scale by 2 dB below and 1 dB above, and the needle by 1 dB more,
    // which leaves room to overshoot. On a scale of -20 to 3, a target of 10 pulls towards 4 and
    // the needle stops at 5.
    const float t = limitBelowThenAbove(target, minDb - 2.0f, maxDb + 1.0f);
    // A mass on a spring with damping; tuned for the 30 Hz tick so that a step overshoots by
    // about a quarter and settles within 0.4 s, like a mechanical movement.
    const float c = 1.0f - std::exp(-0.3703704f);
    // Velocity is in dB per call, so the call rate sets the speed. From rest at 0 with a pull
    // towards 10, the needle goes to about 3.7, 8.1, 11.3 and 12.5, then turns back.
    needleVelocity = ((t - needleDb) * c * 2.2f + needleVelocity) * 0.55f;
    const float p = needleDb + needleVelocity;
    needleDb = limitBelowThenAbove(p, minDb - 3.0f, maxDb + 2.0f);
}

float VuMeter::angleOf(float db) const
{
    const float v = juce::jlimit(minDb, maxDb, db);
    // Linear in dB, and needs maxDb above minDb to avoid dividing by zero. On a scale of -20 to 0,
    // -5 gives 1.64 * 15 / 20 - 0.82 = 0.41.
    return 2.0f * halfSweep * (v - minDb) / (maxDb - minDb) - halfSweep;
}

void VuMeter::paint(juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    drawWell(g, bounds, 10.0f);

    const float fx = bounds.getX() + 8.0f, fy = bounds.getY() + 8.0f;
    const float fw = std::max(bounds.getWidth() - 16.0f, 0.0f),
                fh = std::max(bounds.getHeight() - 16.0f, 0.0f);
    const float cx = fx + fw / 2.0f;
    const float faceBottom = fy + fh;
    const juce::Rectangle<float> face(fx, fy, fw, fh);

    g.setGradientFill(juce::ColourGradient(Palette::vuFace.brighter(0.08f), cx, fy, Palette::vuFaceShade, cx,
                                           fy + 1.4f * fh, true));
    g.fillRoundedRectangle(face, 6.0f);

    // The pivot normally sits below the face, so only the upper part of the arc is seen.
    const float R = std::min((fw / 2.0f - 26.0f) / std::sin(halfSweep), 0.92f * fh);
    const float py = std::min(fy + 34.0f + R, faceBottom + 0.18f * fh);
    const auto pointAt = [&](float radius, float angle)
    { return juce::Point<float>(cx + radius * std::sin(angle), py - radius * std::cos(angle)); };

    juce::Path arc;
    arc.addCentredArc(cx, py, R, R, 0.0f, -halfSweep, halfSweep, true);
    g.setColour(Palette::vuInk.withAlpha(0.75f));
    g.strokePath(arc, juce::PathStrokeType(1.4f));

    const float range = maxDb - minDb;
    // On a scale of -20 to 0 the low zone runs from -20 to -14, the high one from -2.8 to 0.
    const float zoneStart = lowRedZone ? minDb : maxDb - 0.14f * range;
    const float zoneEnd = lowRedZone ? minDb + 0.3f * range : maxDb;
    juce::Path redZone;
    redZone.addCentredArc(cx, py, R + 3.0f, R + 3.0f, 0.0f, angleOf(zoneStart), angleOf(zoneEnd), true);
    g.setColour(Palette::vuRed);
    g.strokePath(redZone, juce::PathStrokeType(5.0f));

    g.setFont(monoFont(10.5f, juce::Font::bold));
    for (const float v : ticks)
    {
        // A tick outside the scale would be pinned to its end, on top of others there.
        const float a = angleOf(v);
        g.setColour(Palette::vuInk);
        g.drawLine(juce::Line<float>(pointAt(R, a), pointAt(R + 9.0f, a)), 1.6f);

        const bool inRedZone = lowRedZone ? v <= zoneEnd : v >= zoneStart;
        g.setColour(inRedZone ? Palette::vuRed : Palette::vuInk);
        // Labels drop the sign and round to whole numbers, so -10 reads 10 and -7.5 reads 8.
        g.drawText(juce::String(std::lround(std::abs(v))),
                   juce::Rectangle<float>(28.0f, 14.0f).withCentre(pointAt(R + 20.0f, a)),
                   juce::Justification::centred, true);
    }

    g.setColour(Palette::vuInk.withAlpha(0.8f));
    g.setFont(monoFont(10.0f, juce::Font::bold));
    g.drawText(caption, juce::Rectangle<float>(fx, fy + 0.56f * fh, fw, 14.0f), juce::Justification::centred,
               true);
    g.setFont(juce::Font(9.5f, juce::Font::bold));
    g.drawText("dB", juce::Rectangle<float>(fx, fy + 0.56f * fh + 15.0f, fw, 12.0f),
               juce::Justification::centred, true);

    {
        // Values beyond the scale stay in the needle's state but the needle is held inside the face.
        juce::Graphics::ScopedSaveState clipped(g);
        g.reduceClipRegion(face.toNearestInt());
        const float a = angleOf(needleDb);
        const auto base = pointAt(0.18f * R, a);
        const auto tip = pointAt(R + 6.0f, a);
        g.setColour(juce::Colours::black.withAlpha(0.18f));
        g.drawLine(juce::Line<float>(base.translated(3.0f, 3.0f), tip.translated(3.0f, 3.0f)), 2.4f);
        g.setColour(Palette::vuInk);
        g.drawLine(juce::Line<float>(base, tip), 1.8f);
    }

    // Painted after the needle so that it covers the needle's lower end.
    g.setColour(juce::Colour(0xff2a2a28));
    g.fillRoundedRectangle(cx - 0.18f * fw, faceBottom - 0.16f * fh, 0.36f * fw, std::max(0.16f * fh, 0.0f),
                           5.0f);

    // The sheen comes last, to lie over the needle and markings like glass.
    g.setGradientFill(juce::ColourGradient(juce::Colours::white.withAlpha(0.28f), fx, fy,
                                           juce::Colours::white.withAlpha(0.0f), fx, fy + 0.5f * fh, false));
    g.fillRoundedRectangle(fx, fy, fw, std::max(0.45f * fh, 0.0f), 6.0f);
}
} // namespace krvui
