#include "engine/simd/Isa.h"

#include "engine/simd/Kernels.h"

#include <cstdlib>
#include <cstring>

namespace lm::simd
{
namespace
{
bool cpuHas(Isa isa) noexcept
{
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
    // libgcc's answer also requires the OS to save the AVX (and the AVX-512) registers.
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return isa == Isa::baseline || (avx2 && (isa == Isa::avx2 || __builtin_cpu_supports("avx512f")));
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
    case Isa::avx2:
        return "avx2";
    case Isa::avx512:
        return "avx512";
    case Isa::baseline:
        break;
    }
    return "baseline";
}

bool supported(Isa isa) noexcept
{
    const bool built = isa == Isa::baseline || (isa == Isa::avx2 ? avx2::kernels() : avx512::kernels()) != nullptr;
    return built && cpuHas(isa);
}

const KernelTable& kernels(Isa isa) noexcept
{
    const KernelTable* table = isa == Isa::avx512 ? avx512::kernels() : isa == Isa::avx2 ? avx2::kernels() : nullptr;
    return table != nullptr && supported(isa) ? *table : baseline::kernels();
}

Isa fromEnvironment() noexcept
{
    if (isSet("KRV_FORCE_BASELINE") || !supported(Isa::avx2))
        return Isa::baseline;
    if (isSet("KRV_NO_AVX512") || !supported(Isa::avx512))
        return Isa::avx2;
    return Isa::avx512;
}
} // namespace lm::simd
