// The body of lm::guard::WindowPeak, included once per instruction set inside an unnamed
// namespace: the same operations in the same order, so the variants differ only by FMA rounding.
typedef float Quad __attribute__((vector_size(16)));
typedef std::int32_t QuadMask __attribute__((vector_size(16)));
#define KRV_LANES inline __attribute__((always_inline))

KRV_LANES Quad loadQuad(const float* p)
{
    Quad v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Clamped to ±limit.
KRV_LANES Quad within(Quad x, float limit)
{
    x = x < limit ? x : limit;
    return x > -limit ? x : -limit;
}

// Eight lanes: one AVX register in the AVX2 variant, two SSE or NEON registers elsewhere. Only
// what the loop needs, and shuffles within each half only (one instruction per half either way).
#if defined(__AVX__)
typedef float Lanes __attribute__((vector_size(32)));

KRV_LANES Lanes load(const float* p)
{
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
KRV_LANES Lanes within(Lanes x, float limit)
{
    x = x < limit ? x : limit;
    return x > -limit ? x : -limit;
}
KRV_LANES Lanes addAdjacent(Lanes a, Lanes b)
{
    return __builtin_shufflevector(a, b, 0, 2, 8, 10, 4, 6, 12, 14) +
           __builtin_shufflevector(a, b, 1, 3, 9, 11, 5, 7, 13, 15);
}
KRV_LANES Quad lowHalf(Lanes v)
{
    return __builtin_shufflevector(v, v, 0, 1, 2, 3);
}
KRV_LANES Quad highHalf(Lanes v)
{
    return __builtin_shufflevector(v, v, 4, 5, 6, 7);
}
KRV_LANES Lanes joined(Quad low, Quad high)
{
    return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7);
}
#else
// GCC lowers 32-byte vector types through memory where the target has no 32-byte registers:
// a pair of four-lane vectors keeps everything in registers.
struct Lanes
{
    Quad low{}, high{};
    KRV_LANES Lanes& operator+=(Lanes b)
    {
        low += b.low;
        high += b.high;
        return *this;
    }
    KRV_LANES Lanes& operator*=(float b)
    {
        low *= b;
        high *= b;
        return *this;
    }
};
KRV_LANES Lanes operator+(Lanes a, Lanes b)
{
    return {a.low + b.low, a.high + b.high};
}
KRV_LANES Lanes operator-(Lanes a, Lanes b)
{
    return {a.low - b.low, a.high - b.high};
}
KRV_LANES Lanes operator*(Lanes a, Lanes b)
{
    return {a.low * b.low, a.high * b.high};
}
KRV_LANES Lanes load(const float* p)
{
    return {loadQuad(p), loadQuad(p + 4)};
}
KRV_LANES Lanes within(Lanes x, float limit)
{
    return {within(x.low, limit), within(x.high, limit)};
}
KRV_LANES Quad addAdjacent(Quad a, Quad b)
{
    return __builtin_shufflevector(a, b, 0, 2, 4, 6) + __builtin_shufflevector(a, b, 1, 3, 5, 7);
}
KRV_LANES Lanes addAdjacent(Lanes a, Lanes b)
{
    return {addAdjacent(a.low, b.low), addAdjacent(a.high, b.high)};
}
KRV_LANES Quad lowHalf(Lanes v)
{
    return v.low;
}
KRV_LANES Quad highHalf(Lanes v)
{
    return v.high;
}
KRV_LANES Lanes joined(Quad low, Quad high)
{
    return {low, high};
}
#endif

// Lane i of the result is the sum of the eight lanes of the i-th argument.
KRV_LANES Lanes sumEach(Lanes v0, Lanes v1, Lanes v2, Lanes v3, Lanes v4, Lanes v5, Lanes v6, Lanes v7)
{
    const Lanes first = addAdjacent(addAdjacent(v0, v1), addAdjacent(v2, v3));
    const Lanes second = addAdjacent(addAdjacent(v4, v5), addAdjacent(v6, v7));
    return joined(lowHalf(first) + highHalf(first), lowHalf(second) + highHalf(second));
}

KRV_LANES Quad maxOf(Quad a, Quad b)
{
    return a > b ? a : b;
}

// The highest estimated magnitude among grid values b, each with its neighbours a and c: every
// local maximum of |b| is refined by the parabola through it and its neighbours. Its height above
// the middle value is at most an eighth of |a - 2b + c|, so it cannot run away.
KRV_LANES Quad refinedPeaks(Quad a, Quad b, Quad c)
{
    const QuadMask sign = (QuadMask)b & (std::int32_t)0x80000000u;
    a = (Quad)((QuadMask)a ^ sign);
    b = (Quad)((QuadMask)b ^ sign);
    c = (Quad)((QuadMask)c ^ sign);
    const Quad curvature = a - 2.0f * b + c;
    const QuadMask top = (b >= a) & (b >= c) & (curvature < 0.0f);
    return top ? b - 0.125f * (a - c) * (a - c) / curvature : b;
}

KRV_LANES float largest(Quad v)
{
    v = maxOf(v, __builtin_shufflevector(v, v, 2, 3, 0, 1));
    v = maxOf(v, __builtin_shufflevector(v, v, 1, 0, 3, 2));
    return v[0];
}

// One channel's grid sums: lanes 0 .. 3 E_1 .. E_4, lanes 4 .. 6 O_1 .. O_3, lane 7 meter phase 1;
// and meter phases 2 and 3, each still spread over eight lanes.
struct ChannelSums
{
    Lanes sums, meter2, meter3;
};

// The window in 8-tap groups: 0 .. 8 received, 9 the last three received, the newest and the first
// four predicted, 10 .. 15 predicted. Group i pairs with group 15 - i, which is read backwards:
// from the backward copies of the received and the predicted samples. The meter-style phases
// (factor - 1 of them) read window groups 6 .. 9 (their weights for group 9 stored backwards).
template <int meterFactor>
KRV_LANES ChannelSums accumulate(const Kernel& k, const Window& in, const float* meterWeights)
{
    const auto predict = [&](auto x)
    {
        x *= in.scale;
        return within(x, in.limit);
    };
    Quad newest = loadQuad(in.receivedBackwards);
    newest[0] = in.newest;
    const Lanes junction = joined(predict(loadQuad(in.aheadBackwards + 48)), newest); // group 9, backwards

    Lanes e1 = {}, e2 = {}, e3 = {}, e4 = {}, o1 = {}, o2 = {}, o3 = {};
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
    {
        const Lanes x = load(in.received + 8 * i);
        const Lanes mirrored = i < 6    ? predict(load(in.aheadBackwards + 8 * i))
                               : i == 6 ? junction
                                        : load(in.receivedBackwards + 4);
        const Lanes sum = x + mirrored, difference = x - mirrored;
        e1 += load(k.even[0] + 8 * i) * sum;
        e2 += load(k.even[1] + 8 * i) * sum;
        e3 += load(k.even[2] + 8 * i) * sum;
        e4 += load(k.even[3] + 8 * i) * sum;
        o1 += load(k.odd[0] + 8 * i) * difference;
        o2 += load(k.odd[1] + 8 * i) * difference;
        o3 += load(k.odd[2] + 8 * i) * difference;
    }
    // 4x reads groups 7 and 8 (taps 57 .. 69), 2x groups 6 .. 9 (taps 51 .. 75).
    constexpr int phases = meterFactor - 1, first = meterFactor == 4 ? 1 : 0, last = meterFactor == 4 ? 2 : 3;
    Lanes m[3] = {};
#pragma GCC unroll 4
    for (int p = 0; p < phases; ++p)
#pragma GCC unroll 4
        for (int g = first; g <= last; ++g)
            m[p] += load(meterWeights + 32 * p + 8 * g) * (g < 3 ? load(in.received + 48 + 8 * g) : junction);
    return {sumEach(e1, e2, e3, e4, o1, o2, o3, m[0]), m[1], m[2]};
}

// The grid v0 .. v7 of one channel (v0 the sample itself, v_p = E_p + O_p, v_8-p = E_p - O_p) in
// two halves, with its neighbours: the last value of the previous interval before v0, the next
// sample after v7.
struct Grid
{
    Quad low, high, before, after; // before: [previous, v0, v1, v2]; after: [v5, v6, v7, next]
};

KRV_LANES Grid gridOf(const Window& in, Lanes sums, float* lastGridValue)
{
    const Quad evens = lowHalf(sums), odds = highHalf(sums), zero = {};
    const float current = in.received[TruePeakGuard::pastTaps - 1],
                next = in.received[TruePeakGuard::pastTaps];
    Grid g;
    g.low = __builtin_shufflevector(zero + current, evens, 0, 4, 5, 6) +
            __builtin_shufflevector(zero, odds, 0, 4, 5, 6);
    g.high =
        __builtin_shufflevector(evens, evens, 3, 2, 1, 0) - __builtin_shufflevector(odds, zero, 4, 2, 1, 0);
    g.before = __builtin_shufflevector(zero + *lastGridValue, g.low, 0, 4, 5, 6);
    g.after = __builtin_shufflevector(g.high, zero + next, 1, 2, 3, 4);
    *lastGridValue = g.high[3];
    return g;
}

KRV_LANES Quad magnitudes(Quad v)
{
    return (Quad)((QuadMask)v & 0x7fffffff);
}

// The largest magnitudes of the grid values, and of those with their neighbours.
KRV_LANES Quad gridMagnitudes(const Grid& g)
{
    return maxOf(magnitudes(g.low), magnitudes(g.high));
}
KRV_LANES Quad neighbourMagnitudes(const Grid& g)
{
    return maxOf(magnitudes(g.before), magnitudes(g.after));
}

// Each grid value, its local maxima refined.
KRV_LANES Quad refinedPeaks(const Grid& g)
{
    return maxOf(refinedPeaks(g.before, g.low, __builtin_shufflevector(g.low, g.high, 1, 2, 3, 4)),
                 refinedPeaks(__builtin_shufflevector(g.low, g.high, 3, 4, 5, 6), g.high, g.after));
}

// A lm::guard::WindowPeak. Both channels in one body, so the two chains of sums, grid and
// refinement overlap. A refined peak rises above its grid value by at most an eighth of the
// difference of its neighbours, so at most a quarter of the largest magnitude around it: where
// that cannot reach the limit, the refinement is skipped and the largest magnitude returned.
template <int meterFactor>
float windowPeak(const Kernel& k, const Window* in, int numChannels, float* lastGridValues,
                 const float* meterWeights)
{
    const ChannelSums first = accumulate<meterFactor>(k, in[0], meterWeights);
    const Grid firstGrid = gridOf(in[0], first.sums, &lastGridValues[0]);
    Quad magnitude = gridMagnitudes(firstGrid), around = neighbourMagnitudes(firstGrid);
    ChannelSums second = first;
    Grid secondGrid = firstGrid;
    if (numChannels > 1)
    {
        second = accumulate<meterFactor>(k, in[1], meterWeights);
        secondGrid = gridOf(in[1], second.sums, &lastGridValues[1]);
        magnitude = maxOf(magnitude, gridMagnitudes(secondGrid));
        around = maxOf(around, neighbourMagnitudes(secondGrid));
    }
    float peak = largest(magnitude);
    if (std::max(peak, largest(around)) > 0.78f * in[0].limit) // 1.25 x 0.78 < 1, room for rounding
        peak = largest(maxOf(refinedPeaks(firstGrid), refinedPeaks(secondGrid)));
    if constexpr (meterFactor > 1)
    {
        // Phase 1 came with the grid sums; phases 2 and 3 of both channels are summed here.
        const Lanes sums =
            addAdjacent(addAdjacent(first.meter2, first.meter3), addAdjacent(second.meter2, second.meter3));
        const Quad readings = lowHalf(sums) + highHalf(sums);
        const Quad phaseOne =
            __builtin_shufflevector(highHalf(first.sums), highHalf(second.sums), 3, 7, 3, 7);
        peak = std::max(peak, largest(maxOf(magnitudes(readings), magnitudes(phaseOne))));
    }
    return peak;
}

WindowPeak windowPeakFor(int meterFactor)
{
    return meterFactor == 4 ? windowPeak<4> : meterFactor == 2 ? windowPeak<2> : windowPeak<1>;
}
