// What the real-time drivers play through each plug-in format, and the locks each format's
// process call may take.
#pragma once

#include "RealtimeReport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace krvrt
{
constexpr double rates[] = {44100.0, 48000.0, 96000.0};
// 4096 is more than the host prepared the plug-in for; 1 is the smallest a host sends.
constexpr int blocks[] = {1, 64, 512, 4096};
constexpr int preparedBlock = 512;
// Blocks run on each new audio thread before counting starts, without automation: anything the
// first parameter change costs on a thread is counted.
constexpr int warmUpBlocks = 8;
constexpr int pointsPerBlock = 3;

// About a quarter of a second of audio per case, and never fewer than 48 calls.
inline int measuredBlocksFor(int block) { return std::clamp(12000 / block, 48, 3000); }

struct Case
{
    double rate;
    int block;
    int measuredBlocks;
};

const char* const parameterNames[4] = {"Input", "Ceiling", "Release", "Colour"};
// The parameters' plain ranges, for formats that carry plain values (LV2's control ports).
constexpr float plainMin[4] = {0.0f, -6.0f, 10.0f, 0.0f};
constexpr float plainMax[4] = {24.0f, -0.1f, 1000.0f, 2.0f};

struct Automation
{
    int count = 0;
    int offsets[pointsPerBlock]{};
    double values[pointsPerBlock]{}; // normalised, 0...1
};

// The automation of measured block b: every parameter moves, at up to three sample offsets
// spread over the block, except in every eighth block, where nothing does. Colour steps through
// its three choices. Returns how many values that is.
inline int automate(int b, int block, Automation (&out)[4])
{
    if (b % 8 == 7)
        return 0;
    const int points = std::min(block, pointsPerBlock);
    for (int p = 0; p < 4; ++p)
    {
        out[p].count = points;
        for (int k = 0; k < points; ++k)
        {
            out[p].offsets[k] = points == 1 ? 0 : (block - 1) * k / (points - 1);
            out[p].values[k] = p == 3 ? (double)((b + k) % 3) / 2.0 : 0.5 + 0.45 * std::sin(0.37 * b + p + 0.2 * k);
        }
    }
    return 4 * points;
}

// A hot programme: a 997 Hz sine at +6 dBFS on the left, a decaying 55 Hz kick on the right.
inline void fillInput(float* const* channels, int numChannels, int n, long long position, double rate)
{
    constexpr double twoPi = 6.283185307179586;
    for (int i = 0; i < n; ++i)
    {
        const double t = (double)(position + i) / rate;
        channels[0][i] = (float)(2.0 * std::sin(twoPi * 997.0 * t));
        const double beat = std::fmod(t, 0.5);
        if (numChannels > 1)
            channels[1][i] = (float)(1.5 * std::exp(-beat * 12.0) * std::sin(twoPi * 55.0 * beat));
    }
}

// Why each lock stays. All three are JUCE's; none is ours (the processor reads its parameters
// from atomics and listens to nothing).
constexpr const char* callbackLockReason =
    "JUCE's callback lock, held around processBlock so that whatever takes it on another thread "
    "(prepare, release, suspendProcessing) never overlaps a block; nothing else holds it while audio runs";
constexpr const char* parameterLockReason =
    "JUCE's AudioProcessorParameter guards its listener list with it while passing on a value the host "
    "sent; the message thread takes it too, to add or remove listeners (an editor opening) and to pass on "
    "its own changes (an edit, a state restore), so the audio thread may wait for one listener call";
constexpr const char* adapterLockReason =
    "JUCE's AudioProcessorValueTreeState adapter calls its own listeners (the editor's controls) under "
    "the lock of their list; that call is also how the value reaches the atomic the processor reads";

inline const std::vector<AllowedLock> vst3AllowedLocks = {
    {"JuceVST3Component::processAudio", "JuceVST3Component::process", 1, 0, callbackLockReason},
    {"AudioProcessorParameter::sendValueChangedMessageToListeners", "JuceVST3Component::process", 0, 1,
     parameterLockReason},
    {"AudioProcessorValueTreeState::ParameterAdapter::parameterValueChanged",
     "AudioProcessorParameter::sendValueChangedMessageToListeners", 0, 1, adapterLockReason},
};
inline const std::vector<AllowedLock> lv2AllowedLocks = {
    {"lv2_client::LV2PluginInstance::run", nullptr, 1, 0, callbackLockReason},
    {"AudioProcessorParameter::sendValueChangedMessageToListeners", "lv2_client::LV2PluginInstance::run", 0, 1,
     parameterLockReason},
    {"AudioProcessorValueTreeState::ParameterAdapter::parameterValueChanged",
     "AudioProcessorParameter::sendValueChangedMessageToListeners", 0, 1, adapterLockReason},
};
// Runs one case on a fresh audio thread (so its first touches of thread-local state fall in the
// warm-up) while this thread keeps restoring saved states, as a host reopening a project or
// recalling a snapshot does. `restore(i)` restores the i-th state in turn.
template <typename Run, typename Restore>
Workload runWhileRestoring(Run&& run, Restore&& restore, unsigned long& restores)
{
    std::atomic<bool> finished{false};
    Workload work;
    std::thread audio([&] {
        work = run();
        finished = true;
    });
    for (int i = 0; !finished; ++i, ++restores)
    {
        restore(i);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    audio.join();
    return work;
}
} // namespace krvrt
