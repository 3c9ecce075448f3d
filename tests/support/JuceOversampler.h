// JUCE's 4x oversampler in the configuration the engine reproduces (two cascaded 2x half-band
// equiripple FIR stages, maximum quality, integer latency: 61 samples at every rate): the
// reference the engine's own oversampler is compared with.
#pragma once

#include <juce_dsp/juce_dsp.h>

#include <cmath>
#include <memory>

namespace krvtest
{
using JuceOversampling = juce::dsp::Oversampling<float>;

// Allocates: a fresh oversampler prepared for maxBlockSize; its latency in whole base-rate samples.
inline std::unique_ptr<JuceOversampling> makeJuceOversampler(int maxBlockSize, int& latency)
{
    auto oversampler =
        std::make_unique<JuceOversampling>(2, 2, JuceOversampling::filterHalfBandFIREquiripple, true, true);
    oversampler->initProcessing((size_t)maxBlockSize);
    latency = (int)std::lroundf(oversampler->getLatencyInSamples());
    return oversampler;
}
} // namespace krvtest
