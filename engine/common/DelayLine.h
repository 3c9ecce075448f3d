#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace lm
{
// Whole-sample delay for up to two channels. Audio thread; setLength allocates and belongs in prepare.
struct DelayLine
{
    int length = 0;
    int writeIndex = 0;
    std::array<std::vector<float>, 2> buffers;

    void setLength(int n)
    {
        length = n > 0 ? n : 0;
        for (auto& b : buffers)
            b.assign((size_t)length + 1, 0.0f);
        writeIndex = 0;
    }

    void clear() noexcept
    {
        for (auto& b : buffers)
            std::fill(b.begin(), b.end(), 0.0f);
        writeIndex = 0;
    }

    // x[0..n) of channel c is replaced by the samples `length` earlier. Call advance(n) once after
    // every channel.
    void process(int c, float* x, int n) noexcept
    {
        if (length == 0)
            return;
        float* b = buffers[(size_t)c].data();
        int w = writeIndex;
        for (int j = 0; j < n; ++j)
        {
            b[w] = x[j];
            w = w == length ? 0 : w + 1;
            x[j] = b[w];
        }
    }

    void advance(int n) noexcept
    {
        if (length > 0)
            writeIndex = (int)((writeIndex + (long long)n) % (length + 1));
    }
};
} // namespace lm
