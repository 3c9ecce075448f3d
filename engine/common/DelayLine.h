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

    // Writes x for channel c and returns the sample written `length` samples earlier.
    // With length 0 this returns x itself.
    float push(int c, float x) noexcept
    {
        auto& b = buffers[(size_t)c];
        b[(size_t)writeIndex] = x;
        const int read = writeIndex == length ? 0 : writeIndex + 1;
        return b[(size_t)read];
    }

    // Call once per sample, after every channel has been pushed.
    void advance() noexcept
    {
        if (length > 0)
            writeIndex = writeIndex == length ? 0 : writeIndex + 1;
    }

    // A block at once: x[0..n) of channel c is replaced by the samples `length` earlier. Call
    // advance(n) once after every channel; the result equals n pushes and advances.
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
