// The kernel tables and the choice between them: the environment narrows the set, a machine that
// has a set runs it (a table built without its compiler flags would fall back in silence), and
// each table's colour curves against the baseline's. The half-band and guard kernels of every set
// are compared with the baseline through their stages (test_oversampler, test_guard).
#include "engine/common/FastMath.h"
#include "engine/simd/Kernels.h"

#include "support/EngineSignals.h"
#include "support/KernelSets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace
{
using lm::simd::Isa;

// What the CPU reports, asked here without the engine's code.
bool cpuRunsAvx2() noexcept
{
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}
bool cpuRunsAvx512() noexcept
{
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
    return cpuRunsAvx2() && __builtin_cpu_supports("avx512f");
#else
    return false;
#endif
}

Isa widestOnThisMachine()
{
    if (lm::simd::supported(Isa::avx512))
        return Isa::avx512;
    return lm::simd::supported(Isa::avx2) ? Isa::avx2 : Isa::baseline;
}
} // namespace

TEST(Dispatch, TheEnvironmentNarrowsTheSetAndNothingElse)
{
    struct Case
    {
        krvtest::KernelSet set;
        Isa atMost;
    };
    const Case cases[] = {{krvtest::kernelSets[0], Isa::baseline},
                          {krvtest::kernelSets[1], Isa::avx2},
                          {krvtest::kernelSets[2], Isa::avx512},
                          {{"both", true, true, "baseline", Isa::baseline}, Isa::baseline}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.set.name);
        const krvtest::ForcedKernels forced(c.set);
        const Isa chosen = lm::simd::fromEnvironment();
        EXPECT_EQ(chosen, std::min(c.atMost, widestOnThisMachine()));
        EXPECT_STREQ(lm::simd::kernels(chosen).name, lm::simd::name(chosen));
    }
    // "0" and "" mean no, as for any switch a user sets.
    for (const char* off : {"0", ""})
    {
        setenv("KRV_FORCE_BASELINE", off, 1);
        EXPECT_EQ(lm::simd::fromEnvironment(), widestOnThisMachine()) << '"' << off << '"';
        unsetenv("KRV_FORCE_BASELINE");
    }
}

// On x86-64 every table is built; a CPU that reports a set must get it.
TEST(Dispatch, ThisMachineRunsTheWidestSetItHas)
{
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
    ASSERT_NE(lm::simd::avx2::kernels(), nullptr);
    ASSERT_NE(lm::simd::avx512::kernels(), nullptr);
    EXPECT_EQ(lm::simd::supported(Isa::avx2), cpuRunsAvx2());
    EXPECT_EQ(lm::simd::supported(Isa::avx512), cpuRunsAvx512());
#endif
    EXPECT_TRUE(lm::simd::supported(Isa::baseline));
    for (const Isa isa : {Isa::baseline, Isa::avx2, Isa::avx512})
    {
        const auto& table = lm::simd::kernels(isa);
        // An unsupported set falls back to the baseline, never to code this CPU cannot run.
        EXPECT_EQ(table.isa, lm::simd::supported(isa) ? isa : Isa::baseline);
        EXPECT_STREQ(table.name, lm::simd::name(table.isa));
        EXPECT_STREQ(table.halfBand.name, table.name);
    }
}

// The colour curves of each set against the baseline's: the same curve within FMA rounding, over
// the whole range the stage drives them with (and beyond), in both modes; silence stays silence.
TEST(KernelTables, ColourCurvesAgreeWithTheBaseline)
{
    const auto& baseline = lm::simd::baseline::kernels();
    std::vector<float> input(4096 + 4);
    krvtest::Rng rng(3);
    for (float& x : input)
        x = (float)(4.0 * rng.bipolar());
    input[7] = 0.0f;
    for (const Isa isa : {Isa::avx2, Isa::avx512})
    {
        if (!lm::simd::supported(isa))
        {
            std::printf("%s: not on this machine\n", lm::simd::name(isa));
            continue;
        }
        for (const int mode : {1, 2})
        {
            SCOPED_TRACE(testing::Message() << lm::simd::name(isa) << ", mode " << mode);
            auto expected = input, actual = input;
            const float d = 1.4125376f, bias = 0.25f, scale = 1.33f;
            baseline.saturate(expected.data(), expected.size(), mode, d, bias, scale);
            lm::simd::kernels(isa).saturate(actual.data(), actual.size(), mode, d, bias, scale);
            double worst = 0.0;
            for (size_t i = 0; i < input.size(); ++i)
                worst = std::max(worst, std::fabs((double)actual[i] - expected[i]));
            EXPECT_LE(worst, 1e-6);
            EXPECT_GT(*std::max_element(actual.begin(), actual.end()), 0.5f);
            EXPECT_EQ(actual[7], 0.0f);
        }
    }
}

// The curves every colour kernel is built from, in their scalar and four-lane forms.
TEST(FastCurves, TanhAndAtanStayWithinTwoTenMillionthsOfTheLibrary)
{
    double worstTanh = 0.0, worstAtan = 0.0;
    for (double x = -30.0; x <= 30.0; x += 3.1e-5)
    {
        const float f = (float)x;
        worstTanh = std::max(worstTanh, std::fabs((double)lm::fast::detail::tanh(f) - std::tanh((double)f)));
        worstAtan = std::max(worstAtan, std::fabs((double)lm::fast::detail::atan(f) - std::atan((double)f)));
        // The four-lane form, each lane on its own value.
        const lm::simd::Float4 v = {f, -f, 0.5f * f, f + 1e-3f};
        const lm::simd::Float4 t = lm::fast::detail::tanh(v), a = lm::fast::detail::atan(v);
        for (int lane = 0; lane < 4; ++lane)
        {
            worstTanh = std::max(worstTanh, std::fabs((double)t[lane] - std::tanh((double)v[lane])));
            worstAtan = std::max(worstAtan, std::fabs((double)a[lane] - std::atan((double)v[lane])));
        }
    }
    EXPECT_LE(worstTanh, 2e-7);
    EXPECT_LE(worstAtan, 2e-7);
    // Odd, exact at 0, and saturating without overflow far outside the range.
    for (float x : {0.0f, 1e-30f, 0.3f, 4.0f, 1e4f, 3e38f})
    {
        EXPECT_EQ(lm::fast::detail::tanh(-x), -lm::fast::detail::tanh(x)) << x;
        EXPECT_EQ(lm::fast::detail::atan(-x), -lm::fast::detail::atan(x)) << x;
        EXPECT_LE(std::fabs(lm::fast::detail::tanh(x)), 1.0f) << x;
        EXPECT_LE(std::fabs(lm::fast::detail::atan(x)), 1.5707964f) << x;
    }
    EXPECT_EQ(lm::fast::detail::tanh(0.0f), 0.0f);
    EXPECT_EQ(lm::fast::detail::atan(0.0f), 0.0f);
}
