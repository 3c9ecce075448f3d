#include "engine/Oversampler.h"

#include <cmath>

namespace lm
{
void setUpOversampler(std::unique_ptr<juce::dsp::Oversampling<float>>& oversampler, int& latency,
                      int maxBlockSize)
{
    using OS = juce::dsp::Oversampling<float>;
    // The old oversampler goes only after the new one is in place.
    auto previous = std::exchange(
        oversampler, std::make_unique<OS>(2, 2, OS::filterHalfBandFIREquiripple, true, true));
    previous.reset();
    oversampler->initProcessing((size_t)maxBlockSize);
    latency = (int)std::lroundf(oversampler->getLatencyInSamples());
}
} // namespace lm
