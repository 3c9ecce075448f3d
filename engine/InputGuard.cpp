/*
 * Zeroes NaN samples and those beyond ±brokenSampleLevel in place, and returns how many it
 * replaced, summed over the channels.
 */
#include "engine/InputGuard.h"

namespace lm
{
int silenceBrokenSamples(float* const* channels, int numChannels, int numSamples) noexcept
{
    int replaced = 0;
    for (int c = 0; c < numChannels; ++c)
    {
        float* s = channels[c];
        for (int i = 0; i < numSamples; ++i)
        {
            // The negated comparison is also true for NaN.
            if (!(s[i] <= brokenSampleLevel && s[i] >= -brokenSampleLevel))
            {
                // A sample exactly at either limit never gets here and stays unchanged.
                s[i] = 0.0f;
                ++replaced;
            }
        }
    }
    return replaced;
}
} // namespace lm
