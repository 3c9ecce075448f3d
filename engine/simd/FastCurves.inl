// tanh and atan in single precision, without branches or library calls, written once for a float
// and for GCC vectors of floats (any width): included inside a namespace by FastMath.h and by each
// kernel table file (engine/simd/Kernels*.cpp) inside an unnamed namespace, so no inline function
// compiled for AVX2 can stand in for the baseline one at link time. Needs <cmath>, <cstdint>,
// <cstring>, <type_traits>.

// The lane-wise helpers: a float, or a vector of floats with its comparison mask type.
template <typename F> inline F absOf(F x) noexcept
{
    if constexpr (std::is_same_v<F, float>)
        return std::fabs(x);
    else
        return (F)((decltype(x < x))x & 0x7fffffff);
}
template <typename F> inline F withSignOf(F magnitude, F x) noexcept
{
    if constexpr (std::is_same_v<F, float>)
        return std::copysign(magnitude, x);
    else
        return (F)((decltype(x < x))magnitude | ((decltype(x < x))x & (std::int32_t)0x80000000u));
}
template <typename F> inline F splat(float v) noexcept
{
    return F{} + v;
}
template <typename Mask, typename F> inline F select(Mask c, F a, F b) noexcept
{
    return c ? a : b;
}
template <typename F> inline F atLeast(F x, float low) noexcept
{
    return select(x < low, splat<F>(low), x);
}
template <typename F> inline auto truncate(F x) noexcept
{
    if constexpr (std::is_same_v<F, float>)
        return (std::int32_t)x;
    else
        return __builtin_convertvector(x, decltype(x < x));
}
template <typename F, typename I> inline F toFloat(I x) noexcept
{
    if constexpr (std::is_same_v<F, float>)
        return (float)x;
    else
        return __builtin_convertvector(x, F);
}
template <typename F, typename I> inline F fromBits(I bits) noexcept
{
    F f;
    static_assert(sizeof f == sizeof bits, "one int per float");
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// 2^t for -126 <= t <= 0 (smaller t is taken as -126): Taylor series of 2^f to f^7, |f| <= 0.5.
template <typename F> inline F exp2NonPositive(F t) noexcept
{
    t = atLeast(t, -126.0f);
    const auto whole = truncate(0.5f - t); // rounds -t to nearest: a truncation of a positive number
    const F f = t + toFloat<F>(whole);
    F p = splat<F>(1.5252734e-5f);
    p = p * f + 1.5403530e-4f;
    p = p * f + 1.3333558e-3f;
    p = p * f + 9.6181291e-3f;
    p = p * f + 5.5504109e-2f;
    p = p * f + 2.4022651e-1f;
    p = p * f + 6.9314718e-1f;
    p = p * f + 1.0f;
    return p * fromBits<F>((127 - whole) << 23);
}

template <typename F> inline F tanh(F x) noexcept
{
    const F a = absOf(x);
    const F e = exp2NonPositive(a * -2.8853901f); // e^(-2a)
    const F wide = (1.0f - e) / (1.0f + e);
    // Below 1/8 the subtraction above loses bits: the odd series to x^7 is exact to 2e-9 there.
    const F a2 = a * a;
    const F narrow = a * (((-17.0f / 315.0f * a2 + 2.0f / 15.0f) * a2 - 1.0f / 3.0f) * a2 + 1.0f);
    return withSignOf(select(a < 0.125f, narrow, wide), x);
}

template <typename F> inline F atan(F x) noexcept
{
    const F a = absOf(x);
    const auto inverted = a > 1.0f;
    const F z = select(inverted, 1.0f / a, a); // atan(a) = pi/2 - atan(1/a)
    const auto shifted = z > 0.41421356f;      // atan(z) = pi/4 + atan((z - 1) / (z + 1))
    const F u = select(shifted, (z - 1.0f) / (z + 1.0f), z);
    const F u2 = u * u; // |u| <= tan(pi/8): the odd series to u^15 is exact to 2e-8
    F s = splat<F>(-1.0f / 15.0f);
    s = s * u2 + 1.0f / 13.0f;
    s = s * u2 - 1.0f / 11.0f;
    s = s * u2 + 1.0f / 9.0f;
    s = s * u2 - 1.0f / 7.0f;
    s = s * u2 + 1.0f / 5.0f;
    s = s * u2 - 1.0f / 3.0f;
    s = s * u2 + 1.0f;
    F r = u * s;
    r = select(shifted, r + 0.78539816f, r);
    r = select(inverted, 1.5707964f - r, r);
    return withSignOf(r, x);
}
