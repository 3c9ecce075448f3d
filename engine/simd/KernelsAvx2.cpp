// The AVX2 + FMA kernel table. Only this file is built with -mavx2 -mfma (engine/CMakeLists.txt),
// and its table runs only where simd::supported says the CPU has both. Where the flags are absent
// (another architecture or compiler) it has no table.
#include "engine/simd/Kernels.h"
#include "engine/simd/Vec.h"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace lm::simd::avx2
{
namespace
{
// Each body in its own namespace: they share helper names (splat, load, Vec).
namespace halfBand
{
using namespace lm::halfband;

struct Avx2
{
    using T = __m256;
    static constexpr int W = 8;
    static T load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, T v) { _mm256_storeu_ps(p, v); }
    static T add(T a, T b) { return _mm256_add_ps(a, b); }
    static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
    static T madd(T g, T s, T acc) { return _mm256_fmadd_ps(g, s, acc); }
    static T abs(T v) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }
    static T max(T a, T b) { return _mm256_max_ps(a, b); }
    static void storeInterleaved(float* p, T e, T o)
    {
        // unpack works within 128-bit halves; the permutes put the halves back in order.
        const T lo = _mm256_unpacklo_ps(e, o);
        const T hi = _mm256_unpackhi_ps(e, o);
        _mm256_storeu_ps(p, _mm256_permute2f128_ps(lo, hi, 0x20));
        _mm256_storeu_ps(p + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    }
    static void split(T a, T b, T& e, T& o)
    {
        const auto order = [](T v)
        { return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(3, 1, 2, 0))); };
        e = order(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        o = order(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
};

#include "engine/oversampling/HalfBandKernels.inl"
constexpr Kernels kernels = kernelsFor<Avx2>("avx2");
} // namespace halfBand

// The guard's interpolation: its vector width follows this file's instruction set.
namespace guardPeaks
{
using namespace lm::guard;
#include "engine/limiter/GuardPeaks.inl"
} // namespace guardPeaks
// The body picks its width from the compiler's macros: this file must get this set's.
static_assert(guardPeaks::lanes == 8, "the guard's vector width for this instruction set");

namespace colourCurves
{
using Float4 = simd::Float4;
using Float8 = simd::Float8;
#include "engine/simd/FastCurves.inl"
// The curves above come first.
#include "engine/colour/ColourCurves.inl"

void saturateEight(float* s, std::size_t count, int mode, float d, float bias, float scale)
{
    saturate<Float8, Float4>(s, count, mode, d, bias, scale);
}
} // namespace colourCurves

constexpr KernelTable table{Isa::avx2,
                             "avx2",
                             halfBand::kernels,
                             {guardPeaks::peaksOf<0>, guardPeaks::peaksOf<1>, guardPeaks::peaksOf<3>},
                             colourCurves::saturateEight};
} // namespace

const KernelTable* kernels() noexcept
{
    return &table;
}

// The AVX-512 table keeps these curves: they gain nothing from wider vectors.
void saturate(float* s, std::size_t count, int mode, float d, float bias, float scale)
{
    colourCurves::saturateEight(s, count, mode, d, bias, scale);
}
} // namespace lm::simd::avx2

#elif defined(KRV_KERNEL_FLAGS)
#error "built without -mavx2 -mfma: the AVX2 kernels would silently go missing"
#else

const lm::simd::KernelTable* lm::simd::avx2::kernels() noexcept
{
    return nullptr;
}

#endif
