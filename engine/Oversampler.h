#pragma once

#include <juce_dsp/juce_dsp.h>

#include <memory>

namespace lm
{
// The 4x oversampler shared by the limiter (detection) and the colour stage: two cascaded 2x
// half-band equiripple FIR stages, maximum quality, integer latency (61 samples at every rate).
// Audio setup only (allocates): installs a fresh oversampler prepared for maxBlockSize and
// stores its latency in whole base-rate samples.
void setUpOversampler(std::unique_ptr<juce::dsp::Oversampling<float>>& oversampler, int& latency,
                      int maxBlockSize);
} // namespace lm
