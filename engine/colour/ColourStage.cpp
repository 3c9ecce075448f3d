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
    Biquad design;
    design.b0 = (1.0 + cw) * 0.5 / a0;
    design.b1 = -(1.0 + cw) / a0;
    design.b2 = design.b0;
    design.a1 = -2.0 * cw / a0;
    design.a2 = (1.0 - alpha) / a0;
    highPass = {design, design};

    for (auto& buffer : work)
        buffer.assign((size_t)maxBlockSize, 0.0f);
    const auto& kernels = simd::kernels(isa);
    saturate = kernels.saturate;
    saturateName = kernels.name;
    oversampler.reset();
    dryDelay.clear();
}

namespace colour
{
namespace
{
// The 10 Hz high-pass over the saturated signal of every channel. Its memory follows the signal
// in every mode, so Warm continues seamlessly; the result is written only when it is the output.
template <int numChannels>
void highPass(float* const* wet, int n, bool writeBack, std::array<Biquad, 2>& filters) noexcept
{
    // Channels side by side in one loop: each filter is a chain of dependent steps, two chains
    // overlap.
    Biquad f[numChannels];
    for (int c = 0; c < numChannels; ++c)
        f[c] = filters[(size_t)c];
    for (int j = 0; j < n; ++j)
        for (int c = 0; c < numChannels; ++c)
        {
            const double y = f[c].step(wet[c][j]);
            if (writeBack)
                wet[c][j] = (float)y;
        }
    for (int c = 0; c < numChannels; ++c)
        filters[(size_t)c] = f[c];
}
} // namespace

} // namespace colour

void ColourStage::process(float* const* channels, int numChannels, int n, int mode, float driveDb) noexcept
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
    float* const wet[2] = {work[0].data(), work[1].data()};
    oversampler.processDown(wet, numChannels, n);
    if (numChannels == 2)
        colour::highPass<2>(wet, n, mode == warm, highPass);
    else
        colour::highPass<1>(wet, n, mode == warm, highPass);

    for (int c = 0; c < numChannels; ++c)
    {
        dryDelay.process(c, channels[c], n);
        if (mode != clean)
            std::memcpy(channels[c], wet[c], sizeof(float) * (size_t)n);
    }
    dryDelay.advance(n);
}
} // namespace lm
