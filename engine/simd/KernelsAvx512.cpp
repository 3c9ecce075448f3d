// The AVX-512F kernel table (AVX2 + FMA included). Only this file is built with -mavx512f
// (engine/CMakeLists.txt), and its table runs only where simd::supported says the CPU has it.
// Where the flags are absent (another architecture or compiler) it has no table.
#include "engine/simd/Kernels.h"
#include "engine/simd/Vec.h"

#if defined(__AVX512F__) && defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lm::simd
{
namespace avx2
{
void saturate(float* s, std::size_t count, int mode, float d, float bias, float scale);
}

namespace avx512
{
namespace
{
// Each body in its own namespace: they share helper names (load, Vec).
namespace halfBand
{
using namespace lm::halfband;

struct Avx512
{
    using T = __m512;
    static constexpr int W = 16;
    static T load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, T v) { _mm512_storeu_ps(p, v); }
    static T add(T a, T b) { return _mm512_add_ps(a, b); }
    static T mul(T a, T b) { return _mm512_mul_ps(a, b); }
    static T madd(T g, T s, T acc) { return _mm512_fmadd_ps(g, s, acc); }
    static T abs(T v) { return _mm512_abs_ps(v); }
    // What _mm512_max_ps does (b where either is NaN), written so that GCC 12 does not warn about
    // the intrinsic's undefined pass-through operand.
    static T max(T a, T b) { return a > b ? a : b; }
    static void storeInterleaved(float* p, T e, T o)
    {
        // Index i < 16 picks lane i of e, 16 + i lane i of o.
        const __m512i low = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
        const __m512i high = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
        _mm512_storeu_ps(p, _mm512_permutex2var_ps(e, low, o));
        _mm512_storeu_ps(p + 16, _mm512_permutex2var_ps(e, high, o));
    }
    static void split(T a, T b, T& e, T& o)
    {
        const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        const __m512i odds = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
        e = _mm512_permutex2var_ps(a, evens, b);
        o = _mm512_permutex2var_ps(a, odds, b);
    }
};

#include "engine/oversampling/HalfBandKernels.inl"
constexpr Kernels kernels = kernelsFor<Avx512>("avx512");
} // namespace halfBand

// The guard's interpolation: its vector width follows this file's instruction set.
namespace guardPeaks
{
using namespace lm::guard;
#include "engine/limiter/GuardPeaks.inl"
} // namespace guardPeaks
// The body picks its width from the compiler's macros: this file must get this set's.
static_assert(guardPeaks::lanes == 16, "the guard's vector width for this instruction set");

// Constant: no code of this file runs before the caller has checked the CPU.
constexpr KernelTable table{Isa::avx512,
                            "avx512",
                            halfBand::kernels,
                            {guardPeaks::peaksOf<0>, guardPeaks::peaksOf<1>, guardPeaks::peaksOf<3>},
                            avx2::saturate};
} // namespace

const KernelTable* kernels() noexcept
{
    return &table;
}
} // namespace avx512
} // namespace lm::simd

#elif defined(KRV_KERNEL_FLAGS)
#error "built without -mavx512f -mavx2 -mfma: the AVX-512 kernels would silently go missing"
#else

const lm::simd::KernelTable* lm::simd::avx512::kernels() noexcept
{
    return nullptr;
}

#endif
