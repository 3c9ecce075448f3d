#pragma once

#include <functional>

namespace krvrender
{
struct GainSearch
{
    float inputDb = 0.0f;
    bool reached = false; // within 0.1 LU of the target
    int passes = 0;       // distinct gains measured
};

// The input gain, in the parameter's 0.1 dB steps from 0 to `lastStep`, whose output comes nearest
// `target` LUFS. `loudnessAtStep` renders at a step and measures (non-finite: no loudness); each
// step is measured once. Pure: any thread.
GainSearch searchInputGain(double target, const std::function<double(int)>& loudnessAtStep, int lastStep);
} // namespace krvrender
