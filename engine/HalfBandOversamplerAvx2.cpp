// The AVX2 + FMA kernels. The build compiles only this file with -mavx2 -mfma (see
// CMakeLists.txt); HalfBandOversampler.cpp runs them only on a CPU that reports both. Where the
// flags are absent (another architecture) the file provides no kernels.
#include "engine/HalfBandKernels.h"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>

namespace lm::halfband
{
namespace
{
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

#include "engine/HalfBandKernels.inl"

constexpr Kernels avx2 = kernelsFor<Avx2>("avx2");
} // namespace

const Kernels* avx2Kernels()
{
    return &avx2;
}
} // namespace lm::halfband

#else

const lm::halfband::Kernels* lm::halfband::avx2Kernels()
{
    return nullptr;
}

#endif
