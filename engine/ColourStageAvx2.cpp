// The colour curves for AVX2 + FMA, eight lanes at a time. The build compiles this file with
// -mavx2 -mfma (see CMakeLists.txt); lm::ColourStage runs it only on a CPU that reports both.
// Where the flags are absent (another architecture) the file provides nothing.
#include "engine/ColourCurves.h"

#if defined(__AVX2__) && defined(__FMA__)
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace lm::colour
{
namespace
{
typedef float Float8 __attribute__((vector_size(32)));
typedef float Float4 __attribute__((vector_size(16)));

#include "engine/FastCurves.inl"
// The curves above come first.
#include "engine/ColourCurves.inl"

void saturateEight(float* s, std::size_t count, int mode, float d, float bias, float scale)
{
    saturate<Float8, Float4>(s, count, mode, d, bias, scale);
}
} // namespace

Saturate avx2Saturate()
{
    return saturateEight;
}
} // namespace lm::colour

#else

lm::colour::Saturate lm::colour::avx2Saturate()
{
    return nullptr;
}

#endif
