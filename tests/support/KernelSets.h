#pragma once

#include "engine/simd/Isa.h"

#include <cstdlib>
#include <optional>
#include <string>

// The kernel sets a test runs. A stage takes its set as an argument of prepare(); the processor
// takes it from the environment at prepareToPlay, so processor tests prepare inside a
// ForcedKernels scope. On a CPU without AVX-512 (or AVX2) the later sets fall back to the earlier
// ones, which the engine's kernelName() tells.
namespace krvtest
{
struct KernelSet
{
    const char* name;
    bool baseline, noAvx512; // KRV_FORCE_BASELINE and KRV_NO_AVX512 while preparing
    const char* kernels;     // the kernelName() it gives on an x86-64 CPU with AVX-512F
    lm::simd::Isa isa;       // the same set, for a stage's prepare()
};

inline constexpr KernelSet kernelSets[] = {{"baseline", true, false, "baseline", lm::simd::Isa::baseline},
                                           {"AVX2 at most", false, true, "avx2", lm::simd::Isa::avx2},
                                           {"the CPU's own", false, false, "avx512", lm::simd::Isa::avx512}};

// Sets both variables as the set asks for its lifetime, then puts back what was there before.
class ForcedKernels
{
public:
    explicit ForcedKernels(const KernelSet& set)
    {
        apply("KRV_FORCE_BASELINE", set.baseline ? std::optional<std::string>("1") : std::nullopt);
        apply("KRV_NO_AVX512", set.noAvx512 ? std::optional<std::string>("1") : std::nullopt);
    }
    ~ForcedKernels()
    {
        apply("KRV_FORCE_BASELINE", savedBaseline);
        apply("KRV_NO_AVX512", savedNoAvx512);
    }
    ForcedKernels(const ForcedKernels&) = delete;
    ForcedKernels& operator=(const ForcedKernels&) = delete;

private:
    static std::optional<std::string> read(const char* name)
    {
        const char* value = std::getenv(name);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }
    static void apply(const char* name, const std::optional<std::string>& value)
    {
        if (value.has_value())
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }

    std::optional<std::string> savedBaseline = read("KRV_FORCE_BASELINE");
    std::optional<std::string> savedNoAvx512 = read("KRV_NO_AVX512");
};
} // namespace krvtest
