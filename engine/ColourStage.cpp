#include "engine/ColourStage.h"

#include "engine/FastMath.h"
#include "engine/Oversampler.h"

#include <algorithm>
#include <cmath>

namespace lm
{
void ColourStage::prepare(double sampleRate, int maxBlockSize)
{
    setUpOversampler(oversampler, oversamplerLatency, maxBlockSize);
    dryDelay.setLength(oversamplerLatency);

    // 10 Hz cookbook high-pass (Q = 1/sqrt 2) that removes the DC of the asymmetric Warm curve.
    const double fc = std::min(0.45 * sampleRate, 10.0);
    const double w = fc * 2.0 * juce::MathConstants<double>::pi / sampleRate;
    const double cw = std::cos(w);
    const double sw = std::sin(w);
    const double alpha = sw / (2.0 * std::sqrt(0.5));
    const double a0 = 1.0 + alpha;
    b0 = (1.0 + cw) * 0.5 / a0;
    b1 = -(1.0 + cw) / a0;
    b2 = b0;
    a1 = -2.0 * cw / a0;
    a2 = (1.0 - alpha) / a0;

    workBuffer.setSize(2, maxBlockSize);
    oversampler->reset();
    dryDelay.clear();
    s1 = {};
    s2 = {};
}

void ColourStage::process(float* const* channels, int numChannels, int n, int mode, float driveDb)
{
    if (n > 0)
        for (int c = 0; c < numChannels; ++c)
            workBuffer.copyFrom(c, 0, channels[c], n);

    juce::dsp::AudioBlock<float> block(workBuffer.getArrayOfWritePointers(), (size_t)numChannels, (size_t)n);
    auto up = oversampler->processSamplesUp(block);

    const float d = (float)std::pow(10.0, driveDb / 20.0);
    const float bias = 0.25f;
    const float tanhBias = fast::tanh(bias); // the same curve as below, so silence stays exact silence
    const float slope = mode == tape ? 1.0f : 1.0f - tanhBias * tanhBias;
    const float scale = d * slope;
    const float halfPi = 1.5707964f;
    const float twoOverPi = 0.63661975f;

    for (size_t c = 0; c < up.getNumChannels(); ++c)
    {
        float* s = up.getChannelPointer(c);
        const size_t count = up.getNumSamples();
        if (mode == tape)
            for (size_t i = 0; i < count; ++i)
                s[i] = fast::atan(d * s[i] * halfPi) * twoOverPi / scale;
        else
            for (size_t i = 0; i < count; ++i)
                s[i] = (fast::tanh(d * s[i] + bias) - tanhBias) / scale;
    }

    oversampler->processSamplesDown(block);

    for (int j = 0; j < n; ++j)
    {
        for (int c = 0; c < numChannels; ++c)
        {
            const float dry = dryDelay.push(c, channels[c][j]);
            const float wet = workBuffer.getSample(c, j);
            const double x = wet;
            const double y = x * b0 + s1[(size_t)c];
            s1[(size_t)c] = x * b1 - y * a1 + s2[(size_t)c];
            s2[(size_t)c] = x * b2 - y * a2;
            channels[c][j] = mode == clean ? dry : mode == warm ? (float)y : wet;
        }
        dryDelay.advance();
    }
}
} // namespace lm
