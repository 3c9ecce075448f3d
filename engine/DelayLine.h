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
};
} // namespace lm
