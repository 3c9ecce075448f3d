// Deterministic test signals for the engine tests and benchmarks: hard signals for the ceiling,
// random and programme-like material for the reference and invariance checks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace krvtest
{
constexpr double pi = 3.14159265358979323846;

// splitmix64: the same numbers on every platform and standard library.
struct Rng
{
    std::uint64_t state;

    explicit Rng(std::uint64_t seed) : state(seed) {}

    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double unit() { return (double)(next() >> 11) * (1.0 / 9007199254740992.0); }
    // Uniform in [-1, 1).
    double bipolar() { return 2.0 * unit() - 1.0; }
    // Uniform integer in [lo, hi].
    int between(int lo, int hi) { return lo + (int)(next() % (std::uint64_t)(hi - lo + 1)); }
};

// Two channels of equal length.
struct Stereo
{
    std::vector<float> left, right;

    Stereo() = default;
    explicit Stereo(int n) : left((size_t)n, 0.0f), right((size_t)n, 0.0f) {}
    int size() const { return (int)left.size(); }
    std::vector<float>& channel(int c) { return c == 0 ? left : right; }
    const std::vector<float>& channel(int c) const { return c == 0 ? left : right; }
};

// Full-scale square wave (+1 / -1), 997 Hz by default so the edges fall between samples.
inline std::vector<float> fullScaleSquare(double rate, int n, double hz = 997.0)
{
    std::vector<float> out((size_t)n);
    for (int i = 0; i < n; ++i)
    {
        const double phase = std::fmod(hz * i / rate, 1.0);
        out[(size_t)i] = phase < 0.5 ? 1.0f : -1.0f;
    }
    return out;
}

// A unit sine at a quarter of the rate, started at 45 degrees: every sample is +-0.7071 while the
// waveform between the samples reaches 1.0 (3 dB above the sample peak).
inline std::vector<float> quarterRateSine(double rate, int n, double amplitude = 1.0)
{
    std::vector<float> out((size_t)n);
    const double hz = rate / 4.0;
    for (int i = 0; i < n; ++i)
        out[(size_t)i] = (float)(amplitude * std::sin(2.0 * pi * hz * i / rate + pi / 4.0));
    return out;
}

// A kick (falling pitch, fast decay, a click at the start) every beatSeconds over a 41 Hz sub,
// peaking near full scale.
inline std::vector<float> kickPlusSub(double rate, int n, double beatSeconds = 0.25)
{
    std::vector<float> out((size_t)n);
    const int beat = std::max(1, (int)std::lround(beatSeconds * rate));
    double kickPhase = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const int k = i % beat;
        if (k == 0)
            kickPhase = 0.0;
        const double t = k / rate;
        const double hz = 48.0 + 140.0 * std::exp(-t / 0.025);
        kickPhase += 2.0 * pi * hz / rate;
        const double kick = 0.75 * std::exp(-t / 0.18) * std::sin(kickPhase) + 0.2 * std::exp(-t / 0.002);
        const double sub = 0.45 * std::sin(2.0 * pi * 41.2 * i / rate);
        out[(size_t)i] = (float)(kick + sub);
    }
    return out;
}

// Uniform white noise with its peak at peakDb dBFS (+12 dB: samples up to +-3.98).
inline std::vector<float> whiteNoise(int n, double peakDb, std::uint64_t seed)
{
    Rng rng(seed);
    const double peak = std::pow(10.0, peakDb / 20.0);
    std::vector<float> out((size_t)n);
    for (auto& s : out)
        s = (float)(peak * rng.bipolar());
    return out;
}

inline std::vector<float> sine(double rate, int n, double hz, double amplitude, double phase = 0.0)
{
    std::vector<float> out((size_t)n);
    for (int i = 0; i < n; ++i)
        out[(size_t)i] = (float)(amplitude * std::sin(2.0 * pi * hz * i / rate + phase));
    return out;
}

// Music-like material: a chord, a bass line, noise hats and kicks, with sections of changing
// loudness and an occasional sharp transient; peaks roughly between -12 and +6 dBFS.
inline Stereo programme(double rate, int n, std::uint64_t seed)
{
    Rng rng(seed);
    Stereo out(n);
    const int section = std::max(1, (int)(0.23 * rate));
    const int beat = std::max(1, (int)(0.125 * rate));
    double level = 0.5, hatEnvelope = 0.0, kickTime = 1e9, kickPhase = 0.0;
    double bassHz = 55.0;
    for (int i = 0; i < n; ++i)
    {
        if (i % section == 0)
        {
            level = 0.15 + 1.6 * rng.unit();
            bassHz = 41.0 + 40.0 * rng.unit();
        }
        if (i % beat == 0)
        {
            hatEnvelope = 0.3 * rng.unit();
            if (rng.unit() < 0.5)
            {
                kickTime = 0.0;
                kickPhase = 0.0;
            }
        }
        hatEnvelope *= 0.999;
        const double t = i / rate;
        const double chord = 0.18 * (std::sin(2.0 * pi * 220.0 * t) + std::sin(2.0 * pi * 277.2 * t + 0.5) +
                                     std::sin(2.0 * pi * 329.6 * t + 1.3));
        const double bass = 0.35 * std::sin(2.0 * pi * bassHz * t);
        double kick = 0.0;
        if (kickTime < 0.3)
        {
            kickPhase += 2.0 * pi * (50.0 + 120.0 * std::exp(-kickTime / 0.03)) / rate;
            kick = 0.7 * std::exp(-kickTime / 0.12) * std::sin(kickPhase);
            kickTime += 1.0 / rate;
        }
        const double spike = rng.unit() < 2e-4 ? 1.5 * rng.bipolar() : 0.0;
        const double hatL = hatEnvelope * rng.bipolar();
        const double hatR = hatEnvelope * rng.bipolar();
        out.left[(size_t)i] = (float)(level * (chord + bass + kick + hatL) + spike);
        out.right[(size_t)i] = (float)(level * (0.8 * chord + bass + kick + hatR) - 0.5 * spike);
    }
    return out;
}

// Random material: white noise whose level jumps between -40 and +18 dBFS at random moments,
// with silent gaps and single-sample spikes.
inline Stereo randomSignal(int n, std::uint64_t seed)
{
    Rng rng(seed);
    Stereo out(n);
    double gain = 0.5;
    for (int i = 0; i < n; ++i)
    {
        if (rng.unit() < 1.0 / 700.0)
            gain = rng.unit() < 0.15 ? 0.0 : std::pow(10.0, (-40.0 + 58.0 * rng.unit()) / 20.0);
        double l = gain * rng.bipolar(), r = gain * rng.bipolar();
        if (rng.unit() < 1.0 / 3000.0)
            l = 8.0 * rng.bipolar();
        out.left[(size_t)i] = (float)l;
        out.right[(size_t)i] = (float)r;
    }
    return out;
}

// Random block lengths in [1, maxBlock] that add up to n.
inline std::vector<int> randomSplits(int n, int maxBlock, std::uint64_t seed)
{
    Rng rng(seed);
    std::vector<int> sizes;
    for (int done = 0; done < n;)
    {
        const int size = std::min(n - done, rng.between(1, maxBlock));
        sizes.push_back(size);
        done += size;
    }
    return sizes;
}

// Blocks of blockSize (the last one shorter) that add up to n: a host's steady callback.
inline std::vector<int> equalBlocks(int n, int blockSize)
{
    std::vector<int> blocks;
    for (int done = 0; done < n; done += blockSize)
        blocks.push_back(std::min(blockSize, n - done));
    return blocks;
}

inline bool bitEqual(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

inline std::uint32_t bitsOf(float x)
{
    std::uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// Index of the first sample where a and b differ in their bits, or -1.
inline int firstDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (bitsOf(a[i]) != bitsOf(b[i]))
            return (int)i;
    return a.size() == b.size() ? -1 : (int)n;
}
} // namespace krvtest
