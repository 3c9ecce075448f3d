// krv_host_test --realtime: the VST3 module's process call under the real-time probe.
//
// The module is loaded and prepared through JUCE's hosting, as the host test does; the audio then
// goes straight to the module's IAudioProcessor::process, bracketed by the probe, so nothing of
// JUCE's host side is measured. Every case runs on a fresh audio thread (per-thread first-use
// costs show up), with the four parameters automated through the parameter changes a VST3 host
// passes (several points per block, at sample offsets), while the message thread restores saved
// states over and over.
#include "RealtimeCases.h"
#include "RealtimeReport.h"

#include <juce_audio_processors/juce_audio_processors.h>

#define JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY 1
#include <juce_audio_processors/format_types/juce_VST3Headers.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace
{
using namespace Steinberg;

// The host's parameter changes for one block, in fixed storage: the plug-in reads them inside
// the measured call, so the host's side must not allocate either.
class ValueQueue : public Vst::IParamValueQueue
{
public:
    Vst::ParamID id = 0;
    int count = 0;
    int32 offsets[krvrt::pointsPerBlock]{};
    Vst::ParamValue values[krvrt::pointsPerBlock]{};
    bool allocateOnRead = false; // the self-check's deliberate fault

    Vst::ParamID PLUGIN_API getParameterId() override { return id; }
    int32 PLUGIN_API getPointCount() override { return count; }
    tresult PLUGIN_API getPoint(int32 index, int32& offset, Vst::ParamValue& value) override
    {
        if (allocateOnRead)
        {
            // Reached from inside the plug-in's process call, as an allocation of its own would be.
            auto* volatile scratch = new std::vector<float>(64);
            delete scratch;
        }
        if (index < 0 || index >= count)
            return kResultFalse;
        offset = offsets[index];
        value = values[index];
        return kResultTrue;
    }
    tresult PLUGIN_API addPoint(int32 offset, Vst::ParamValue value, int32& index) override
    {
        if (count == krvrt::pointsPerBlock)
            return kResultFalse;
        offsets[count] = offset;
        values[count] = value;
        index = count++;
        return kResultTrue;
    }
    tresult PLUGIN_API queryInterface(const TUID, void** obj) override
    {
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

class ParameterChanges : public Vst::IParameterChanges
{
public:
    static constexpr int capacity = 8;
    ValueQueue queues[capacity];
    int count = 0;

    int32 PLUGIN_API getParameterCount() override { return count; }
    Vst::IParamValueQueue* PLUGIN_API getParameterData(int32 index) override
    {
        return index >= 0 && index < count ? &queues[index] : nullptr;
    }
    Vst::IParamValueQueue* PLUGIN_API addParameterData(const Vst::ParamID& id, int32& index) override
    {
        for (int i = 0; i < count; ++i)
            if (queues[i].id == id)
            {
                index = i;
                return &queues[i];
            }
        if (count == capacity)
            return nullptr;
        queues[count].id = id;
        queues[count].count = 0;
        index = count;
        return &queues[count++];
    }
    tresult PLUGIN_API queryInterface(const TUID, void** obj) override
    {
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

struct Vst3Target
{
    Vst::IAudioProcessor* processor = nullptr;
    Vst::ParamID ids[4]{};
};

// One case, on the calling thread (a fresh one for each case): warm-up blocks without
// automation, then measured blocks with it.
krvrt::Workload runCase(Vst3Target& target, const krvrt::Probe& probe, const krvrt::Case& c, bool fault)
{
    krvrt::Workload work;
    std::vector<float> in(2 * (size_t)c.block), out(2 * (size_t)c.block);
    float* inputs[2] = {in.data(), in.data() + c.block};
    float* outputs[2] = {out.data(), out.data() + c.block};
    Vst::AudioBusBuffers inBus, outBus;
    inBus.numChannels = outBus.numChannels = 2;
    inBus.channelBuffers32 = inputs;
    outBus.channelBuffers32 = outputs;
    ParameterChanges changes, outputChanges;
    Vst::ProcessContext context{};
    context.state = Vst::ProcessContext::kPlaying | Vst::ProcessContext::kTempoValid;
    context.sampleRate = c.rate;
    context.tempo = 120.0;

    Vst::ProcessData data;
    data.processMode = Vst::kRealtime;
    data.symbolicSampleSize = Vst::kSample32;
    data.numSamples = c.block;
    data.numInputs = data.numOutputs = 1;
    data.inputs = &inBus;
    data.outputs = &outBus;
    data.inputParameterChanges = &changes;
    data.outputParameterChanges = &outputChanges;
    data.processContext = &context;

    const int total = krvrt::warmUpBlocks + c.measuredBlocks;
    for (int b = 0; b < total; ++b)
    {
        const bool measured = b >= krvrt::warmUpBlocks;
        krvrt::fillInput(inputs, 2, c.block, context.projectTimeSamples, c.rate);
        changes.count = 0;
        outputChanges.count = 0;
        int values = 0;
        if (measured)
        {
            krvrt::Automation automation[4];
            values = krvrt::automate(b, c.block, automation);
            for (int p = 0; p < 4; ++p)
            {
                if (automation[p].count == 0)
                    continue;
                int32 index = 0;
                auto* queue = static_cast<ValueQueue*>(changes.addParameterData(target.ids[p], index));
                queue->allocateOnRead = fault;
                for (int k = 0; k < automation[p].count; ++k)
                    queue->addPoint(automation[p].offsets[k], automation[p].values[k], index);
            }
        }
        if (measured)
            probe.begin();
        target.processor->process(data);
        if (measured)
        {
            probe.end();
            work.add(c.block, krvrt::preparedBlock, values);
        }
        context.projectTimeSamples += c.block;
    }
    return work;
}
} // namespace

int runRealtimeVst3(const juce::String& bundlePath, bool fault)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // what was found so far survives a crash in the module
    const auto probe = krvrt::Probe::find();
    if (!probe.found())
    {
        std::printf("FAIL: the real-time probe is not loaded (LD_PRELOAD=librt_interposer.so)\n");
        return 1;
    }

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, bundlePath);
    if (types.isEmpty())
    {
        std::printf("FAIL: no plug-in in %s\n", bundlePath.toRawUTF8());
        return 1;
    }
    juce::String error;
    auto plugin = format.createInstanceFromDescription(*types[0], 48000.0, krvrt::preparedBlock, error);
    if (plugin == nullptr)
    {
        std::printf("FAIL: no instance: %s\n", error.toRawUTF8());
        return 1;
    }
    juce::AudioProcessor::BusesLayout stereo;
    stereo.inputBuses.add(juce::AudioChannelSet::stereo());
    stereo.outputBuses.add(juce::AudioChannelSet::stereo());
    plugin->setBusesLayout(stereo);

    Vst3Target target;
    struct Visitor : juce::ExtensionsVisitor
    {
        Vst::IComponent* component = nullptr;
        void visitVST3Client(const VST3Client& client) override { component = client.getIComponentPtr(); }
    } visitor;
    plugin->getExtensions(visitor);
    if (visitor.component == nullptr ||
        visitor.component->queryInterface(Vst::IAudioProcessor::iid, (void**)&target.processor) != kResultOk)
    {
        std::printf("FAIL: the module has no IAudioProcessor\n");
        return 1;
    }

    // The VST3 parameter IDs of Input, Ceiling, Release and Colour, as the host sees them.
    const auto& params = plugin->getParameters();
    for (int p = 0; p < 4; ++p)
    {
        auto* hosted = p < params.size() ? dynamic_cast<juce::HostedAudioProcessorParameter*>(params[p]) : nullptr;
        if (hosted == nullptr || hosted->getName(64) != krvrt::parameterNames[p])
        {
            std::printf("FAIL: parameter %d is not %s\n", p, krvrt::parameterNames[p]);
            return 1;
        }
        target.ids[p] = (Vst::ParamID)hosted->getParameterID().getLargeIntValue();
    }

    // Two saved states to alternate between: the defaults and everything moved.
    juce::MemoryBlock states[2];
    plugin->getStateInformation(states[0]);
    for (int p = 0; p < 4; ++p)
        params[p]->setValueNotifyingHost(0.8f);
    plugin->getStateInformation(states[1]);

    krvrt::printAllowList(krvrt::vst3AllowedLocks);
    std::printf("VST3 process calls after %d warm-up blocks each (prepared for %d frames):\n", krvrt::warmUpBlocks,
                krvrt::preparedBlock);
    krvrt::Symbolizer symbolizer;
    int failures = 0;
    unsigned long restores = 0;
    for (const double rate : krvrt::rates)
    {
        plugin->setRateAndBufferSizeDetails(rate, krvrt::preparedBlock);
        plugin->prepareToPlay(rate, krvrt::preparedBlock);
        for (const int block : krvrt::blocks)
        {
            const krvrt::Case c{rate, block, krvrt::measuredBlocksFor(block)};
            probe.reset();
            const auto work = krvrt::runWhileRestoring(
                [&] { return runCase(target, probe, c, fault); },
                [&](int i) {
                    const auto& state = states[i % 2];
                    plugin->setStateInformation(state.getData(), (int)state.getSize());
                },
                restores);
            const auto label = juce::String(rate / 1000.0, 1) + " kHz, " + juce::String(block) + " frames";
            failures += krvrt::judge(*probe.get(), work, krvrt::vst3AllowedLocks, label.toStdString(), symbolizer)
                            .failures;
        }
        plugin->releaseResources();
    }
    target.processor->release();
    std::printf("%lu state restores ran on the message thread during the audio\n", restores);
    if (restores == 0)
    {
        std::printf("FAIL: no state restore overlapped the audio\n");
        ++failures;
    }
    plugin.reset();
    std::printf("%s: %d real-time fault(s)\n", failures == 0 ? "PASS" : "FAIL", failures);
    return failures == 0 ? 0 : 1;
}
