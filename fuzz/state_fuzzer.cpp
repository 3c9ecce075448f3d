// Feeds arbitrary bytes to the saved-state reader the way a host hands over a damaged or foreign
// project, restores what it accepts, then saves and processes a block. Besides the sanitizers,
// every input must leave the instance either exactly as it was or holding a tree the framework's
// own decoder agrees with.
#include "processor/Processor.h"
#include "processor/SavedState.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace
{
struct Snapshot
{
    float values[4];
    juce::String name;
};

Snapshot snapshot(const lm::Processor& p)
{
    Snapshot s{};
    for (size_t i = 0; i < 4; ++i)
        s.values[i] = p.apvts.getRawParameterValue(lm::ids::all[i])->load();
    s.name = p.getCurrentPresetName();
    return s;
}

bool sameValues(const Snapshot& a, const Snapshot& b)
{
    // Bitwise, so that a NaN that slipped in is never "equal".
    return std::memcmp(a.values, b.values, sizeof(a.values)) == 0;
}

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "state_fuzzer: %s\n", what);
    std::abort();
}

void check(bool condition, const char* what)
{
    if (!condition)
        fail(what);
}

// Persistent across inputs so each run costs a parse, not an instance; the checker is the second
// instance a host would restore the saved block into.
struct World
{
    World()
    {
        target.applyPreset(9);
        target.getStateInformation(baseline);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                signal[c][i] = 2.0f * (float)std::sin(0.05 * i + c);
    }

    lm::Processor target;
    lm::Processor checker;
    juce::MemoryBlock baseline;
    float signal[2][512]{};
    // Short, because the oversampling filters dominate an instrumented run; the chain is the same.
    juce::AudioBuffer<float> buffer{2, 64};
    juce::MidiBuffer midi;
};

World& world()
{
    // Deliberately never destroyed: the process ends straight out of the fuzzing loop.
    static World* w = new World();
    return *w;
}

void checkParametersValid(lm::Processor& p)
{
    for (const char* id : lm::ids::all)
    {
        auto* param = p.apvts.getParameter(id);
        const auto& range = param->getNormalisableRange();
        const float v = p.apvts.getRawParameterValue(id)->load();
        check(std::isfinite(v), "parameter is not finite");
        check(v >= range.start && v <= range.end, "parameter outside its range");
        check(std::abs(range.snapToLegalValue(v) - v) <= 1e-4f * std::max(1.0f, std::abs(v)),
              "parameter off its grid");
        const float normalised = param->getValue();
        check(std::isfinite(normalised) && normalised >= 0.0f && normalised <= 1.0f,
              "normalised value broken");
    }
}

// The tree the instance holds now must be the decoded input: same root, same root properties,
// same children in the same order; only the parameters' "value" may have been rewritten by the
// flush, and children for parameters the input lacked may have been appended.
// Compared as written out rather than with var's own equality, which hands memcmp a null pointer
// for two empty binary values.
bool sameTree(const juce::ValueTree& a, const juce::ValueTree& b)
{
    return a.toXmlString() == b.toXmlString();
}

void checkRestoredFrom(const juce::ValueTree& now, const juce::ValueTree& decoded)
{
    auto nowRoot = now.createCopy();
    auto decodedRoot = decoded.createCopy();
    nowRoot.removeAllChildren(nullptr);
    decodedRoot.removeAllChildren(nullptr);
    check(sameTree(nowRoot, decodedRoot), "restored root or its properties differ from the input");

    check(now.getNumChildren() >= decoded.getNumChildren() &&
              now.getNumChildren() <= decoded.getNumChildren() + 4,
          "restored children count wrong");
    const auto& ids = lm::getParameterIds();
    for (int i = 0; i < decoded.getNumChildren(); ++i)
    {
        auto a = now.getChild(i).createCopy();
        auto b = decoded.getChild(i).createCopy();
        if (ids.contains(b.getProperty("id").toString()))
        {
            a.removeProperty("value", nullptr);
            b.removeProperty("value", nullptr);
        }
        check(sameTree(a, b), "restored child differs from the input");
    }
    for (const auto& id : ids)
        check(now.getChildWithProperty("id", id).isValid(), "a parameter lost its child");
}

juce::String xmlText(const juce::MemoryBlock& block)
{
    return block.getSize() > 9
               ? juce::String::fromUTF8((const char*)block.getData() + 8, (int)block.getSize() - 9)
               : juce::String();
}

void checkOutput(World& w)
{
    const float ceiling = std::pow(10.0f, w.target.parameters().read().ceilingDb / 20.0f);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < w.buffer.getNumSamples(); ++i)
        {
            const float x = w.buffer.getSample(c, i);
            check(std::isfinite(x), "non-finite output sample");
            check(std::abs(x) <= ceiling * 1.0001f, "output above the ceiling");
        }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto& w = world();
    if (size > (size_t)std::numeric_limits<int>::max())
        return -1;

    // Every input starts from the same known state, unlike anything a block would restore.
    w.target.setStateInformation(w.baseline.getData(), (int)w.baseline.getSize());
    w.target.apvts.getParameter(lm::ids::release)->setValueNotifyingHost(0.8f);

    juce::MemoryBlock before;
    w.target.getStateInformation(before);
    const auto snapBefore = snapshot(w.target);

    // What the processor's setStateInformation does, with the reader's verdict kept apart.
    const auto tree = lm::readSavedState(data, (int)size, w.target.apvts);
    if (tree.isValid())
        w.target.apvts.replaceState(tree);

    juce::MemoryBlock after;
    w.target.getStateInformation(after);
    const auto snapAfter = snapshot(w.target);
    checkParametersValid(w.target);

    if (!tree.isValid())
    {
        check(after == before && sameValues(snapAfter, snapBefore) && snapAfter.name == snapBefore.name,
              "a refused block changed the instance");
    }
    else
    {
        // Accepted. The framework's decoder has just read this text inside the product without
        // fault, so the oracle can use it too (text it cannot read safely must have been refused).
        const auto decodedXml = juce::AudioProcessor::getXmlFromBinary(data, (int)size);
        check(decodedXml != nullptr, "the instance changed on a block that does not decode");
        check(decodedXml->getTagName().equalsIgnoreCase("KRVLimiter"),
              "the instance changed on a foreign block");
        checkRestoredFrom(w.target.apvts.copyState(), juce::ValueTree::fromXml(*decodedXml));
        const auto presetProperty = w.target.apvts.state.getProperty("preset");
        check(snapAfter.name == (presetProperty.isVoid() ? juce::String("Init") : presetProperty.toString()),
              "preset name does not read the property");

        // A host reopening the project gets the same instance back.
        w.checker.setStateInformation(after.getData(), (int)after.getSize());
        const auto reopened = snapshot(w.checker);
        if (!sameValues(reopened, snapAfter) || reopened.name != snapAfter.name)
        {
            juce::MemoryBlock reopenedBlock;
            w.checker.getStateInformation(reopenedBlock);
            std::fprintf(stderr, "saved:    %s\nreopened: %s\n", xmlText(after).toRawUTF8(),
                         xmlText(reopenedBlock).toRawUTF8());
            fail("saved block does not reopen to the same instance");
        }
    }

    for (int c = 0; c < 2; ++c)
        w.buffer.copyFrom(c, 0, w.signal[c], w.buffer.getNumSamples());
    w.target.processBlock(w.buffer, w.midi);
    checkOutput(w);
    return 0;
}
