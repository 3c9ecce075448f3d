#include "TruePeakMeter.h"

#include "engine/limiter/TruePeakGuard.h"
#include "engine/simd/Vec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace krvrender
{
void TruePeakMeter::prepare(double sampleRate, int channels)
{
    factor = sampleRate < 96000.0 ? 4 : sampleRate < 192000.0 ? 2 : 1;
    numChannels = std::clamp(channels, 1, 2);
    phaseTaps.assign((size_t)factor, {});
    if (factor > 1)
    {
        const auto h = lm::TruePeakGuard::meterPrototype(factor);
        for (int t = 0; t < lm::TruePeakGuard::meterTaps; ++t)
            phaseTaps[(size_t)(t % factor)].push_back((float)h[(size_t)t]);
    }
    else
        phaseTaps[0] = {1.0f};
    // Phase 0 falls on the samples themselves: the sinc is zero at every other tap (to a rounding
    // of sin(k pi), below 1e-16), so its reading is the sample peak.
    phaseTaps.erase(phaseTaps.begin());
    memory = 0;
    for (const auto& taps : phaseTaps)
        memory = std::max(memory, (int)taps.size() - 1);
    for (auto& b : buffers)
        b.assign((size_t)(memory + chunk + 8), 0.0f);
    largest = window = 0.0;
}

void TruePeakMeter::process(const float* const* channels, int n)
{
    // Eight outputs at a time in two four-lane vectors (native on every x86-64 and ARM).
    using Lanes = lm::simd::Float4;
    auto load = [](const float* p)
    {
        Lanes v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    auto magnitude = [](Lanes v) { return v < 0.0f ? -v : v; };
    for (int done = 0; done < n;)
    {
        const int m = std::min(chunk, n - done);
        for (int c = 0; c < numChannels; ++c)
        {
            float* b = buffers[(size_t)c].data();
            std::copy(channels[c] + done, channels[c] + done + m, b + memory);
            // Zeros after the chunk let the last group of eight outputs load whole vectors.
            std::fill(b + memory + m, b + memory + m + 8, 0.0f);
            const float* x = b + memory;
            Lanes peak = {};
            for (int i = 0; i < m; i += 4)
                peak = peak > magnitude(load(x + i)) ? peak : magnitude(load(x + i));
            // The last group of eight may reach past the chunk: those outputs see zeros in place of
            // samples still to come, a truncated filter that can read well above the signal (0.2 dB
            // on a 1 kHz tone at 44.1 kHz), and the next chunk computes them again from the real
            // samples. They must not count, or the reading depends on how the audio was split.
            const int whole = m & ~7;
            float partial = 0.0f;
            for (const auto& taps : phaseTaps)
                for (int i = 0; i < m; i += 8)
                {
                    Lanes low = {}, high = {};
                    for (size_t j = 0; j < taps.size(); ++j)
                    {
                        low += taps[j] * load(x + i - (int)j);
                        high += taps[j] * load(x + i + 4 - (int)j);
                    }
                    if (i < whole)
                    {
                        peak = peak > magnitude(low) ? peak : magnitude(low);
                        peak = peak > magnitude(high) ? peak : magnitude(high);
                        continue;
                    }
                    for (int lane = 0; lane < m - i; ++lane)
                        partial = std::max(partial, std::abs(lane < 4 ? low[lane] : high[lane - 4]));
                }
            for (int lane = 0; lane < 4; ++lane)
                partial = std::max(partial, peak[lane]);
            window = std::max(window, (double)partial);
            largest = std::max(largest, window);
            // The newest `memory` samples become the next chunk's past.
            std::copy(b + m, b + m + memory, b);
        }
        done += m;
    }
}
} // namespace krvrender
