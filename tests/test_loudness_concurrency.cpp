// The loudness meter shared between an audio thread and a reader, without a lock. Its own
// executable, so that the ThreadSanitizer configuration (scripts/tsan-tests.sh) can build and
// run just this test.
#include "engine/loudness/LoudnessMeter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace
{
constexpr double pi = 3.14159265358979323846;

// The audio thread feeds a steady 1 kHz tone in host-sized blocks and asks for a reset now and
// then; the reader loads both values as fast as it can and asks for resets too, as the editor's
// RESET button does. Every 400 ms window of the tone, also the first after a reset, lies in one
// histogram bin (-20.05 dBFS reads -20.04 LUFS, in the bin from -20.1 to -20.0), so a reading
// that mixes cells from before and after a window is off by at most one window, 3.01 LU when
// only two windows are stored, and a reading that mixes a half-cleared histogram finds no value.
TEST(LoudnessConcurrency, ReaderOnlySeesWholeValuesWhileTheAudioThreadFeedsAndResets)
{
    constexpr double rate = 48000.0;
    constexpr int hostBlock = 512;
    constexpr int calls = 6000; // 64 s of audio
    constexpr int period = 48000; // one second holds a whole number of 1 kHz cycles
    const float tone = -20.04f;

    std::vector<float> samples((size_t)(period + hostBlock));
    for (size_t n = 0; n < samples.size(); ++n)
        samples[n] = (float)(std::pow(10.0, -20.05 / 20.0) * std::sin(2.0 * pi * 1000.0 * (double)n / rate));

    lm::LoudnessMeter meter;
    meter.prepare(rate);
    std::atomic<bool> audioDone{false};

    std::thread audio([&] {
        size_t position = 0;
        for (int call = 0; call < calls; ++call)
        {
            if (call % 700 == 350)
                meter.requestReset();
            meter.process(samples.data() + position, samples.data() + position, hostBlock);
            position = (position + hostBlock) % period;
        }
        audioDone.store(true);
    });

    struct Misreads
    {
        long count = 0;
        float first = 0.0f;
        void check(bool fine, float value)
        {
            if (!fine && count++ == 0)
                first = value;
        }
    } shortTermMisreads, integratedMisreads;
    const auto none = [](float v) { return std::isinf(v) && v < 0.0f; };

    long reads = 0;
    while (!audioDone.load())
    {
        const float shortTerm = meter.getShortTermLufs();
        const float integrated = meter.getIntegratedLufs();
        ++reads;
        // The short-term value is one atomic, written whole: no value or the tone's.
        shortTermMisreads.check(none(shortTerm) || std::abs(shortTerm - tone) < 0.05f, shortTerm);
        integratedMisreads.check(none(integrated) || std::abs(integrated - tone) < 3.02f, integrated);
        if (reads % 20000 == 0)
            meter.requestReset();
    }
    audio.join();

    EXPECT_GT(reads, 0);
    EXPECT_EQ(shortTermMisreads.count, 0) << "first: " << shortTermMisreads.first;
    EXPECT_EQ(integratedMisreads.count, 0) << "first: " << integratedMisreads.first;

    // Once the threads are apart again, a pending request is carried out at the next process and
    // the meter measures exactly as before.
    for (int call = 0; call < 300; ++call)
        meter.process(samples.data() + (call * hostBlock) % period, samples.data() + (call * hostBlock) % period,
                      hostBlock);
    EXPECT_FALSE(meter.resetRequested.load());
    EXPECT_NEAR(meter.getShortTermLufs(), tone, 0.01);
    EXPECT_NEAR(meter.getIntegratedLufs(), tone, 0.01);
}
} // namespace
