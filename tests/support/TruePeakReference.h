// The references for the output's true peak, shared by the guard's tests and the whole chain's:
// a 16x band-limited meter written here in double precision, and hard signals at about full
// scale. Nothing here comes from the engine.
#pragma once

#include "support/EngineSignals.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace krvtest
{
inline double besselI0(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 80; ++k)
    {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

//==============================================================================
// The meter: 16x polyphase interpolation with a 2049-tap Kaiser-windowed sinc (cut-off at half
// the base rate), in double precision; the true peak is the largest magnitude on that grid.
class SixteenTimesMeter
{
public:
    SixteenTimesMeter()
    {
        const int length = 2049, centre = length / 2;
        const double beta = 10.0;
        std::vector<double> h((size_t)length);
        for (int i = 0; i < length; ++i)
        {
            const double d = (i - centre) / (double)factor; // in base-rate samples
            const double r = (i - centre) / (double)centre;
            const double sinc = d == 0.0 ? 1.0 : std::sin(pi * d) / (pi * d);
            h[(size_t)i] = sinc * besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / besselI0(beta);
        }
        // Phase p holds the taps i = p + factor * k; output point j + (p')/16 uses phase p'.
        phase.resize(factor);
        for (int i = 0; i < length; ++i)
            phase[(size_t)(i % factor)].push_back(h[(size_t)i]);
        for (auto& taps : phase)
        {
            double sum = 0.0;
            for (double v : taps)
                sum += v;
            for (double& v : taps)
                v /= sum;
        }
    }

    // The largest magnitude on the grid between samples `from` and `to` (default: everywhere),
    // computed with the whole signal around them, silence beyond its ends.
    double truePeakDb(const Stereo& s, int from = 0, int to = -1) const
    {
        double peak = 0.0;
        for (int c = 0; c < 2; ++c)
        {
            const auto& x = s.channel(c);
            const int n = (int)x.size();
            for (int p = 0; p < factor; ++p)
            {
                const auto& taps = phase[(size_t)p];
                const int k0 = 1024 / factor; // tap k reads input sample j + k0 - k
                for (int j = from; j < (to < 0 ? n : to); ++j)
                {
                    double acc = 0.0;
                    for (int k = 0; k < (int)taps.size(); ++k)
                    {
                        const int at = j + k0 - k;
                        if (at >= 0 && at < n)
                            acc += taps[(size_t)k] * x[(size_t)at];
                    }
                    peak = std::max(peak, std::fabs(acc));
                }
            }
        }
        return 20.0 * std::log10(std::max(peak, 1e-12));
    }

private:
    static constexpr int factor = 16;
    std::vector<std::vector<double>> phase;
};


//==============================================================================
// Hard signals, all at about full scale before the input gain.
namespace hardSignals
{
inline Stereo denseProgramme(double rate, int n)
{
    auto s = krvtest::programme(rate, n, 7);
    const auto kick = krvtest::kickPlusSub(rate, n, 0.18);
    const auto noise = krvtest::whiteNoise(n, -12.0, 8);
    for (int j = 0; j < n; ++j)
    {
        s.left[(size_t)j] = 0.6f * s.left[(size_t)j] + 0.5f * kick[(size_t)j] + noise[(size_t)j];
        s.right[(size_t)j] = 0.6f * s.right[(size_t)j] + 0.5f * kick[(size_t)j] - noise[(size_t)j];
    }
    return s;
}
inline Stereo whiteNoise(double, int n)
{
    Stereo s(n);
    s.left = krvtest::whiteNoise(n, 0.0, 11);
    s.right = krvtest::whiteNoise(n, 0.0, 12);
    return s;
}
inline Stereo square(double rate, int n)
{
    Stereo s(n);
    s.left = krvtest::fullScaleSquare(rate, n);
    s.right = krvtest::fullScaleSquare(rate, n, 1503.0);
    return s;
}
inline Stereo sineBelowQuarterRate(double rate, int n)
{
    Stereo s(n);
    s.left = krvtest::sine(rate, n, rate / 4.0 - 7.0, 1.0);
    s.right = krvtest::sine(rate, n, rate / 4.0 - 7.0, 1.0, 1.0);
    return s;
}
// Abrupt 20 ms bursts of tones up high and low, with 20 ms gaps.
inline Stereo toneBursts(double rate, int n)
{
    Stereo s(n);
    const int burst = (int)(0.02 * rate);
    for (int j = 0; j < n; ++j)
    {
        const int index = j / burst;
        if (index % 2 == 1)
            continue;
        const double hz = (index / 2) % 2 == 0 ? 0.37 * rate : 3000.0;
        s.left[(size_t)j] = (float)std::sin(2.0 * pi * hz * j / rate + 0.3);
        s.right[(size_t)j] = (float)std::sin(2.0 * pi * hz * j / rate + 1.9);
    }
    return s;
}
// Full-band noise at +12 dB, clipped at full scale.
inline Stereo clippedNoise(double, int n)
{
    Stereo s(n);
    s.left = krvtest::whiteNoise(n, 12.0, 21);
    s.right = krvtest::whiteNoise(n, 12.0, 22);
    for (auto* ch : {&s.left, &s.right})
        for (float& v : *ch)
            v = std::clamp(v, -1.0f, 1.0f);
    return s;
}
} // namespace hardSignals
} // namespace krvtest
