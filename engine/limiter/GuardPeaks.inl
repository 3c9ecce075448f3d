// The body of lm::guard::Peaks, included once per instruction set by engine/simd/Kernels*.cpp: the
// same operations in the same order, so the variants differ only by FMA rounding and lane count.
#define KRV_LANES inline __attribute__((always_inline))

#if defined(__AVX512F__)
// Sixteen samples per vector; coefficients broadcast straight from memory.
using Vec = simd::Vec<float, 16>;
using Mask = simd::Vec<std::int32_t, 16>;
constexpr int lanes = 16;

KRV_LANES Vec splat(float x)
{
    return Vec{x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x};
}
KRV_LANES Vec evenAt(const Kernel& k, int p, int t)
{
    return splat(k.even[p][t]);
}
KRV_LANES Vec oddAt(const Kernel& k, int p, int t)
{
    return splat(k.odd[p][t]);
}
KRV_LANES Vec shiftedIn(Vec before, Vec v)
{
    return __builtin_shufflevector(before, v, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30);
}
#elif defined(__AVX__)
// Eight samples per vector; coefficients broadcast straight from memory.
using Vec = simd::Vec<float, 8>;
using Mask = simd::Vec<std::int32_t, 8>;
constexpr int lanes = 8;

// Not Vec{} + x: the compiler may not drop the addition (0 + -0 is +0), and it would cost an add.
KRV_LANES Vec splat(float x)
{
    return Vec{x, x, x, x, x, x, x, x};
}
KRV_LANES Vec evenAt(const Kernel& k, int p, int t)
{
    return splat(k.even[p][t]);
}
KRV_LANES Vec oddAt(const Kernel& k, int p, int t)
{
    return splat(k.odd[p][t]);
}
// [before's last lane, v's lanes 0 .. 6]: each sample's predecessor.
KRV_LANES Vec shiftedIn(Vec before, Vec v)
{
    return __builtin_shufflevector(before, v, 7, 8, 9, 10, 11, 12, 13, 14);
}
#else
// Four samples per vector (SSE or NEON); coefficients read ready-broadcast, as these instruction
// sets have no broadcast load.
using Vec = simd::Vec<float, 4>;
using Mask = simd::Vec<std::int32_t, 4>;
constexpr int lanes = 4;

KRV_LANES Vec splat(float x)
{
    return Vec{x, x, x, x};
}
KRV_LANES Vec load(const float* p);
KRV_LANES Vec evenAt(const Kernel& k, int p, int t)
{
    return load(k.evenQuads[p][t]);
}
KRV_LANES Vec oddAt(const Kernel& k, int p, int t)
{
    return load(k.oddQuads[p][t]);
}
KRV_LANES Vec shiftedIn(Vec before, Vec v)
{
    return __builtin_shufflevector(before, v, 3, 4, 5, 6);
}
#endif
static_assert(lanes <= maxLanes, "the stretch's readable margin");

KRV_LANES Vec load(const float* p)
{
    Vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

KRV_LANES Vec maxOf(Vec a, Vec b)
{
    return a > b ? a : b;
}

KRV_LANES Vec magnitudes(Vec v)
{
    return (Vec)((Mask)v & 0x7fffffff);
}

// |b|, or where |b| is a local maximum among a, b and c, the top of the parabola through the three.
// It rises above |b| by at most an eighth of |a - c|, so it cannot run away.
KRV_LANES Vec refined(Vec a, Vec b, Vec c)
{
    const Mask sign = (Mask)b & (std::int32_t)0x80000000u;
    a = (Vec)((Mask)a ^ sign);
    b = (Vec)((Mask)b ^ sign);
    c = (Vec)((Mask)c ^ sign);
    const Vec curvature = a - 2.0f * b + c;
    const Mask top = (b >= a) & (b >= c) & (curvature < 0.0f);
    return top ? b - 0.125f * (a - c) * (a - c) / curvature : b;
}

// One channel's peaks for the samples j .. j + lanes - 1. last: the grid's last value for each of
// the previous lanes samples (lane lanes - 1 is the one before sample j); updated to these.
template <int meterPhases>
KRV_LANES Vec channelPeaks(const Kernel& k, const MeterTaps& meter, const Stretch& in, int c, int j, Vec& last)
{
    constexpr int predicted = TruePeakGuard::aheadTaps, taps = TruePeakGuard::taps;
    const float* received = in.received[c] + j;
    const float* ahead = in.ahead[c] + j;
    const Vec gain = load(in.aheadGain + j);
    Vec e0 = {}, e1 = {}, e2 = {}, e3 = {}, o0 = {}, o1 = {}, o2 = {};
    const auto tap = [&](int t, Vec mirrored)
    {
        const Vec w = load(received + t);
        const Vec sum = w + mirrored, difference = w - mirrored;
        e0 += evenAt(k, 0, t) * sum;
        e1 += evenAt(k, 1, t) * sum;
        e2 += evenAt(k, 2, t) * sum;
        e3 += evenAt(k, 3, t) * sum;
        o0 += oddAt(k, 0, t) * difference;
        o1 += oddAt(k, 1, t) * difference;
        o2 += oddAt(k, 2, t) * difference;
    };
    // Tap t pairs with tap 127 - t: for t < 52 a predicted sample (k = 52 - t after sample j, the
    // silence beyond aheadCount first), from t = 52 on a received one.
    int t = 0;
    for (; t < predicted - in.aheadCount; ++t)
        tap(t, Vec{});
#pragma GCC unroll 4
    for (; t < predicted; ++t)
    {
        Vec x = load(ahead + (predicted - t)) * gain;
        x = x < in.limit ? x : in.limit;
        tap(t, x > -in.limit ? x : -in.limit);
    }
#pragma GCC unroll 4
    for (; t < half; ++t)
        tap(t, load(received + (taps - 1 - t)));

    // The grid v0 .. v7 of the interval, v0 the sample itself (tap 63), with the grid value before
    // it and the next sample (tap 64) as the outer neighbours.
    const Vec v0 = load(received + TruePeakGuard::pastTaps - 1), next = load(received + TruePeakGuard::pastTaps);
    const Vec v1 = e0 + o0, v2 = e1 + o1, v3 = e2 + o2, v4 = e3, v5 = e2 - o2, v6 = e1 - o1, v7 = e0 - o0;
    const Vec before = shiftedIn(last, v7);
    last = v7;
    Vec peak = maxOf(maxOf(refined(before, v0, v1), refined(v0, v1, v2)),
                     maxOf(refined(v1, v2, v3), refined(v2, v3, v4)));
    peak = maxOf(peak, maxOf(maxOf(refined(v3, v4, v5), refined(v4, v5, v6)),
                             maxOf(refined(v5, v6, v7), refined(v6, v7, next))));

    if constexpr (meterPhases > 0)
    {
        Vec m[meterPhases] = {};
        for (int i = 0; i < meter.count; ++i)
        {
            const Vec x = load(received + meter.first + i);
#pragma GCC unroll 3
            for (int p = 0; p < meterPhases; ++p)
                m[p] += splat(meter.weights[p][i]) * x;
        }
#pragma GCC unroll 3
        for (int p = 0; p < meterPhases; ++p)
            peak = maxOf(peak, magnitudes(m[p]));
    }
    return peak;
}

template <int meterPhases>
void peaksOf(const Kernel& k, const MeterTaps& meter, const Stretch& in, float* lastGridValues, float* peaks)
{
    Vec last[2] = {splat(lastGridValues[0]), splat(lastGridValues[1])};
    for (int j = 0; j < in.n; j += lanes)
    {
        Vec peak = channelPeaks<meterPhases>(k, meter, in, 0, j, last[0]);
        if (in.numChannels > 1)
            peak = maxOf(peak, channelPeaks<meterPhases>(k, meter, in, 1, j, last[1]));
        std::memcpy(peaks + j, &peak, sizeof peak);
    }
    // Sample n - 1 sits in lane (n - 1) % lanes of the last vector.
    for (int c = 0; c < in.numChannels; ++c)
        lastGridValues[c] = last[c][(in.n - 1) % lanes];
}
