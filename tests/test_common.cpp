// The engine's small shared pieces: the whole-sample delay, the per-sample gain math of the limiter
// and the guard, and the input guard that keeps broken samples out of every filter.
#include "engine/common/DelayLine.h"
#include "engine/common/FastMath.h"
#include "engine/common/InputGuard.h"

#include "support/EngineSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <cstring>
#include <vector>

TEST(ReductionToGain, MatchesThePowerOfTenAndIsExactlyOneAtZero)
{
    EXPECT_EQ(lm::reductionToGain(0.0), 1.0);
    // Negative zero is a distinct bit pattern that compares equal to zero, so it has to reach the
    // same exact 1.0 as no reduction at all.
    EXPECT_EQ(lm::reductionToGain(-0.0), 1.0);
    EXPECT_EQ(lm::reductionToGain(std::nan("")), 1.0); // a broken reduction never silences
    // A reduction of 1e6 dB would be 10 to the power of -50000, far below the smallest double, so
    // the result has to be a plain zero and not some leftover of the approximation.
    EXPECT_EQ(lm::reductionToGain(1e6), 0.0);
    double worst = 0.0;
    long pairMismatches = 0;
    // The step is mostly additive close to zero and about 0.07 % of the value further up, so small
    // reductions are sampled densely. At 700 dB the gain is 1e-35, still a normal double, so the
    // relative error below keeps its meaning.
    for (double db = 1e-9; db < 700.0; db = db * 1.0007 + 1e-7)
    {
        const double gain = lm::reductionToGain(db);
        // The error is relative because the gain spans 35 decades; an absolute difference would
        // hide a large mistake at deep reductions.
        worst = std::max(worst, std::fabs(gain / std::pow(10.0, -db / 20.0) - 1.0));
        // The two-lane form the limiter runs over its blocks: each lane as the scalar form.
        const lm::DoublePair pair = lm::reductionToGain(lm::DoublePair{0.5 * db, db});
        // The lanes get different values, so swapped lanes would show up as mismatches. The
        // comparison is exact, and counting keeps a failure to one report instead of thousands.
        pairMismatches += pair[0] != lm::reductionToGain(0.5 * db) || pair[1] != gain;
    }
    EXPECT_LT(worst, 1e-13);
    EXPECT_EQ(pairMismatches, 0);
    // Each lane gets its own special case, which shows that a NaN in one does not disturb the
    // other.
    const lm::DoublePair special = lm::reductionToGain(lm::DoublePair{std::nan(""), 1e6});
    EXPECT_EQ(special[0], 1.0);
    EXPECT_EQ(special[1], 0.0);
}

TEST(DelayLine, DelaysEachChannelByItsLength)
{
    struct Case
    {
        int requested, length;
    };
    // A negative length is clamped to zero, and zero itself must pass the signal straight through.
    for (const Case c : {Case{-5, 0}, Case{0, 0}, Case{1, 1}, Case{61, 61}, Case{157, 157}})
    {
        SCOPED_TRACE(c.requested);
        lm::DelayLine line;
        line.setLength(c.requested);
        EXPECT_EQ(line.length, c.length);
        EXPECT_EQ(line.writeIndex, 0);
        // The ring has one slot more than the delay, so even length 0 has a slot to write to and
        // the write index runs from 0 to length inclusive.
        EXPECT_EQ(line.buffers[0].size(), (size_t)c.length + 1);
        EXPECT_EQ(line.buffers[1].size(), (size_t)c.length + 1);
        // A ramp in odd blocks; the right channel carries its negative.
        const int n = 3 * c.length + 10;
        std::vector<float> left((size_t)n), right((size_t)n);
        for (int i = 0; i < n; ++i)
        {
            // The ramp starts at 1, not 0, so the first real sample differs from the silence that
            // fills the line at the start.
            left[(size_t)i] = (float)(i + 1);
            right[(size_t)i] = -(float)(i + 1);
        }
        int done = 0;
        for (const int size : krvtest::randomSplits(n, 7, (std::uint64_t)c.length))
        {
            line.process(0, left.data() + done, size);
            line.process(1, right.data() + done, size);
            // Both channels share one write index. It moves once per block, after both have been
            // processed; advancing between them would shift the right channel against the left.
            line.advance(size);
            ASSERT_GE(line.writeIndex, 0);
            ASSERT_LE(line.writeIndex, line.length);
            done += size;
        }
        for (int i = 0; i < n; ++i)
        {
            // With length 61 the outputs 0 to 60 are silence and output 61 is 61 + 1 - 61 = 1, the
            // first value of the ramp.
            const float expected = i >= c.length ? (float)(i + 1 - c.length) : 0.0f;
            ASSERT_EQ(left[(size_t)i], expected) << i;
            ASSERT_EQ(right[(size_t)i], -expected) << i;
        }
        line.clear();
        EXPECT_EQ(line.writeIndex, 0);
        for (const auto& buffer : line.buffers)
            for (float v : buffer)
                EXPECT_EQ(v, 0.0f);
    }
}

TEST(InputGuard, SilencesOnlyNanInfinityAndSamplesBeyondPlus120Db)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float big = lm::brokenSampleLevel;
    struct Case
    {
        float value;
        bool replaced;
    };
    const Case cases[] = {
        {0.0f, false},
        {-0.0f, false},
        {1.0e-40f, false}, // subnormal
        {-1.0e-40f, false},
        {1.0f, false},
        {-1.0f, false},
        {3.98f, false},
        {big, false},
        {-big, false},
        {std::nextafter(big, inf), true},
        {std::nextafter(-big, -inf), true},
        {1.0e30f, true},
        {-1.0e30f, true},
        {FLT_MAX, true},
        {-FLT_MAX, true},
        {inf, true},
        {-inf, true},
        {std::numeric_limits<float>::quiet_NaN(), true},
        {-std::numeric_limits<float>::quiet_NaN(), true},
        {std::numeric_limits<float>::signaling_NaN(), true},
    };
    // 20 * log10(1e6) is 120 dB above full scale. The limit itself still passes; the next float
    // beyond it, on either side of zero, is replaced.
    EXPECT_EQ(big, 1.0e6f);
    std::vector<float> left, right;
    for (const auto& c : cases)
    {
        left.push_back(c.value);
        right.push_back(-c.value);
    }
    // The guard works in place, so it gets copies, and left and right stay as the reference for
    // the samples that must survive.
    auto l = left, r = right;
    float* channels[2] = {l.data(), r.data()};
    lm::silenceBrokenSamples(channels, 2, (int)l.size());
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(cases[i].value);
        // Bits are compared because a NaN equals nothing and -0.0 equals 0.0. A replaced sample
        // must be positive zero, while an untouched -0.0 or subnormal keeps its exact pattern.
        EXPECT_EQ(krvtest::bitsOf(l[i]), cases[i].replaced ? 0u : krvtest::bitsOf(left[i]));
        EXPECT_EQ(krvtest::bitsOf(r[i]), cases[i].replaced ? 0u : krvtest::bitsOf(right[i]));
    }
    // One channel: the second is not touched.
    auto l1 = left, r1 = right;
    float* one[2] = {l1.data(), r1.data()};
    lm::silenceBrokenSamples(one, 1, (int)l1.size());
    // The right channel contains NaNs, so only a comparison of bytes can show that it is
    // unchanged.
    EXPECT_EQ(std::memcmp(r1.data(), right.data(), right.size() * sizeof(float)), 0);
}
