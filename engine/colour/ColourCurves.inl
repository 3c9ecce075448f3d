// The body of lm::colour::Saturate for lanes of type V (and four-lane Quads for the rest), included
// once per instruction set by engine/simd/Kernels*.cpp inside an unnamed namespace, next to
// FastCurves.inl.
template <typename V, typename Quad>
void saturate(float* s, std::size_t count, int mode, float d, float bias, float scale)
{
    const float inverse = 1.0f / scale;
    const float halfPi = 1.5707964f;
    const float twoOverPi = 0.63661975f;
    auto run = [&](auto x)
    {
        using Lanes = decltype(x);
        const Lanes biasTanh = tanh(splat<Lanes>(bias)); // as for every sample: silence stays 0
        return mode == 2 ? atan(d * x * halfPi) * (twoOverPi * inverse)
                         : (tanh(d * x + bias) - biasTanh) * inverse;
    };
    std::size_t i = 0;
    for (; i + sizeof(V) / sizeof(float) <= count; i += sizeof(V) / sizeof(float))
    {
        V x;
        std::memcpy(&x, s + i, sizeof x);
        x = run(x);
        std::memcpy(s + i, &x, sizeof x);
    }
    for (; i < count; i += 4)
    {
        Quad x;
        std::memcpy(&x, s + i, sizeof x);
        x = run(x);
        std::memcpy(s + i, &x, sizeof x);
    }
}
