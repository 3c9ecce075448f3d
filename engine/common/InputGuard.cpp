#include "engine/common/InputGuard.h"

namespace lm
{
void silenceBrokenSamples(float* const* channels, int numChannels, int numSamples) noexcept
{
    for (int c = 0; c < numChannels; ++c)
    {
        float* s = channels[c];
        // Without a branch, so the loop runs on whole vectors.
        for (int i = 0; i < numSamples; ++i)
        {
            // The negated comparison is also true for NaN.
            const bool broken = !(s[i] <= brokenSampleLevel && s[i] >= -brokenSampleLevel);
            s[i] = broken ? 0.0f : s[i];
        }
    }
}
} // namespace lm
