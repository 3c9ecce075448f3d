#include "engine/CpuDispatch.h"

#include <cstdlib>
#include <cstring>

namespace lm
{
namespace
{
bool cpuHasAvx2Fma()
{
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
    // libgcc's answer also requires the OS to save the AVX registers.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

bool cpuHasAvx512()
{
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
    // Here too libgcc checks that the OS saves the opmask and 512-bit registers.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
#else
    return false;
#endif
}

bool isSet(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}
} // namespace

bool avx2KernelsAllowed()
{
    return !isSet("KRV_FORCE_BASELINE") && cpuHasAvx2Fma();
}

bool avx512KernelsAllowed()
{
    return avx2KernelsAllowed() && !isSet("KRV_NO_AVX512") && cpuHasAvx512();
}
} // namespace lm
