// The guard's inner loop for AVX2 + FMA. The build compiles only this file (and the oversampler's
// kernels) with -mavx2 -mfma (see CMakeLists.txt); lm::TruePeakGuard runs it only on a CPU that
// reports both. Where the flags are absent (another architecture) the file provides nothing.
#include "engine/GuardWindow.h"

#if defined(__AVX2__) && defined(__FMA__)
#include <algorithm>
#include <cstdint>
#include <cstring>

namespace lm::guard
{
namespace
{
#include "engine/GuardWindow.inl"
} // namespace

WindowPeak avx2WindowPeak(int meterFactor)
{
    return windowPeakFor(meterFactor);
}
} // namespace lm::guard

#else

lm::guard::WindowPeak lm::guard::avx2WindowPeak(int)
{
    return nullptr;
}

#endif
