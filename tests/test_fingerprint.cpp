// The engine's exact output, pinned. The other engine tests hold the AVX2 and AVX-512 kernels to
// tolerances against the baseline; these hashes catch a change of even one bit in any kernel set,
// which a restructuring of the engine must not make.
//
// The hashes belong to one compiler and architecture (the file named by KRV_FINGERPRINTS, set by
// the build only for an optimised GCC x86-64 tree); elsewhere the test prints the table and skips.
// After a deliberate change of the sound, regenerate the file from the printed table.
#include "processor/Processor.h"

#include "support/EngineSignals.h"
#include "support/ProcessorDriver.h"
#include "support/KernelSets.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace
{
struct Fnv1a
{
    std::uint64_t value = 0xcbf29ce484222325ull;
    void add(const void* data, size_t bytes)
    {
        const auto* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < bytes; ++i)
            value = (value ^ p[i]) * 0x100000001b3ull;
    }
};

using krvtest::setParameter;

// Programme material driven 6 dB into the ceiling, with a burst of non-finite samples, in random
// block lengths: the limiter, the guard, the colour curves and both oversamplers all work. At 40 %
// the Input, Ceiling and Release knobs move, as automation would: the input gain glides.
std::uint64_t fingerprint(const krvtest::KernelSet& set, double rate, int colour, int channels)
{
    lm::Processor p;
    p.setPlayConfigDetails(channels, channels, rate, 512);
    setParameter(p, "lm_input", 6.0f);
    setParameter(p, "lm_ceiling", -1.0f);
    setParameter(p, "lm_release", 40.0f);
    setParameter(p, "lm_color", (float)colour);
    {
        const krvtest::ForcedKernels forced(set);
        p.prepareToPlay(rate, 512);
    }
    const int n = (int)(0.3 * rate);
    auto signal = krvtest::programme(rate, n, 7);
    for (int i = n / 2; i < n / 2 + 5; ++i)
        signal.left[(size_t)i] = i % 2 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                            : std::numeric_limits<float>::infinity();
    Fnv1a hash;
    const int latency = p.getLatencySamples();
    hash.add(&latency, sizeof latency);
    juce::MidiBuffer midi;
    int done = 0;
    for (const int size : krvtest::randomSplits(n, 512, 11))
    {
        if (done <= n * 2 / 5 && done + size > n * 2 / 5)
        {
            setParameter(p, "lm_input", 10.0f);
            setParameter(p, "lm_ceiling", -0.3f);
            setParameter(p, "lm_release", 15.0f);
        }
        juce::AudioBuffer<float> block(channels, size);
        for (int c = 0; c < channels; ++c)
            block.copyFrom(c, 0, signal.channel(c).data() + done, size);
        p.processBlock(block, midi);
        for (int c = 0; c < channels; ++c)
            hash.add(block.getReadPointer(c), sizeof(float) * (size_t)size);
        done += size;
    }
    return hash.value;
}

std::string keyOf(const krvtest::KernelSet& set, double rate, int colour, int channels)
{
    std::ostringstream key;
    key << set.kernels << ' ' << (int)rate << ' ' << colour << ' ' << channels;
    return key.str();
}

std::map<std::string, std::string> readExpected(const char* path)
{
    std::map<std::string, std::string> expected;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        const auto split = line.rfind(' ');
        expected[line.substr(0, split)] = line.substr(split + 1);
    }
    return expected;
}

bool cpuRunsEverySet()
{
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx512f");
#else
    return false;
#endif
}
} // namespace

// Every kernel set × rates (among them the guard's three variants: 4x, 2x and no meter upsampling,
// and a delay shorter than the guard's reach at 7 kHz) × colour × mono and stereo.
TEST(Fingerprint, EveryKernelSetGivesTheBitsItGaveBefore)
{
    std::map<std::string, std::string> actual;
    for (const auto& set : krvtest::kernelSets)
        for (const double rate : {7000.0, 44100.0, 48000.0, 96000.0, 192000.0})
            for (int colour = 0; colour < 3; ++colour)
                for (int channels = 1; channels <= 2; ++channels)
                {
                    char hex[17];
                    std::snprintf(hex, sizeof hex, "%016" PRIx64, fingerprint(set, rate, colour, channels));
                    actual[keyOf(set, rate, colour, channels)] = hex;
                }

#ifdef KRV_FINGERPRINTS
    const bool comparable = cpuRunsEverySet();
#else
    const bool comparable = false;
#endif
    if (!comparable)
    {
        for (const auto& [key, hash] : actual)
            std::printf("%s %s\n", key.c_str(), hash.c_str());
        GTEST_SKIP() << "the stored hashes belong to optimised GCC x86-64 code on a CPU with AVX-512F";
    }
#ifdef KRV_FINGERPRINTS
    const auto expected = readExpected(KRV_FINGERPRINTS);
    ASSERT_EQ(expected.size(), actual.size()) << "stored in " << KRV_FINGERPRINTS;
    for (const auto& [key, hash] : actual)
    {
        const auto found = expected.find(key);
        ASSERT_NE(found, expected.end()) << key;
        EXPECT_EQ(found->second, hash) << "kernel set, rate, colour, channels: " << key;
    }
#endif
}
