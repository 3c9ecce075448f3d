#pragma once

// The inner loops of lm::HalfBandOversampler, one set per instruction set (in the kernel tables of
// engine/simd). Every set runs the
// same arithmetic in the same order per output sample as JUCE's Oversampling2TimesEquirippleFIR
// (the sum of the symmetric pairs in tap order, the centre tap last on the way down), so the
// baseline set reproduces JUCE's output bit for bit; the AVX2 and AVX-512 sets differ only by FMA
// rounding (and give each other's bits).
//
// Every kernel works in steps of up to `step` inputs and may read and write up to two steps past
// the end of its arrays: the callers pad their buffers by `padding`.
namespace lm::halfband
{
constexpr int tapLanes = 16;                // every coefficient is stored repeated this many times
constexpr int step = 2 * tapLanes;          // the widest set's outputs per step
constexpr int padding = 4 * step;

struct Taps
{
    const float* pairs; // pairs[m * tapLanes]: the weight of inputs i - m and i - span + m
    int count;          // number of pairs
    int span;
    const float* centre; // repeated tapLanes times
    int centreLag;       // the centre tap reads input i - centreLag
};

struct Kernels
{
    const char* name;
    // y[c][2i] = the pair sum at x[c][i], y[c][2i + 1] = the centre tap; x[c][-span] must exist.
    void (*up)(const float* const* x, int numChannels, int n, const Taps&, float* const* y);
    // The same 2n outputs reduced to n / 2 values: peak[j] = max over c and k < 4 of
    // |y[c][4j + k]|. n must be even.
    void (*upPeak)(const float* const* x, int numChannels, int n, const Taps&, float* peak);
    // y[c][i] = the pair sum over even[c] plus the centre tap on odd[c].
    void (*down)(const float* const* even, const float* const* odd, int numChannels, int n, const Taps&,
                 float* const* y);
    // The same, written as its even and odd samples. n must be even.
    void (*downSplit)(const float* const* even, const float* const* odd, int numChannels, int n,
                      const Taps&, float* const* yEven, float* const* yOdd);
    // even[c][i] = x[c][2i], odd[c][i] = x[c][2i + 1] for i < n.
    void (*split)(const float* const* x, int numChannels, int n, float* const* even, float* const* odd);
};

} // namespace lm::halfband
