#pragma once

namespace lm::simd
{
// The engine's one vector type: N lanes of T in a GCC/Clang vector, with arithmetic, comparisons
// and ?: lane by lane. Its width is the only thing an instruction set changes: each kernel body
// is written once over it (or over a trait struct of intrinsics, for the half-band filters) and
// compiled once per instruction set.
template <typename T, int N>
using Vec [[gnu::vector_size(sizeof(T) * N)]] = T;

using Float4 = Vec<float, 4>;     // one SSE or NEON register
using Float8 = Vec<float, 8>;     // one AVX register
using Float16 = Vec<float, 16>;   // one AVX-512 register
using DoublePair = Vec<double, 2>; // one SSE2 or NEON register
} // namespace lm::simd
