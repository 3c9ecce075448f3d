#pragma once

#include <algorithm>
#include <cmath>

namespace lm
{
// The input gain as a per-sample factor: it starts at the first block's target, then glides to
// each new target with a 5 ms time constant, so a moved Input knob never clicks. Only the factor
// is made here; the limiter multiplies it into its detection and its gain, never into the audio
// itself, so the audio is rounded once. Audio thread only.
class InputGain
{
public:
    // Forgets the glide: the next block starts at its target.
    void prepare(double sampleRate) noexcept
    {
        a = std::exp(-1.0 / (sampleRate * 0.005));
        smoothed = -1.0;
    }

    // gains[j], j < n: the factor at each sample of a block whose target is `target` (linear).
    void process(double target, double* gains, int n) noexcept
    {
        if (smoothed < 0.0)
            smoothed = target;
        double s = smoothed;
        if (s == target)
        {
            // At rest the glide's step below gives back exactly the target.
            std::fill(gains, gains + n, s);
            return;
        }
        for (int j = 0; j < n; ++j)
        {
            s = s + (target - s) * (1.0 - a);
            gains[j] = s;
        }
        smoothed = s;
    }

private:
    double a = 0.0;
    double smoothed = -1.0; // < 0: no block yet
};
} // namespace lm
