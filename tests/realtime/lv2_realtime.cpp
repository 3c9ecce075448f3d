// krv_rt_lv2: an LV2 plug-in's run() under the real-time probe.
// Usage: LD_PRELOAD=librt_interposer.so krv_rt_lv2 <bundle folder> <plug-in URI>
//
// The plug-in is loaded and connected through lilv as the LV2 host test does (tests/lv2/Lv2Host.h),
// promised blocks of 512 frames. Every case runs on a fresh audio thread; the four parameters'
// control ports are automated, a new value in every block, while the main thread
// restores saved states over and over. Only lilv_instance_run, a direct call of the plug-in's
// run(), is measured. Exit code 0 only when no case broke the rules.
#include "Lv2Host.h"
#include "RealtimeCases.h"
#include "RealtimeReport.h"

#include <lv2/state/state.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace
{
using namespace krvlv2;

void ignorePortValue(const char*, void*, const void*, uint32_t, uint32_t) {}
const void* noPortValue(const char*, void*, uint32_t* size, uint32_t* type)
{
    *size = 0;
    *type = 0;
    return nullptr;
}

static const char* const parameterSymbols[4] = {"lm_input", "lm_ceiling", "lm_release", "lm_color"};

// The parameters' control ports, in the order of the automation tables; null where the plug-in
// has no such port (the fixtures have none).
std::array<float*, 4> parameterPorts(Instance& instance)
{
    std::array<float*, 4> ports{};
    for (int p = 0; p < 4; ++p)
        if (const auto found = instance.controls.find(parameterSymbols[p]); found != instance.controls.end())
            ports[(size_t)p] = &found->second;
    return ports;
}

float plainValue(int p, float normalised)
{
    return (float)(krvrt::plainMin[p] + normalised * (krvrt::plainMax[p] - krvrt::plainMin[p]));
}

// One case, on the calling thread (a fresh one for each case). A control port holds one value
// per run, so each block gets the last of its automation points.
krvrt::Workload runCase(Instance& instance, const krvrt::Probe& probe, const krvrt::Case& c)
{
    const auto ports = parameterPorts(instance);
    krvrt::Workload work;
    long long position = 0;
    for (int b = 0; b < krvrt::warmUpBlocks + c.measuredBlocks; ++b)
    {
        const bool measured = b >= krvrt::warmUpBlocks;
        krvrt::fillInput(instance.audioInputs.data(), (int)instance.audioInputs.size(), c.block, position, c.rate);
        int values = 0;
        if (measured)
        {
            krvrt::Automation automation[4];
            krvrt::automate(b, c.block, automation);
            for (int p = 0; p < 4; ++p)
                if (ports[(size_t)p] != nullptr && automation[p].count > 0)
                {
                    *ports[(size_t)p] = plainValue(p, (float)automation[p].values[automation[p].count - 1]);
                    ++values;
                }
        }
        instance.prepareOutput();
        if (measured)
            probe.begin();
        lilv_instance_run(instance.instance, (uint32_t)c.block);
        if (measured)
        {
            probe.end();
            work.add(c.block, krvrt::preparedBlock, values);
        }
        instance.clearInput();
        position += c.block;
    }
    return work;
}

LilvState* saveState(Host& host, Instance& instance)
{
    return lilv_state_new_from_instance(host.plugin, instance.instance, &host.urids.mapFeature, nullptr, nullptr,
                                        nullptr, nullptr, noPortValue, nullptr,
                                        LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, host.features.data());
}

int run(const std::string& bundlePath, const std::string& uri)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // what was found so far survives a crash in the module
    const auto probe = krvrt::Probe::find();
    if (!probe.found())
    {
        std::printf("FAIL: the real-time probe is not loaded (LD_PRELOAD=librt_interposer.so)\n");
        return 1;
    }

    Host host(krvrt::preparedBlock);
    host.load(bundlePath, uri);
    if (host.plugin == nullptr)
    {
        std::printf("FAIL: %s not found in %s\n", uri.c_str(), bundlePath.c_str());
        return 1;
    }

    // Two saved states to alternate between: the defaults and everything moved.
    LilvState* states[2] = {};
    {
        Instance edited(host);
        if (edited.instance == nullptr)
        {
            std::printf("FAIL: not instantiated\n");
            return 1;
        }
        edited.run();
        states[0] = saveState(host, edited);
        for (int p = 0; p < 4; ++p)
            if (auto* port = parameterPorts(edited)[(size_t)p])
                *port = plainValue(p, 0.8f);
        edited.run();
        states[1] = saveState(host, edited);
    }
    if (states[0] == nullptr || states[1] == nullptr)
    {
        std::printf("FAIL: no saved state\n");
        return 1;
    }

    krvrt::printAllowList(krvrt::lv2AllowedLocks);
    std::printf("LV2 run calls after %d warm-up blocks each (promised at most %d frames):\n", krvrt::warmUpBlocks,
                krvrt::preparedBlock);
    krvrt::Symbolizer symbolizer;
    int failures = 0;
    unsigned long restores = 0;
    for (const double rate : krvrt::rates)
    {
        Instance instance(host, rate, (uint32_t)krvrt::blocks[std::size(krvrt::blocks) - 1]);
        if (instance.instance == nullptr)
        {
            std::printf("FAIL: not instantiated at %g Hz\n", rate);
            return 1;
        }
        for (const int block : krvrt::blocks)
        {
            const krvrt::Case c{rate, block, krvrt::measuredBlocksFor(block)};
            probe.reset();
            const auto work = krvrt::runWhileRestoring(
                [&] { return runCase(instance, probe, c); },
                [&](int i) {
                    lilv_state_restore(states[i % 2], instance.instance, ignorePortValue, nullptr, 0,
                                       host.features.data());
                },
                restores);
            char label[64];
            std::snprintf(label, sizeof label, "%.1f kHz, %d frames", rate / 1000.0, block);
            failures += krvrt::judge(*probe.get(), work, krvrt::lv2AllowedLocks, label, symbolizer).failures;
        }
    }
    for (auto* state : states)
        lilv_state_free(state);
    lilv_world_free(host.world);
    std::printf("%lu state restores ran on the main thread during the audio\n", restores);
    if (restores == 0)
    {
        std::printf("FAIL: no state restore overlapped the audio\n");
        ++failures;
    }
    std::printf("%s: %d real-time fault(s)\n", failures == 0 ? "PASS" : "FAIL", failures);
    return failures == 0 ? 0 : 1;
}
} // namespace

int main(int argc, char* argv[])
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: krv_rt_lv2 <bundle folder> <plug-in URI>\n");
        return 2;
    }
    char resolved[4096];
    const std::string bundle = realpath(argv[1], resolved) != nullptr ? resolved : argv[1];
    return run(bundle, argv[2]);
}
