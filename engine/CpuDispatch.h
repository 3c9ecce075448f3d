#pragma once

namespace lm
{
// Whether the engine's AVX2 + FMA kernels may run: the CPU (and the OS) support both, and
// KRV_FORCE_BASELINE is not set to something other than "0" in the environment. Read again on
// every call: call it from prepare(), never on the audio thread (it reads the environment).
bool avx2KernelsAllowed();
} // namespace lm
