// The body of lm::guard::WindowPeak, included once per instruction set inside an unnamed
// namespace: the same operations in the same order, so the variants differ only by FMA rounding.
// Eight lanes: one AVX register in the AVX2 variant, two SSE or NEON registers elsewhere.
typedef float Lanes __attribute__((vector_size(32)));
typedef std::int32_t LaneMask __attribute__((vector_size(32)));
// The helpers are always inlined: wide vectors never cross a call, so the ABI note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
#define KRV_LANES inline __attribute__((always_inline))

KRV_LANES Lanes load(const float* p)
{
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

KRV_LANES Lanes addPairs(Lanes a, Lanes b)
{
    return __builtin_shufflevector(a, b, 0, 8, 2, 10, 4, 12, 6, 14) +
           __builtin_shufflevector(a, b, 1, 9, 3, 11, 5, 13, 7, 15);
}
KRV_LANES Lanes addQuads(Lanes a, Lanes b)
{
    return __builtin_shufflevector(a, b, 0, 1, 8, 9, 4, 5, 12, 13) +
           __builtin_shufflevector(a, b, 2, 3, 10, 11, 6, 7, 14, 15);
}
KRV_LANES Lanes addHalves(Lanes a, Lanes b)
{
    return __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11) +
           __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15);
}
// Lane i of the result is the sum of the eight lanes of the i-th argument.
KRV_LANES Lanes sumEach(Lanes v0, Lanes v1, Lanes v2, Lanes v3, Lanes v4, Lanes v5, Lanes v6, Lanes v7)
{
    return addHalves(addQuads(addPairs(v0, v1), addPairs(v2, v3)),
                     addQuads(addPairs(v4, v5), addPairs(v6, v7)));
}

KRV_LANES Lanes maxOf(Lanes a, Lanes b)
{
    return a > b ? a : b;
}

KRV_LANES float largest(Lanes v)
{
    v = maxOf(v, __builtin_shufflevector(v, v, 4, 5, 6, 7, 0, 1, 2, 3));
    v = maxOf(v, __builtin_shufflevector(v, v, 2, 3, 0, 1, 6, 7, 4, 5));
    v = maxOf(v, __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6));
    return v[0];
}

KRV_LANES Lanes magnitude(Lanes v)
{
    return (Lanes)((LaneMask)v & 0x7fffffff);
}

typedef float Quad __attribute__((vector_size(16)));

KRV_LANES Quad loadQuad(const float* p)
{
    Quad v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

KRV_LANES Lanes reversed(Lanes v)
{
    return __builtin_shufflevector(v, v, 7, 6, 5, 4, 3, 2, 1, 0);
}

// A lm::guard::WindowPeak. The window in 8-tap groups: 0 .. 8 received, 9 the last three received,
// the newest and the first four predicted, 10 .. 15 predicted.
float windowPeak(const Kernel& k, const Window& in, float* lastGridValue, const float* meterWeights, int meterPhases,
                 int meterFirstGroup, int meterLastGroup)
{
    const auto predict = [&](Lanes x)
    {
        x *= in.scale;
        x = x < in.limit ? x : in.limit;
        return x > -in.limit ? x : -in.limit;
    };
    Quad last = loadQuad(in.received + 72);
    last[3] = in.newest;
    Quad first = loadQuad(in.ahead) * in.scale;
    first = first < in.limit ? first : in.limit;
    first = first > -in.limit ? first : -in.limit;
    const Lanes junction = __builtin_shufflevector(last, first, 0, 1, 2, 3, 4, 5, 6, 7);

    // Group i pairs with group 15 - i, read backwards.
    Lanes e1 = {}, e2 = {}, e3 = {}, e4 = {}, o1 = {}, o2 = {}, o3 = {};
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
    {
        const Lanes x = load(in.received + 8 * i);
        const Lanes m = i < 6 ? predict(load(in.ahead + 4 + 8 * (5 - i))) : i == 6 ? junction : load(in.received + 64);
        const Lanes mirrored = reversed(m);
        const Lanes sum = x + mirrored, difference = x - mirrored;
        e1 += load(k.even[0] + 8 * i) * sum;
        e2 += load(k.even[1] + 8 * i) * sum;
        e3 += load(k.even[2] + 8 * i) * sum;
        e4 += load(k.even[3] + 8 * i) * sum;
        o1 += load(k.odd[0] + 8 * i) * difference;
        o2 += load(k.odd[1] + 8 * i) * difference;
        o3 += load(k.odd[2] + 8 * i) * difference;
    }
    // The meter's groups are window groups 6 .. 9.
    Lanes m[3] = {};
    for (int p = 0; p < meterPhases; ++p)
        for (int g = meterFirstGroup; g <= meterLastGroup; ++g)
            m[p] += load(meterWeights + 32 * p + 8 * g) * (g < 3 ? load(in.received + 48 + 8 * g) : junction);
    const Lanes sums = sumEach(e1, e2, e3, e4, o1, o2, o3, m[0]);

    // The grid from the last value before the interval to the next sample, [before, v0 .. v8]:
    // b = v0 .. v7 (v0 the sample itself, v_p = E_p + O_p, v_8-p = E_p - O_p), a and c its
    // neighbours.
    const float current = in.received[TruePeakGuard::pastTaps - 1], next = in.received[TruePeakGuard::pastTaps];
    const Lanes evens = __builtin_shufflevector(sums, Lanes{} + current, 8, 0, 1, 2, 3, 2, 1, 0);
    const LaneMask minus = {0, 0, 0, 0, 0, (std::int32_t)0x80000000u, (std::int32_t)0x80000000u,
                            (std::int32_t)0x80000000u};
    const Lanes odds = (Lanes)((LaneMask)__builtin_shufflevector(sums, Lanes{}, 8, 4, 5, 6, 8, 6, 5, 4) ^ minus);
    const Lanes grid = evens + odds;
    const Lanes before = __builtin_shufflevector(grid, Lanes{} + *lastGridValue, 8, 0, 1, 2, 3, 4, 5, 6);
    const Lanes after = __builtin_shufflevector(grid, Lanes{} + next, 1, 2, 3, 4, 5, 6, 7, 8);
    *lastGridValue = grid[7];

    // Each local maximum of |v| is refined by the parabola through it and its neighbours; its
    // height above the middle value is at most an eighth of |a - 2b + c|, so it cannot run away.
    const LaneMask sign = (LaneMask)grid & (std::int32_t)0x80000000u;
    const Lanes a = (Lanes)((LaneMask)before ^ sign);
    const Lanes b = (Lanes)((LaneMask)grid ^ sign);
    const Lanes c = (Lanes)((LaneMask)after ^ sign);
    const Lanes curvature = a - 2.0f * b + c;
    const LaneMask top = (b >= a) & (b >= c) & (curvature < 0.0f);
    const Lanes refined = top ? b - 0.125f * (a - c) * (a - c) / curvature : b;
    float peak = largest(refined);
    if (meterPhases > 0)
    {
        const Lanes meter = sumEach(m[1], m[2], Lanes{}, Lanes{}, Lanes{}, Lanes{}, Lanes{}, Lanes{});
        const Lanes readings = __builtin_shufflevector(magnitude(sums), magnitude(meter), 7, 8, 9, 8, 8, 8, 8, 8);
        peak = std::max(peak, largest(readings));
    }
    return peak;
}
