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

bool baselineForced()
{
    const char* value = std::getenv("KRV_FORCE_BASELINE");
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}
} // namespace

bool avx2KernelsAllowed()
{
    return !baselineForced() && cpuHasAvx2Fma();
}
} // namespace lm
