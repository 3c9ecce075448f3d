/*
 * Saturates audio at the oversampled rate, brings it back down and picks the output by mode.
 * prepare must come first: it sets the dry delay to the oversampler's latency, so clean mode stays
 * in time with the coloured ones. The dry delay, the oversampler and the high-pass run in each
 * mode, so their state is current when the mode changes.
 */
#include "engine/ColourStage.h"

#include "engine/FastMath.h"
#include "engine/Oversampler.h"

#include <algorithm>
#include <cmath>

namespace lm
{
void ColourStage::prepare(double sampleRate, int maxBlockSize)
{
    oversampler.prepare(maxBlockSize);
    oversamplerLatency = oversampler.latency();
    dryDelay.setLength(oversamplerLatency);

    // 10 Hz cookbook high-pass (Q = 1/sqrt 2) that removes the DC of the asymmetric Warm curve.
    const double fc = std::min(0.45 * sampleRate, 10.0);
    const double w = fc * 2.0 * juce::MathConstants<double>::pi / sampleRate;
    const double cw = std::cos(w);
    const double sw = std::sin(w);
    const double alpha = sw / (2.0 * std::sqrt(0.5));
    const double a0 = 1.0 + alpha;
    // The three numerator weights add up to zero, which is what gives a constant input no output.
    b0 = (1.0 + cw) * 0.5 / a0;
    b1 = -(1.0 + cw) / a0;
    b2 = b0;
    a1 = -2.0 * cw / a0;
    a2 = (1.0 - alpha) / a0;

    // This fixes the limits for process: two channels and maxBlockSize samples.
    workBuffer.setSize(2, maxBlockSize);
    oversampler.reset();
    dryDelay.clear();
    s1 = {};
    s2 = {};
}

void ColourStage::process(float* const* channels, int numChannels, int n, int mode, float driveDb)
{
    float* const* up = oversampler.processUp(channels, numChannels, n);

    const float d = (float)std::pow(10.0, driveDb / 20.0);
    const float bias = 0.25f;
    const float tanhBias = fast::tanh(bias); // the same curve as below, so silence stays exact silence
    // The slope of tanh at the bias point is 1 - tanh^2, about 0.94 here; the tape curve has slope
    // 1 at zero. Dividing by drive times slope gives quiet signals unity gain at any drive.
    const float slope = mode == tape ? 1.0f : 1.0f - tanhBias * tanhBias;
    const float scale = d * slope;
    const float halfPi = 1.5707964f;
    const float twoOverPi = 0.63661975f;

    for (int c = 0; c < numChannels; ++c)
    {
        float* s = up[c];
        const size_t count = (size_t)n * HalfBandOversampler::factor;
        // Clean takes the second branch too; its result is dropped in the output loop.
        if (mode == tape)
            for (size_t i = 0; i < count; ++i)
                s[i] = fast::atan(d * s[i] * halfPi) * twoOverPi / scale;
        else
            for (size_t i = 0; i < count; ++i)
                s[i] = (fast::tanh(d * s[i] + bias) - tanhBias) / scale;
    }

    // The saturated signal comes back down into workBuffer; the input stays for the dry path.
    oversampler.processDown(workBuffer.getArrayOfWritePointers(), numChannels, n);

    for (int j = 0; j < n; ++j)
    {
        for (int c = 0; c < numChannels; ++c)
        {
            const float dry = dryDelay.push(c, channels[c][j]);
            const float wet = workBuffer.getSample(c, j);
            const double x = wet;
            // Transposed direct form II, kept in double because the poles of a 10 Hz filter lie
            // very close to the unit circle.
            const double y = x * b0 + s1[(size_t)c];
            s1[(size_t)c] = x * b1 - y * a1 + s2[(size_t)c];
            s2[(size_t)c] = x * b2 - y * a2;
            channels[c][j] = mode == clean ? dry : mode == warm ? (float)y : wet;
        }
        // The channels share one write index, so it moves on once both have been pushed.
        dryDelay.advance();
    }
}
} // namespace lm
