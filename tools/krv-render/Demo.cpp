/*
 * Synthesises a 20-second stereo piece of drums, bass and chords, identical in its note and noise
 * sequence on every call. synthesiseDemo walks through the bars and calls one function per
 * instrument; each hands a per-sample lambda to Mix::render, which adds its output to the shared
 * buffer. The drums draw from a single Noise generator, so the order of the calls is part of the
 * sound. A final gain sets the peak level, which makes the instruments' own gains matter only
 * relative to each other.
 */
#include "Demo.h"

#include "engine/common/Biquad.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace krvrender
{
namespace
{
constexpr double sr = demoSampleRate;
constexpr double twoPi = 6.283185307179586;
constexpr double beat = 0.5; // 120 BPM
// Four beats of 0.5 s make a 2 s bar, so ten bars last 20 s.
constexpr double bar = 4 * beat;
constexpr int numBars = 10;

// A fixed generator rather than juce::Random, whose sequence is not promised to stay the same.
struct Noise
{
    // Must not start at zero: shifts and XORs would keep it there, and next() would return -1 for
    // ever.
    std::uint32_t state;
    explicit Noise(std::uint32_t seed) : state(seed) {}
    double next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Maps the non-zero 32-bit states to values strictly between -1 and 1.
        return (double)state / 2147483648.0 - 1.0;
    }
};

// A cookbook low-pass: sets the coefficients, keeps the memory (the cutoff may move while it runs).
void setLowPass(lm::Biquad& f, double cutoff, double q)
{
    const double w = twoPi * cutoff / sr, alpha = std::sin(w) / (2.0 * q), c = std::cos(w);
    const double a0 = 1.0 + alpha;
    // All five coefficients are divided by a0, so the filter can take a0 as 1.
    f.b0 = f.b2 = (1.0 - c) / 2.0 / a0;
    f.b1 = (1.0 - c) / a0;
    f.a1 = -2.0 * c / a0;
    f.a2 = (1.0 - alpha) / a0;
}

// Band-limited sawtooth: the polyBLEP correction removes the audible aliasing of a naive ramp.
struct Saw
{
    // Position in the cycle, from 0 up to but not including 1.
    double phase = 0;
    double step(double frequency)
    {
        const double dt = frequency / sr;
        double value = 2.0 * phase - 1.0;
        // Within one sample of the wrap, the jump is smoothed. At phase 0 the ramp gives -1 and
        // the correction adds 1, so the output passes through 0, midway through the jump.
        if (phase < dt)
        {
            const double t = phase / dt;
            value -= t + t - t * t - 1.0;
        }
        else if (phase > 1.0 - dt)
        {
            const double t = (phase - 1.0) / dt;
            value -= t * t + t + t + 1.0;
        }
        phase += dt;
        if (phase >= 1.0)
            phase -= 1.0;
        return value;
    }
};

// Note 69 is 440 Hz and 12 semitones double the frequency: 57 gives 220 Hz and 33 gives 55 Hz.
double midiToHz(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

class Mix
{
public:
    explicit Mix(juce::AudioBuffer<float>& b) : buffer(b) {}

    void add(double time, double left, double right)
    {
        const auto i = (int)std::lround(time * sr);
        // Samples outside the buffer are dropped, so a voice's tail may run past the end.
        if (i < 0 || i >= buffer.getNumSamples())
            return;
        buffer.addSample(0, i, (float)left);
        buffer.addSample(1, i, (float)right);
    }

    // Calls `voice` once per sample in time order, with t counted from the voice's own start. The
    // lambdas rely on this to advance their phases, filters and noise.
    template <typename Voice>
    void render(double start, double length, Voice&& voice)
    {
        const int n = (int)(length * sr);
        for (int k = 0; k < n; ++k)
        {
            const double t = k / sr;
            double l = 0, r = 0;
            voice(t, l, r);
            add(start + t, l, r);
        }
    }

private:
    juce::AudioBuffer<float>& buffer;
};

void kick(Mix& mix, double start, double gain, Noise& noise)
{
    double phase = 0;
    mix.render(start, 0.45, [&](double t, double& l, double& r) {
        // The pitch falls from 143 Hz towards 48 Hz. Phase is accumulated because computing sin(2
        // pi f t) with a changing f would bend the pitch wrongly.
        phase += twoPi * (48.0 + 95.0 * std::exp(-t / 0.035)) / sr;
        const double attack = std::min(1.0, t / 0.002);
        const double body = std::sin(phase) * std::exp(-t / 0.22) * attack;
        const double click = noise.next() * std::exp(-t / 0.003) * 0.3;
        l = r = gain * (body + click);
    });
}

void snare(Mix& mix, double start, double gain, Noise& noise)
{
    double lastL = 0, lastR = 0;
    mix.render(start, 0.35, [&](double t, double& l, double& r) {
        const double tone = 0.5 * std::sin(twoPi * 190.0 * t) * std::exp(-t / 0.05) +
                            0.25 * std::sin(twoPi * 330.0 * t) * std::exp(-t / 0.03);
        const double nl = noise.next(), nr = noise.next();
        const double envelope = 0.6 * std::exp(-t / 0.11);
        // Subtracting 0.7 of the previous noise sample thins out the lows. Each side has its own
        // noise for width, while the tone is equal in both.
        l = gain * (tone + (nl - 0.7 * lastL) * envelope);
        r = gain * (tone + (nr - 0.7 * lastR) * envelope);
        lastL = nl;
        lastR = nr;
    });
}

void hat(Mix& mix, double start, double gain, bool open, Noise& noise)
{
    double x1 = 0, x2 = 0;
    mix.render(start, open ? 0.4 : 0.08, [&](double t, double& l, double& r) {
        const double x = noise.next();
        const double bright = x - 2.0 * x1 + x2; // second difference: a steep tilt to the top octaves
        x2 = x1;
        x1 = x;
        // An open hat decays about five times more slowly than a closed one; the left channel
        // below gets 0.7 of the right, which places it to the right.
        const double v = 0.25 * gain * bright * std::exp(-t / (open ? 0.12 : 0.025));
        l = 0.7 * v;
        r = v;
    });
}

void bass(Mix& mix, double start, double length, int note, double gain)
{
    Saw saw;
    lm::Biquad filter;
    double sub = 0;
    const double f = midiToHz(note);
    mix.render(start, length, [&](double t, double& l, double& r) {
        // Recomputed for every sample as the cutoff drops from 900 Hz towards 250 Hz; the filter's
        // memory carries on across the changes.
        setLowPass(filter, 250.0 + 650.0 * std::exp(-t / 0.08), 0.9);
        sub += twoPi * f / sr;
        // Fades to zero inside the note's length: a 0.23 s note starts its release at 0.20 s and
        // ends without a click.
        const double release = std::clamp((length - t) / 0.03, 0.0, 1.0);
        const double envelope = std::min(1.0, t / 0.003) * release;
        l = r = gain * envelope * (filter.step(saw.step(f)) * 0.7 + std::sin(sub) * 0.5);
    });
}

void chord(Mix& mix, double start, double length, const int (&notes)[3], double gain)
{
    Saw left[3], right[3];
    lm::Biquad filterL, filterR;
    setLowPass(filterL, 1800.0, 0.7);
    setLowPass(filterR, 1800.0, 0.7);
    // 0.12 of a semitone. The left saws are lowered by it and the right ones raised, which spreads
    // the chord across the stereo field.
    const double detune = std::pow(2.0, 0.12 / 12.0);
    // Keep ringing after the chord ends so the release is not cut.
    mix.render(start, length + 0.3, [&](double t, double& l, double& r) {
        double sl = 0, sr2 = 0;
        for (int i = 0; i < 3; ++i)
        {
            const double f = midiToHz(notes[i]);
            sl += left[i].step(f / detune);
            sr2 += right[i].step(f * detune);
        }
        const double attack = std::min(1.0, t / 0.03);
        // By the end of the extra 0.3 s this has fallen to about 2 percent, so stopping there is
        // barely audible.
        const double release = t < length ? 1.0 : std::exp(-(t - length) / 0.08);
        const double envelope = gain * attack * release * (0.8 + 0.2 * std::exp(-t / 0.5));
        l = envelope * filterL.step(sl);
        r = envelope * filterR.step(sr2);
    });
}
} // namespace

juce::AudioBuffer<float> synthesiseDemo()
{
    const int total = (int)(numBars * bar * sr);
    juce::AudioBuffer<float> buffer(2, total);
    // Needed because Mix only adds to what the buffer already holds.
    buffer.clear();
    Mix mix(buffer);
    Noise noise(0x4b525631u);

    // Am, F, C/G, G.
    const int chords[4][3] = {{57, 60, 64}, {53, 57, 60}, {55, 60, 64}, {55, 59, 62}};
    const int roots[4] = {33, 29, 36, 31};

    for (int b = 0; b < numBars; ++b)
    {
        const double t0 = b * bar;
        // The four chords repeat; the tenth bar, b = 9, lands on step 1, the F chord.
        const int step = b % 4;
        const bool last = b == numBars - 1;

        // An ordinary chord rings 0.25 s into the next bar. The last one ends, ringing included,
        // 0.1 s before the buffer does.
        chord(mix, t0, last ? bar - 0.4 : bar - 0.05, chords[step], b >= 6 ? 0.11 : 0.08);

        if (last)
        {
            // The final hit: kick, bass and a long open hat, then the chord dies away.
            kick(mix, t0, 1.0, noise);
            bass(mix, t0, 1.2, roots[step], 0.5);
            hat(mix, t0, 1.5, true, noise);
            continue;
        }

        for (int e = 0; e < 8; ++e)
            hat(mix, t0 + e * beat / 2, e % 2 == 0 ? 1.0 : 0.6, b >= 2 && e == 7, noise);

        if (b >= 1)
        {
            for (int q = 0; q < 4; ++q)
                kick(mix, t0 + q * beat, 0.95, noise);
            // Semitones above the bar's root: 12 is the octave, 7 the fifth.
            const int pattern[8] = {0, 0, 12, 0, 0, 7, 12, 0};
            for (int e = 0; e < 8; ++e)
                bass(mix, t0 + e * beat / 2, beat / 2 - 0.02, roots[step] + pattern[e], 0.42);
        }
        if (b >= 2)
        {
            snare(mix, t0 + beat, 0.8, noise);
            snare(mix, t0 + 3 * beat, 0.8, noise);
        }
        if (b == numBars - 2)
            for (int s = 0; s < 4; ++s) // a sixteenth-note fill into the last bar
                snare(mix, t0 + 3 * beat + s * beat / 4, 0.5 + 0.15 * s, noise);
    }

    // Peaks at -0.3 dBFS: above the default ceiling of -1 dBTP, so even "Init" has drum hits to catch.
    const float peak = std::max(buffer.getMagnitude(0, 0, total), buffer.getMagnitude(1, 0, total));
    // Skips a silent buffer, which would divide by zero. One gain for both channels keeps the
    // stereo balance.
    if (peak > 0.0f)
        buffer.applyGain(juce::Decibels::decibelsToGain(-0.3f) / peak);
    return buffer;
}
} // namespace krvrender
