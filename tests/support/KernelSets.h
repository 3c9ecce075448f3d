#pragma once

#include <cstdlib>

// The engine picks its kernel variants in prepare(), from the CPU and the environment. A test runs
// each set by preparing inside a ForcedKernels scope; on a CPU without AVX-512 (or AVX2) the later
// sets repeat the earlier ones.
namespace krvtest
{
struct KernelSet
{
    const char* name;
    const char* variable; // set to "1" while preparing; nullptr: nothing forced
};

inline constexpr KernelSet kernelSets[] = {
    {"baseline", "KRV_FORCE_BASELINE"}, {"AVX2 at most", "KRV_NO_AVX512"}, {"the CPU's own", nullptr}};

class ForcedKernels
{
public:
    explicit ForcedKernels(const KernelSet& set) : variable(set.variable)
    {
        if (variable != nullptr)
            setenv(variable, "1", 1);
    }
    ~ForcedKernels()
    {
        if (variable != nullptr)
            unsetenv(variable);
    }
    ForcedKernels(const ForcedKernels&) = delete;
    ForcedKernels& operator=(const ForcedKernels&) = delete;

private:
    const char* variable;
};
} // namespace krvtest
