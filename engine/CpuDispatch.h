#pragma once

namespace lm
{
// Which of the engine's kernel variants may run. Each reads the environment again on every call:
// call them from prepare(), never on the audio thread.
//
// The AVX2 + FMA variants: the CPU (and the OS) support both, and KRV_FORCE_BASELINE is not set to
// something other than "0".
bool avx2KernelsAllowed();
// The AVX-512 variants (the oversampler, the guard's interpolation): AVX2 + FMA are allowed, the
// CPU (and the OS) support AVX-512F, and KRV_NO_AVX512 is not set to something other than "0".
bool avx512KernelsAllowed();
} // namespace lm
