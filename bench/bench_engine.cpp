// Engine throughput: the whole lm::Processor and its colour and limiter stages on programme-like
// stereo material. The counter "rtf" is the real-time factor: seconds of audio processed per
// second of CPU time on the calling thread (one core). Release build, not part of ctest:
//
//   cmake --build build --target krv_bench
//   ./build/bench/krv_bench --benchmark_filter='BM_(Processor|ColourStage|Limiter|TruePeakGuard)/'
#include "engine/colour/ColourStage.h"
#include "engine/simd/Isa.h"
#include "engine/limiter/TruePeakGuard.h"
#include "engine/limiter/TruePeakLimiter.h"
#include "processor/Processor.h"
#include "tests/support/ProcessorDriver.h"

#include "tests/support/EngineSignals.h"

#include <benchmark/benchmark.h>

#include <algorithm>

namespace
{
// About one second of material, long enough that the loop never sits in one kind of section.
krvtest::Stereo benchSignal(double rate)
{
    return krvtest::programme(rate, (int)rate + 4093, 2024);
}

// Copies the next block of the material into dest, wrapping around.
struct Feeder
{
    const krvtest::Stereo& source;
    int position = 0;

    void next(float* const* dest, int n)
    {
        const int total = source.size();
        if (position + n > total)
            position = 0;
        for (int c = 0; c < 2; ++c)
            std::copy_n(source.channel(c).data() + position, n, dest[c]);
        position += n;
    }
};

// Also labels the run with the kernel set the stages chose (from the environment, as a host's would).
void setRealTimeFactor(benchmark::State& state, int blockSize, double rate)
{
    state.counters["rtf"] =
        benchmark::Counter(blockSize / rate, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(lm::simd::name(lm::simd::fromEnvironment()));
}

using krvtest::setParameter;

void BM_Processor(benchmark::State& state)
{
    const double rate = (double)state.range(0);
    const int blockSize = (int)state.range(1);
    const int mode = (int)state.range(2);

    lm::Processor processor;
    setParameter(processor, lm::ids::input, 6.0f);
    setParameter(processor, lm::ids::ceiling, -1.0f);
    setParameter(processor, lm::ids::release, 100.0f);
    setParameter(processor, lm::ids::colour, (float)mode);
    processor.prepareToPlay(rate, blockSize);

    const auto material = benchSignal(rate);
    Feeder feeder{material};
    juce::AudioBuffer<float> buffer(2, blockSize);
    juce::MidiBuffer midi;
    for (auto _ : state)
    {
        feeder.next(buffer.getArrayOfWritePointers(), blockSize);
        processor.processBlock(buffer, midi);
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
        benchmark::ClobberMemory();
    }
    setRealTimeFactor(state, blockSize, rate);
}

void BM_ColourStage(benchmark::State& state)
{
    const double rate = (double)state.range(0);
    const int blockSize = (int)state.range(1);
    const int mode = (int)state.range(2);

    lm::ColourStage stage;
    stage.prepare(rate, blockSize);
    const auto material = benchSignal(rate);
    Feeder feeder{material};
    juce::AudioBuffer<float> buffer(2, blockSize);
    for (auto _ : state)
    {
        feeder.next(buffer.getArrayOfWritePointers(), blockSize);
        stage.process(buffer.getArrayOfWritePointers(), 2, blockSize, mode, lm::Processor::driveDb);
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
        benchmark::ClobberMemory();
    }
    setRealTimeFactor(state, blockSize, rate);
}

void BM_Limiter(benchmark::State& state)
{
    const double rate = (double)state.range(0);
    const int blockSize = (int)state.range(1);

    lm::TruePeakLimiter limiter;
    limiter.prepare(rate, blockSize);
    const lm::LimiterSettings settings{6.0f, -1.0f, 100.0f};
    const auto material = benchSignal(rate);
    Feeder feeder{material};
    juce::AudioBuffer<float> buffer(2, blockSize);
    for (auto _ : state)
    {
        feeder.next(buffer.getArrayOfWritePointers(), blockSize);
        limiter.process(buffer.getArrayOfWritePointers(), 2, blockSize, settings);
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
        benchmark::ClobberMemory();
    }
    setRealTimeFactor(state, blockSize, rate);
}

// The guard alone on material clamped as the limiter hands it over (every peak near the ceiling,
// so the guard works all the time), its prediction taken from the material itself.
void BM_TruePeakGuard(benchmark::State& state)
{
    const double rate = (double)state.range(0);
    const int blockSize = (int)state.range(1);
    auto material = benchSignal(rate);
    for (auto* ch : {&material.left, &material.right})
        for (float& v : *ch)
            v = std::clamp(v * 4.0f, -0.89f, 0.89f);
    lm::TruePeakGuard guard;
    guard.prepare(rate);
    // The material runs on past each block by the prediction's reach.
    const int usable = material.size() - blockSize - lm::TruePeakGuard::aheadTaps - lm::TruePeakGuard::readableMargin;
    std::vector<float> out[2] = {std::vector<float>((size_t)blockSize), std::vector<float>((size_t)blockSize)};
    const std::vector<double> unity((size_t)blockSize, 1.0);
    std::vector<double> reductionDb((size_t)blockSize);
    int position = 0;
    for (auto _ : state)
    {
        for (int c = 0; c < 2; ++c)
            std::copy_n(material.channel(c).data() + position, blockSize, out[c].data());
        float* y[2] = {out[0].data(), out[1].data()};
        const float* ahead[2] = {material.left.data() + position, material.right.data() + position};
        guard.process(y, 2, blockSize, {ahead, lm::TruePeakGuard::aheadTaps, unity.data()}, 0.891,
                      reductionDb.data());
        benchmark::DoNotOptimize(out[0].data());
        benchmark::DoNotOptimize(out[1].data());
        benchmark::ClobberMemory();
        position += blockSize;
        position = position >= usable ? 0 : position;
    }
    setRealTimeFactor(state, blockSize, rate);
}

void ratesBlocksModes(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"rate", "block", "mode"});
    for (int rate : {44100, 48000, 96000})
        for (int block : {64, 512, 2048})
            for (int mode : {0, 1, 2})
                b->Args({rate, block, mode});
}

void ratesBlocks(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"rate", "block"});
    for (int rate : {44100, 48000, 96000})
        for (int block : {64, 512, 2048})
            b->Args({rate, block});
}
} // namespace

BENCHMARK(BM_Processor)->Apply(ratesBlocksModes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ColourStage)->Apply(ratesBlocksModes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Limiter)->Apply(ratesBlocks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TruePeakGuard)->Apply(ratesBlocks)->Unit(benchmark::kMicrosecond);
