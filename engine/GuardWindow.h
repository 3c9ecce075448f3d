#pragma once

#include "engine/TruePeakGuard.h"

// The guard's inner loop, one variant per instruction set.
namespace lm::guard
{
// The interpolator: a Kaiser-windowed sinc with its cut-off at half the sample rate, within 1e-4
// of the ideal fractional delay up to 0.48 of the sample rate, each phase scaled to unit gain at
// DC. Tap t of phase p (the point p / 8 after the interval's first sample, tap pastTaps - 1)
// mirrors tap taps - 1 - t of phase 8 - p, so each pair of phases needs one pass over half the
// window: with S[t] = w[t] + w[127 - t] and D[t] = w[t] - w[127 - t] (t < 64), phase p is
// E_p + O_p and phase 8 - p is E_p - O_p, E_p = sum even[p][t] S[t], O_p = sum odd[p][t] D[t].
// Phase 4 is its own mirror (no odd part); phase 0 is the sample itself.
constexpr int half = TruePeakGuard::taps / 2;
struct Kernel
{
    alignas(32) float even[4][half]; // phases 1 .. 4
    alignas(32) float odd[3][half];  // phases 1 .. 3
};

// One channel's 128-sample window; the interval [n, n + 1) starts at tap pastTaps - 1.
struct Window
{
    const float* received;          // taps 0 .. 64, oldest first
    const float* receivedBackwards; // [k] = tap 75 - k for k = 1 .. 11; [0] is read and ignored
    float newest;                   // tap 75: the sample received just now
    const float* aheadBackwards;    // [j] = tap 127 - j before its gain, j < 52: predicted as
    float scale, limit;             // that value * scale within ±limit
};

// The highest estimated magnitude in [n, n + 1) over numChannels (1 or 2) windows, the
// meter-style readings there included. meterWeights[32 p + t]: the weight of window tap 48 + t in
// meter phase p + 1 (taps from 72 on stored backwards). lastGridValues[c]: the grid value just
// before the interval on entry, the last one inside it on return.
using WindowPeak = float (*)(const Kernel& k, const Window* in, int numChannels, float* lastGridValues,
                             const float* meterWeights);

// For the meter-style upsampling factor (4, 2 or 1): every CPU the build targets runs these.
WindowPeak baselineWindowPeak(int meterFactor);
// The AVX2 + FMA variant, or nullptr where this build has none; the caller checks the CPU.
WindowPeak avx2WindowPeak(int meterFactor);
} // namespace lm::guard
