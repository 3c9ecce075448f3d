// The guard's interpolation for AVX2 + FMA. The build compiles only this file (and the other
// engine kernels named *Avx2.cpp) with -mavx2 -mfma (see CMakeLists.txt); lm::TruePeakGuard runs it
// only on a CPU that reports both. Where the flags are absent (another architecture) the file
// provides nothing.
#include "engine/GuardPeaks.h"

#if defined(__AVX2__) && defined(__FMA__)
#include <cstdint>
#include <cstring>

namespace lm::guard
{
namespace
{
#include "engine/GuardPeaks.inl"
} // namespace

Peaks avx2Peaks(int meterPhases)
{
    return peaksFor(meterPhases);
}
} // namespace lm::guard

#else

lm::guard::Peaks lm::guard::avx2Peaks(int)
{
    return nullptr;
}

#endif
