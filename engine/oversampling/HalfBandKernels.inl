// The half-band kernels written once over a vector type V. Each kernel table file that includes
// this one (engine/simd/Kernels*.cpp) compiles it for one instruction set inside its own unnamed
// namespace, so no instantiation can be shared with (and picked by the linker for) another set.
//
// V provides: T, W (lanes), load/store (unaligned), add, mul, madd(g, s, acc) = acc + g * s,
// abs, max, storeInterleaved(p, e, o) (p[2l] = e[l], p[2l + 1] = o[l]) and
// split(a, b, e, o) (e = the even lanes of a then b, o = the odd ones).
//
// Lanes run along time; each lane adds its terms in JUCE's order. Two vectors per channel and
// both channels in one loop give four independent sums to hide the latency of each addition.
// No library call here: anything inline from a header could be emitted with this set's
// instructions and then be chosen by the linker for every caller.

#if defined(__GNUC__) || defined(__clang__)
#define KRV_HB_INLINE inline __attribute__((always_inline))
#else
#define KRV_HB_INLINE inline
#endif

template <class V>
using VecT = typename V::T;

// The pair sums of outputs i .. i + 2W - 1 for each channel: a[c] the first W, b[c] the rest.
template <class V, int NC>
KRV_HB_INLINE void pairSums(const float* const* x, int i, const Taps& t, VecT<V> (&a)[NC], VecT<V> (&b)[NC])
{
    constexpr int W = V::W;
    const int span = t.span;
    {
        const auto g = V::load(t.pairs);
        for (int c = 0; c < NC; ++c)
        {
            const float* p = x[c] + i;
            a[c] = V::mul(g, V::add(V::load(p), V::load(p - span)));
            b[c] = V::mul(g, V::add(V::load(p + W), V::load(p + W - span)));
        }
    }
    for (int m = 1; m < t.count; ++m)
    {
        const auto g = V::load(t.pairs + m * tapLanes);
        for (int c = 0; c < NC; ++c)
        {
            const float* p = x[c] + i;
            a[c] = V::madd(g, V::add(V::load(p - m), V::load(p - span + m)), a[c]);
            b[c] = V::madd(g, V::add(V::load(p + W - m), V::load(p + W - span + m)), b[c]);
        }
    }
}

template <class V, int NC>
void upT(const float* const* x, int n, const Taps& t, float* const* y)
{
    constexpr int W = V::W;
    const auto gc = V::load(t.centre);
    for (int i = 0; i < n; i += 2 * W)
    {
        VecT<V> a[NC], b[NC];
        pairSums<V, NC>(x, i, t, a, b);
        for (int c = 0; c < NC; ++c)
        {
            const float* centre = x[c] + i - t.centreLag;
            V::storeInterleaved(y[c] + 2 * i, a[c], V::mul(gc, V::load(centre)));
            V::storeInterleaved(y[c] + 2 * i + 2 * W, b[c], V::mul(gc, V::load(centre + W)));
        }
    }
}

template <class V, int NC>
void upPeakT(const float* const* x, int n, const Taps& t, float* peak)
{
    constexpr int W = V::W;
    const auto gc = V::load(t.centre);
    for (int i = 0; i < n; i += 2 * W)
    {
        VecT<V> a[NC], b[NC];
        pairSums<V, NC>(x, i, t, a, b);
        VecT<V> ma = V::abs(a[0]), mb = V::abs(b[0]);
        for (int c = 0; c < NC; ++c)
        {
            const float* centre = x[c] + i - t.centreLag;
            if (c > 0)
            {
                ma = V::max(ma, V::abs(a[c]));
                mb = V::max(mb, V::abs(b[c]));
            }
            ma = V::max(ma, V::abs(V::mul(gc, V::load(centre))));
            mb = V::max(mb, V::abs(V::mul(gc, V::load(centre + W))));
        }
        // Each base-rate sample owns two neighbouring lanes (four 4x samples).
        VecT<V> e, o;
        V::split(ma, mb, e, o);
        V::store(peak + i / 2, V::max(e, o));
    }
}

template <class V, int NC, bool Split>
void downT(const float* const* even, const float* const* odd, int n, const Taps& t, float* const* y,
           float* const* yOdd)
{
    constexpr int W = V::W;
    const auto gc = V::load(t.centre);
    for (int i = 0; i < n; i += 2 * W)
    {
        VecT<V> a[NC], b[NC];
        pairSums<V, NC>(even, i, t, a, b);
        for (int c = 0; c < NC; ++c)
        {
            const float* centre = odd[c] + i - t.centreLag;
            a[c] = V::add(a[c], V::mul(gc, V::load(centre)));
            b[c] = V::add(b[c], V::mul(gc, V::load(centre + W)));
            if constexpr (Split)
            {
                VecT<V> e, o;
                V::split(a[c], b[c], e, o);
                V::store(y[c] + i / 2, e);
                V::store(yOdd[c] + i / 2, o);
            }
            else
            {
                V::store(y[c] + i, a[c]);
                V::store(y[c] + i + W, b[c]);
            }
        }
    }
}

template <class V>
void splitT(const float* const* x, int numChannels, int n, float* const* even, float* const* odd)
{
    constexpr int W = V::W;
    for (int c = 0; c < numChannels; ++c)
        for (int i = 0; i < n; i += W)
        {
            VecT<V> e, o;
            V::split(V::load(x[c] + 2 * i), V::load(x[c] + 2 * i + W), e, o);
            V::store(even[c] + i, e);
            V::store(odd[c] + i, o);
        }
}

template <class V>
void up(const float* const* x, int numChannels, int n, const Taps& t, float* const* y)
{
    if (numChannels == 2)
        upT<V, 2>(x, n, t, y);
    else if (numChannels == 1)
        upT<V, 1>(x, n, t, y);
}

template <class V>
void upPeak(const float* const* x, int numChannels, int n, const Taps& t, float* peak)
{
    if (numChannels == 2)
        upPeakT<V, 2>(x, n, t, peak);
    else if (numChannels == 1)
        upPeakT<V, 1>(x, n, t, peak);
}

template <class V>
void down(const float* const* even, const float* const* odd, int numChannels, int n, const Taps& t,
          float* const* y)
{
    if (numChannels == 2)
        downT<V, 2, false>(even, odd, n, t, y, nullptr);
    else if (numChannels == 1)
        downT<V, 1, false>(even, odd, n, t, y, nullptr);
}

template <class V>
void downSplit(const float* const* even, const float* const* odd, int numChannels, int n, const Taps& t,
               float* const* yEven, float* const* yOdd)
{
    if (numChannels == 2)
        downT<V, 2, true>(even, odd, n, t, yEven, yOdd);
    else if (numChannels == 1)
        downT<V, 1, true>(even, odd, n, t, yEven, yOdd);
}

template <class V>
constexpr Kernels kernelsFor(const char* name)
{
    return {name, up<V>, upPeak<V>, down<V>, downSplit<V>, splitT<V>};
}

#undef KRV_HB_INLINE
