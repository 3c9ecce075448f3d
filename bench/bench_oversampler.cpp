// The 4x oversampler alone: lm::HalfBandOversampler (AVX2 kernels where the CPU has them, or the
// baseline ones) against juce::dsp::Oversampling<float> in the configuration it replaces, at
// 48 kHz, stereo, 512-sample blocks. "rtf" as in bench_engine.cpp.
//
//   ./build/bench/krv_bench --benchmark_filter='BM_(HalfBand|Juce)Oversampl'
#include "engine/oversampling/HalfBandOversampler.h"

#include "tests/support/EngineSignals.h"

#include <juce_dsp/juce_dsp.h>

#include <benchmark/benchmark.h>
#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 512;

// The values double as benchmark arguments and are cast back from state.range(0), so they must
// stay consecutive from 0: DenseRange(up, upPeak) below runs 0, 1 and 2.
enum Work
{
    up,
    upDown,
    upPeak
};

// The signal is built on the first call and kept, so both benchmarks read identical samples and
// neither pays for generating them inside its timed loop.
const krvtest::Stereo& material()
{
    static const auto signal = krvtest::programme(rate, blockSize * 16, 2024);
    return signal;
}

void setRealTimeFactor(benchmark::State& state)
{
    // One iteration stands for 512 / 48000 s, about 10.67 ms of audio, so an iteration that costs
    // 10.67 microseconds of CPU time reports an rtf near 1000.
    state.counters["rtf"] = benchmark::Counter(blockSize / rate, benchmark::Counter::kIsIterationInvariantRate);
}

// Arguments: the work, then 1 to force the baseline kernels.
void BM_HalfBandOversampler(benchmark::State& state)
{
    const auto work = (Work)state.range(0);
    lm::HalfBandOversampler os;
    os.prepare(blockSize, state.range(1) != 0 ? lm::simd::Isa::baseline : lm::simd::fromEnvironment());
    state.SetLabel(os.kernelName());

    const auto& signal = material();
    float peak[blockSize];
    float out0[blockSize], out1[blockSize];
    float* out[2] = {out0, out1};
    int position = 0;
    for (auto _ : state)
    {
        const float* in[2] = {signal.channel(0).data() + position, signal.channel(1).data() + position};
        // The largest start is size - 512, so a block never runs past the end. With 8192 frames
        // the modulus is 7681: the starts go 0, 512, up to 7680, then 8192 % 7681 = 511, which
        // shifts the next pass by one sample.
        position = (position + blockSize) % (signal.size() - blockSize + 1);
        if (work == upPeak)
        {
            os.upPeak(in, 2, blockSize, peak);
            benchmark::DoNotOptimize(peak);
        }
        else
        {
            float* const* x = os.processUp(in, 2, blockSize);
            benchmark::DoNotOptimize(x[0]);
            if (work == upDown)
            {
                // processDown is given no input, only the destination, so it depends on the
                // processUp call just before it for the same block.
                os.processDown(out, 2, blockSize);
                benchmark::DoNotOptimize(out0);
            }
        }
        benchmark::ClobberMemory();
    }
    setRealTimeFactor(state);
}

// The same work the way the engine does it today; upPeak is processSamplesUp and the maximum loop.
void BM_JuceOversampling(benchmark::State& state)
{
    const auto work = (Work)state.range(0);
    using OS = juce::dsp::Oversampling<float>;
    // The second 2 is an exponent: two doubling stages give the factor 4 that the peak loop below
    // relies on.
    OS os(2, 2, OS::filterHalfBandFIREquiripple, true, true);
    os.initProcessing(blockSize);

    const auto& signal = material();
    juce::AudioBuffer<float> buffer(2, blockSize);
    float peak[blockSize];
    int position = 0;
    for (auto _ : state)
    {
        // processSamplesDown writes its result back into this buffer, so the input has to be
        // copied in afresh each time. The copy is part of the measured time.
        for (int c = 0; c < 2; ++c)
            buffer.copyFrom(c, 0, signal.channel(c).data() + position, blockSize);
        position = (position + blockSize) % (signal.size() - blockSize + 1);
        juce::dsp::AudioBlock<float> block(buffer);
        auto x = os.processSamplesUp(block);
        if (work == upPeak)
        {
            for (int i = 0; i < blockSize; ++i)
            {
                // Input frame i owns the four oversampled values 4i to 4i + 3, so frame 3 covers
                // 12 to 15. The maximum is taken over both channels, giving one linked peak per
                // frame.
                float p = 0.0f;
                for (int c = 0; c < 2; ++c)
                    for (int k = 0; k < 4; ++k)
                        p = std::max(p, std::abs(x.getChannelPointer((size_t)c)[4 * i + k]));
                peak[i] = p;
            }
            benchmark::DoNotOptimize(peak);
        }
        else if (work == upDown)
            os.processSamplesDown(block);
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
        benchmark::ClobberMemory();
    }
    setRealTimeFactor(state);
}
} // namespace

BENCHMARK(BM_HalfBandOversampler)
    ->ArgNames({"work", "baseline"})
    ->ArgsProduct({{up, upDown, upPeak}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JuceOversampling)->ArgNames({"work"})->DenseRange(up, upPeak)->Unit(benchmark::kMicrosecond);
