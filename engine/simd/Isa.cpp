#include "engine/simd/Isa.h"

#include "engine/simd/Kernels.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace lm::simd
{
namespace
{
// The set's table in this build, or nullptr where it was not built (another architecture).
const KernelTable* builtTable(Isa isa) noexcept
{
    switch (isa)
    {
    case Isa::baseline:
        return &baseline::kernels();
    case Isa::avx2:
        return avx2::kernels();
    case Isa::avx512:
        return avx512::kernels();
    }
    return nullptr;
}

// libgcc's answers also require the OS to save the wider registers.
bool cpuRuns(Isa isa) noexcept
{
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
    __builtin_cpu_init();
    switch (isa)
    {
    case Isa::baseline:
        return true;
    case Isa::avx2:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case Isa::avx512:
        return cpuRuns(Isa::avx2) && __builtin_cpu_supports("avx512f");
    }
    return false;
#else
    return isa == Isa::baseline;
#endif
}

bool isSet(const char* variable) noexcept
{
    const char* value = std::getenv(variable);
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}
} // namespace

const char* name(Isa isa) noexcept
{
    switch (isa)
    {
    case Isa::baseline:
        return "baseline";
    case Isa::avx2:
        return "avx2";
    case Isa::avx512:
        return "avx512";
    }
    return "baseline";
}

bool supported(Isa isa) noexcept
{
    // The CPU first: nothing of a set's file runs on a CPU without it.
    return cpuRuns(isa) && builtTable(isa) != nullptr;
}

const KernelTable& kernels(Isa isa) noexcept
{
    return supported(isa) ? *builtTable(isa) : baseline::kernels();
}

Isa fromEnvironment() noexcept
{
    Isa widest = Isa::baseline;
    for (const Isa isa : allIsas)
        if (supported(isa))
            widest = isa;
    if (isSet("KRV_NO_AVX512"))
        widest = std::min(widest, Isa::avx2);
    if (isSet("KRV_FORCE_BASELINE"))
        widest = Isa::baseline;
    return widest;
}
} // namespace lm::simd
