// The output's true peak holds the ceiling: the whole processor on hard signals, measured by two
// outside meters (a 16x band-limited interpolator written here and libebur128).
#include "processor/Processor.h"

#include "support/Ebur128TruePeak.h"
#include "support/EngineSignals.h"
#include "support/ProcessorDriver.h"
#include "support/TruePeakReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace
{
using krvtest::Stereo;
using namespace krvtest::hardSignals;
using krvtest::SixteenTimesMeter;
using krvtest::setParameter;

// One row of the signal table. `make` takes a sample rate and a length in samples, so the same row
// can be built again for each rate.
struct Signal
{
    const char* name;
    std::function<Stereo(double, int)> make;
};

// Plain values in dB and milliseconds; setParameter() converts them to the 0 to 1 range that a
// host uses.
struct Setting
{
    float inputDb, ceilingDb, releaseMs;
};


// Runs a copy of `in` through the processor in blocks of at most blockSize, which must not exceed
// the size given to prepareToPlay(). The last block takes what is left: 15424 samples give 30
// blocks of 512 and one of 64.
Stereo render(lm::Processor& p, const Stereo& in, int blockSize)
{
    Stereo out = in;
    juce::MidiBuffer midi;
    for (int start = 0; start < in.size(); start += blockSize)
    {
        const int n = std::min(blockSize, in.size() - start);
        // The AudioBuffer refers to this memory instead of owning its own, so processBlock()
        // writes its result straight into `out` at the current offset.
        float* channels[2] = {out.left.data() + start, out.right.data() + start};
        juce::AudioBuffer<float> buffer(channels, 2, n);
        p.processBlock(buffer, midi);
    }
    return out;
}

// The __has_feature test is nested because a compiler that lacks it could not parse the call
// within the same condition.
bool sanitized()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

//==============================================================================
TEST(TruePeakCeiling, HardSignalsStayWithinATenthOfADecibelOnBothMeters)
{
    const Signal signals[] = {{"dense programme", denseProgramme}, {"white noise", whiteNoise},
                              {"square", square},                  {"sine 7 Hz below fs/4", sineBelowQuarterRate},
                              {"tone bursts", toneBursts},         {"clipped noise", clippedNoise}};
    const Setting settings[] = {{12.0f, -1.0f, 50.0f}, {12.0f, -0.1f, 50.0f}, {24.0f, -6.0f, 10.0f}};
    const char* colours[] = {"Clean", "Warm", "Tape"};
    // Built once, since the constructor computes all 2049 taps; truePeakDb() is const, so the
    // cases can share it.
    const SixteenTimesMeter meter;
    // Instrumented builds look for memory errors, not for the worst case: a short run at one rate.
    const double seconds = sanitized() ? 0.02 : 0.3;
    const std::vector<double> rates = sanitized() ? std::vector<double>{48000.0}
                                                  : std::vector<double>{44100.0, 48000.0, 96000.0};

    double worst16 = -1e9, worstEbu = -1e9;
    std::printf("| rate | signal | colour | worst excess, 16x (dB) | worst excess, libebur128 (dB) |\n");
    for (double rate : rates)
    {
        const int n = (int)(seconds * rate);
        for (const auto& signal : signals)
        {
            // Silence after the signal lets the output end as it really would, rather than cut off.
            auto in = signal.make(rate, n);
            for (auto* ch : {&in.left, &in.right})
                ch->resize((size_t)n + 1024, 0.0f);
            for (int colour = 0; colour < 3; ++colour)
            {
                double rowWorst16 = -1e9, rowWorstEbu = -1e9;
                for (const auto& s : settings)
                {
                    // A new processor for each setting, so that no state carries over from the
                    // case before.
                    lm::Processor p;
                    setParameter(p, "lm_input", s.inputDb);
                    setParameter(p, "lm_ceiling", s.ceilingDb);
                    setParameter(p, "lm_release", s.releaseMs);
                    setParameter(p, "lm_color", (float)colour);
                    p.prepareToPlay(rate, 512);
                    const auto out = render(p, in, 512);
                    // Positive means above the ceiling: with a ceiling of -1 dB, a peak of -0.95
                    // dB gives +0.05 and still passes the 0.1 dB limit.
                    const double over16 = meter.truePeakDb(out) - s.ceilingDb;
                    const double overEbu = krvtest::ebur128TruePeakDb(out, rate) - s.ceilingDb;
                    // EXPECT rather than ASSERT, so that one failing case does not stop the run
                    // and the printed table stays complete.
                    EXPECT_LE(over16, 0.1) << rate << " Hz, " << signal.name << ", " << colours[colour] << ", in "
                                           << s.inputDb << " ceiling " << s.ceilingDb;
                    EXPECT_LE(overEbu, 0.1) << rate << " Hz, " << signal.name << ", " << colours[colour]
                                            << ", in " << s.inputDb << " ceiling " << s.ceilingDb;
                    // The row keeps the worst of the three settings, so a printed excess does not
                    // tell which setting caused it; the failure message does.
                    rowWorst16 = std::max(rowWorst16, over16);
                    rowWorstEbu = std::max(rowWorstEbu, overEbu);
                }
                std::printf("| %.1f kHz | %s | %s | %+.3f | %+.3f |\n", rate / 1000.0, signal.name, colours[colour],
                            rowWorst16, rowWorstEbu);
                worst16 = std::max(worst16, rowWorst16);
                worstEbu = std::max(worstEbu, rowWorstEbu);
            }
        }
    }
    std::printf("worst excess over every case: 16x %+.3f dB, libebur128 %+.3f dB\n", worst16, worstEbu);
}
} // namespace
