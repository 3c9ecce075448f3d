#pragma once

#include "engine/limiter/TruePeakGuard.h"

// The guard's interpolation, one variant per instruction set. It runs across time: each vector
// holds consecutive samples, so every grid phase, neighbour and meter reading is a lane-wise
// operation and nothing is summed across lanes.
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
    float even[4][half]; // phases 1 .. 4
    float odd[3][half];  // phases 1 .. 3
    // The same, each coefficient in four lanes, for instruction sets without a broadcast load.
    alignas(16) float evenQuads[4][half][4];
    alignas(16) float oddQuads[3][half][4];
};

// The samples of one stretch, laid out so that each sample's window is a run of memory.
// Sample j (0 <= j < n) examines the interval [j - 12, j - 11): its window's taps 0 .. 75 are
// received[c][j + t] (tap 75 is sample j itself), taps 76 .. 127 are ahead[c][j + k], k = t - 75,
// times aheadGain[j] within ±limit, and silence for k > aheadCount. Every array is readable
// lanes - 1 entries beyond what the last sample needs.
struct Stretch
{
    const float* received[2];
    const float* ahead[2];
    const float* aheadGain;
    int aheadCount, numChannels, n;
    float limit;
};

// peaks[j]: the highest estimated magnitude in sample j's interval over the channels: the grid
// values, each local maximum refined by the parabola through it and its neighbours, and the
// meter-style readings. lastGridValues[c]: the grid value just before the first interval on entry,
// the last one of the last interval on return.
using Peaks = void (*)(const Kernel& k, const MeterTaps& meter, const Stretch& in, float* lastGridValues,
                       float* peaks);

// Lanes per vector in the widest variant: the readable margin the stretch must leave.
constexpr int maxLanes = 16;
} // namespace lm::guard
