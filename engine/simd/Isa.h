#pragma once

namespace lm::simd
{
// The instruction sets the engine has kernels for. Each has one kernel table (Kernels.h).
enum class Isa
{
    baseline, // every CPU the build targets: SSE2 on x86-64, NEON on arm64
    avx2,     // AVX2 + FMA
    avx512    // AVX-512F (with AVX2 + FMA)
};

// Every set, narrowest first: the order in which fromEnvironment() considers them.
inline constexpr Isa allIsas[] = {Isa::baseline, Isa::avx2, Isa::avx512};

// "baseline", "avx2" or "avx512".
const char* name(Isa isa) noexcept;

// This build has the set's kernels and this CPU (and its OS) runs them. Any thread.
bool supported(Isa isa) noexcept;

// The widest supported set, narrowed by the environment: KRV_FORCE_BASELINE keeps the baseline,
// KRV_NO_AVX512 stops at AVX2 (unset, empty or "0" means no). The one place the engine reads the
// environment; read again on every call, so a host or a benchmark may change it between prepares.
// Not on the audio thread.
Isa fromEnvironment() noexcept;
} // namespace lm::simd
