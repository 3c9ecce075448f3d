#include "engine/colour/ColourStage.h"

#include "engine/simd/Kernels.h"
#include "engine/common/FastMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lm
{
namespace
{
// JUCE's value of pi, so the filter keeps the coefficients it had.
constexpr double pi = static_cast<double>(3.141592653589793238L);
} // namespace

void ColourStage::prepare(double sampleRate, int maxBlockSize, simd::Isa isa)
{
    oversampler.prepare(maxBlockSize, isa);
    dryDelay.setLength(oversampler.latency());

    // 10 Hz cookbook high-pass (Q = 1/sqrt 2) that removes the DC of the asymmetric Warm curve.
    const double fc = std::min(0.45 * sampleRate, 10.0);
    const double w = fc * 2.0 * pi / sampleRate;
    const double cw = std::cos(w);
    const double sw = std::sin(w);
    const double alpha = sw / (2.0 * std::sqrt(0.5));
    const double a0 = 1.0 + alpha;
    b0 = (1.0 + cw) * 0.5 / a0;
    b1 = -(1.0 + cw) / a0;
    b2 = b0;
    a1 = -2.0 * cw / a0;
    a2 = (1.0 - alpha) / a0;

    for (int c = 0; c < 2; ++c)
    {
        work[(size_t)c].assign((size_t)maxBlockSize, 0.0f);
        wetChannels[c] = work[(size_t)c].data();
    }
    const auto& kernels = simd::kernels(isa);
    saturate = kernels.saturate;
    saturateName = kernels.name;
    oversampler.reset();
    dryDelay.clear();
    s1 = {};
    s2 = {};
}

namespace colour
{
namespace
{
// The 10 Hz high-pass over the saturated signal of every channel. Its memory follows the signal
// in every mode, so Warm continues seamlessly; the result is written only when it is the output.
template <int numChannels>
void highPass(float* const* wet, int n, bool writeBack, const double (&b)[3], const double (&a)[2],
              std::array<double, 2>& s1, std::array<double, 2>& s2)
{
    // Channels side by side in one loop: each filter is a chain of dependent steps, two chains
    // overlap.
    double m1[numChannels], m2[numChannels];
    for (int c = 0; c < numChannels; ++c)
    {
        m1[c] = s1[(size_t)c];
        m2[c] = s2[(size_t)c];
    }
    for (int j = 0; j < n; ++j)
        for (int c = 0; c < numChannels; ++c)
        {
            const double x = wet[c][j];
            const double y = x * b[0] + m1[c];
            m1[c] = x * b[1] - y * a[0] + m2[c];
            m2[c] = x * b[2] - y * a[1];
            if (writeBack)
                wet[c][j] = (float)y;
        }
    for (int c = 0; c < numChannels; ++c)
    {
        s1[(size_t)c] = m1[c];
        s2[(size_t)c] = m2[c];
    }
}
} // namespace

} // namespace colour

void ColourStage::process(float* const* channels, int numChannels, int n, int mode, float driveDb)
{
    float* const* up = oversampler.processUp(channels, numChannels, n);

    const float d = (float)std::pow(10.0, driveDb / 20.0);
    const float bias = 0.25f;
    const float tanhBias = fast::tanh(bias);
    const float slope = mode == tape ? 1.0f : 1.0f - tanhBias * tanhBias;
    const float scale = d * slope;
    for (int c = 0; c < numChannels; ++c)
        saturate(up[c], (size_t)n * HalfBandOversampler::factor, mode, d, bias, scale);

    // The saturated signal comes back down into the work buffers; the input stays for the dry path.
    float* const* wet = wetChannels;
    oversampler.processDown(wet, numChannels, n);
    const double b[3] = {b0, b1, b2}, a[2] = {a1, a2};
    if (numChannels == 2)
        colour::highPass<2>(wet, n, mode == warm, b, a, s1, s2);
    else
        colour::highPass<1>(wet, n, mode == warm, b, a, s1, s2);

    for (int c = 0; c < numChannels; ++c)
    {
        dryDelay.process(c, channels[c], n);
        if (mode != clean)
            std::memcpy(channels[c], wet[c], sizeof(float) * (size_t)n);
    }
    dryDelay.advance(n);
}
} // namespace lm
