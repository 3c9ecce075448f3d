#pragma once

#include <array>
#include <vector>

namespace krvrender
{
// True peak as BS.1770 describes it and libebur128 reads it: every channel upsampled 4x (2x from
// 96 kHz, not at all from 192 kHz) through the 49-tap Hann-windowed sinc, the largest magnitude
// over every point. The same figure as libebur128's, computed a block at a time in a loop the
// compiler vectorises: the report's true peak without the cost of libebur128's own.
// One thread; prepare allocates, process does not.
class TruePeakMeter
{
  public:
    void prepare(double sampleRate, int numChannels);
    void process(const float* const* channels, int n);
    // Linear; 0 before any audio.
    double peak() const { return largest; }
    // Linear: the peak since the previous call (the picture's windows), then starts afresh.
    double takeWindowPeak()
    {
        const double p = window;
        window = 0.0;
        return p;
    }

  private:
    static constexpr int chunk = 1024;
    int factor = 4, numChannels = 0, memory = 0;
    std::vector<std::vector<float>> phaseTaps; // phaseTaps[k][j]: the weight of x[i - j] at i + k / factor
    std::array<std::vector<float>, 2> buffers; // per channel: the last `memory` samples, the chunk, 8 spare
    double largest = 0.0, window = 0.0;
};
} // namespace krvrender
