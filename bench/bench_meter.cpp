// Loudness meter cost: the meter alone on 48 kHz stereo, per sample, and the editor's read of
// the integrated value after one minute and after one hour of audio, which must cost the same
// because the histogram is the whole memory of the measurement. Release build, not part of ctest:
//
//   cmake --build build --target krv_bench
//   ./build/bench/krv_bench --benchmark_filter='BM_LoudnessMeter'
#include "engine/loudness/LoudnessMeter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace
{
constexpr double meterRate = 48000.0;

// One second of independent white noise per channel, full scale before the gain.
struct NoiseSecond
{
    std::vector<float> left, right;

    NoiseSecond()
    {
        std::uint64_t state = 0x2545F4914F6CDD1Dull;
        const auto next = [&state] {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return (float)((double)(state >> 11) * (2.0 / 9007199254740992.0) - 1.0);
        };
        for (int i = 0; i < (int)meterRate; ++i)
        {
            left.push_back(next());
            right.push_back(next());
        }
    }
};

const NoiseSecond& noise()
{
    static const NoiseSecond n;
    return n;
}

void BM_LoudnessMeterStereo48k(benchmark::State& state)
{
    const int block = (int)state.range(0);
    const auto& source = noise();
    lm::LoudnessMeter meter;
    meter.prepare(meterRate);
    int position = 0;
    for (auto _ : state)
    {
        if (position + block > (int)source.left.size())
            position = 0;
        meter.process(source.left.data() + position, source.right.data() + position, block);
        position += block;
    }
    benchmark::DoNotOptimize(meter.getShortTermLufs());
    // Time per stereo sample frame, and seconds of audio metered per second on one core.
    state.counters["per_sample"] =
        benchmark::Counter((double)block, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["rtf"] = benchmark::Counter(block / meterRate, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LoudnessMeterStereo48k)->Arg(512)->Arg(32);

// A meter fed `minutes` of noise whose level changes every second over 54 dB, so the histogram
// holds windows in hundreds of bins. Built once per length: an hour takes a while to feed.
const lm::LoudnessMeter& meterAfter(int minutes)
{
    static std::map<int, std::unique_ptr<lm::LoudnessMeter>> cache;
    auto& slot = cache[minutes];
    if (slot == nullptr)
    {
        slot = std::make_unique<lm::LoudnessMeter>();
        slot->prepare(meterRate);
        const auto& source = noise();
        std::vector<float> left(source.left.size()), right(source.right.size());
        std::uint32_t lcg = 12345;
        for (int second = 0; second < minutes * 60; ++second)
        {
            lcg = lcg * 1664525u + 1013904223u;
            const float gain = (float)std::pow(10.0, (-60.0 + 54.0 * (lcg >> 8) / 16777216.0) / 20.0);
            for (size_t i = 0; i < left.size(); ++i)
            {
                left[i] = gain * source.left[i];
                right[i] = gain * source.right[i];
            }
            for (int start = 0; start < (int)left.size(); start += 512)
                slot->process(left.data() + start, right.data() + start, 512);
        }
    }
    return *slot;
}

void BM_LoudnessMeterIntegrated(benchmark::State& state)
{
    const auto& meter = meterAfter((int)state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(meter.getIntegratedLufs());

    double windows = 0.0, binsInUse = 0.0;
    for (const auto& c : meter.histogramCounts)
    {
        windows += c.load();
        binsInUse += c.load() > 0 ? 1.0 : 0.0;
    }
    state.counters["windows"] = windows;
    state.counters["bins_in_use"] = binsInUse;
}
BENCHMARK(BM_LoudnessMeterIntegrated)->ArgName("minutes")->Arg(1)->Arg(60);
} // namespace
