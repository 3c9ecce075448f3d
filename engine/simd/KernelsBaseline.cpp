// The baseline kernel table: every CPU the build targets runs it (SSE2 on x86-64, NEON on arm64,
// plain C++ elsewhere). Built with the project's ordinary flags, never with FMA, so its half-band
// filters give JUCE's bits.
#include "engine/simd/Kernels.h"
#include "engine/simd/Vec.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define KRV_HB_SSE2 1
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#define KRV_HB_NEON 1
#endif



namespace lm::simd::baseline
{
namespace
{
// Each body in its own namespace: they share helper names (splat, load, Vec).
namespace halfBand
{
using namespace lm::halfband;

#if KRV_HB_SSE2
struct Sse2
{
    using T = __m128;
    static constexpr int W = 4;
    static T load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, T v) { _mm_storeu_ps(p, v); }
    static T add(T a, T b) { return _mm_add_ps(a, b); }
    static T mul(T a, T b) { return _mm_mul_ps(a, b); }
    static T madd(T g, T s, T acc) { return _mm_add_ps(acc, _mm_mul_ps(g, s)); }
    static T abs(T v) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), v); }
    static T max(T a, T b) { return _mm_max_ps(a, b); }
    static void storeInterleaved(float* p, T e, T o)
    {
        _mm_storeu_ps(p, _mm_unpacklo_ps(e, o));
        _mm_storeu_ps(p + 4, _mm_unpackhi_ps(e, o));
    }
    static void split(T a, T b, T& e, T& o)
    {
        e = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        o = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    }
};
using Baseline = Sse2;
#elif KRV_HB_NEON
struct Neon
{
    using T = float32x4_t;
    static constexpr int W = 4;
    static T load(const float* p) { return vld1q_f32(p); }
    static void store(float* p, T v) { vst1q_f32(p, v); }
    static T add(T a, T b) { return vaddq_f32(a, b); }
    static T mul(T a, T b) { return vmulq_f32(a, b); }
    // Not fused, so the sums round as JUCE's do.
    static T madd(T g, T s, T acc) { return vaddq_f32(acc, vmulq_f32(g, s)); }
    static T abs(T v) { return vabsq_f32(v); }
    static T max(T a, T b) { return vmaxq_f32(a, b); }
    static void storeInterleaved(float* p, T e, T o)
    {
        const float32x4x2_t pair = {{e, o}};
        vst2q_f32(p, pair);
    }
    static void split(T a, T b, T& e, T& o)
    {
        e = vuzp1q_f32(a, b);
        o = vuzp2q_f32(a, b);
    }
};
using Baseline = Neon;
#else
struct Scalar
{
    using T = float;
    static constexpr int W = 1;
    static T load(const float* p) { return *p; }
    static void store(float* p, T v) { *p = v; }
    static T add(T a, T b) { return a + b; }
    static T mul(T a, T b) { return a * b; }
    static T madd(T g, T s, T acc)
    {
        const T product = g * s;
        return acc + product;
    }
    static T abs(T v) { return std::fabs(v); }
    static T max(T a, T b) { return a > b ? a : b; }
    static void storeInterleaved(float* p, T e, T o)
    {
        p[0] = e;
        p[1] = o;
    }
    static void split(T a, T b, T& e, T& o)
    {
        e = a;
        o = b;
    }
};
using Baseline = Scalar;
#endif

#include "engine/oversampling/HalfBandKernels.inl"
constexpr Kernels kernels = kernelsFor<Baseline>("baseline");
} // namespace halfBand

// The guard's interpolation: its vector width follows this file's instruction set.
namespace guardPeaks
{
using namespace lm::guard;
#include "engine/limiter/GuardPeaks.inl"
} // namespace guardPeaks
// The body picks its width from the compiler's macros: this file must get this set's.
#if defined(__x86_64__) || defined(__aarch64__)
static_assert(guardPeaks::lanes == 4, "the guard's vector width for this instruction set");
#endif

namespace colourCurves
{
using Float4 = simd::Float4;
#include "engine/simd/FastCurves.inl"
// The curves above come first.
#include "engine/colour/ColourCurves.inl"

void saturateFour(float* s, std::size_t count, int mode, float d, float bias, float scale)
{
    saturate<Float4, Float4>(s, count, mode, d, bias, scale);
}
} // namespace colourCurves

constexpr KernelTable table{Isa::baseline,
                             "baseline",
                             halfBand::kernels,
                             {guardPeaks::peaksOf<0>, guardPeaks::peaksOf<1>, guardPeaks::peaksOf<3>},
                             colourCurves::saturateFour};
} // namespace

const KernelTable& kernels() noexcept
{
    return table;
}
} // namespace lm::simd::baseline
