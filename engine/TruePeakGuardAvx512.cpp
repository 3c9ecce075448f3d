// The guard's interpolation for AVX-512F. The build compiles this file with -mavx512f (see
// CMakeLists.txt); lm::TruePeakGuard runs it only on a CPU that reports AVX-512F as well as AVX2 +
// FMA. Where the flag is absent (another architecture) the file provides nothing.
#include "engine/GuardPeaks.h"

#if defined(__AVX512F__)
#include <cstdint>
#include <cstring>

namespace lm::guard
{
namespace
{
#include "engine/GuardPeaks.inl"
} // namespace

Peaks avx512Peaks(int meterPhases)
{
    return peaksFor(meterPhases);
}
} // namespace lm::guard

#else

lm::guard::Peaks lm::guard::avx512Peaks(int)
{
    return nullptr;
}

#endif
