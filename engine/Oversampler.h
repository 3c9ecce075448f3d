#pragma once

#include <juce_dsp/juce_dsp.h>

#include <memory>

namespace lm
{
// JUCE's 4x oversampler in the configuration the engine reproduces (two cascaded 2x half-band
// equiripple FIR stages, maximum quality, integer latency: 61 samples at every rate). The engine
// itself runs lm::HalfBandOversampler; this set-up is the reference the tests compare it with.
// Not real-time (allocates): installs a fresh oversampler prepared for maxBlockSize and stores
// its latency in whole base-rate samples.
void setUpOversampler(std::unique_ptr<juce::dsp::Oversampling<float>>& oversampler, int& latency,
                      int maxBlockSize);
} // namespace lm
