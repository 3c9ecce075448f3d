// The processor shell and its audio callback: identity, programs, layouts, block splitting,
// published meter values and the latency report.
#include "processor/Processor.h"
#include "support/ProcessorDriver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace
{
using Set = juce::AudioChannelSet;

// Uniform noise from a seeded generator, so the same arguments give the same samples within a
// build. The channels are filled in turn from one generator and therefore differ. Standard
// libraries may map the generator's output to floats differently, so the tests compare one run
// with another and not with stored samples.
juce::AudioBuffer<float> noise(int channels, int samples, float amplitude, unsigned seed = 1)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    juce::AudioBuffer<float> buffer(channels, samples);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            buffer.setSample(c, i, dist(rng));
    return buffer;
}

// Runs one callback with no MIDI. The buffer is overwritten with the output, so a caller that
// needs the input later must keep a copy or fill the buffer again.
void process(lm::Processor& p, juce::AudioBuffer<float>& buffer)
{
    juce::MidiBuffer midi;
    p.processBlock(buffer, midi);
}

using krvtest::setParameter;

TEST(Shell, FreshInstanceIdentity)
{
    lm::Processor p;
    EXPECT_EQ(p.getName(), "KRV Limiter");
    EXPECT_EQ(p.getNumPrograms(), 1);
    EXPECT_EQ(p.getCurrentProgram(), 0);
    EXPECT_EQ(p.getProgramName(0), "Default");
    // An index past the single program gives the same name.
    EXPECT_EQ(p.getProgramName(5), "Default");
    EXPECT_EQ(p.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE(p.acceptsMidi());
    EXPECT_FALSE(p.producesMidi());
    EXPECT_TRUE(p.hasEditor());
    EXPECT_EQ(p.getCurrentPresetName(), "Init");
    EXPECT_EQ(p.apvts.state.getProperty("preset").toString(), "Init");
    EXPECT_EQ(p.getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(p.getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(p.getMainBusNumInputChannels(), 2);
    EXPECT_EQ(p.getMainBusNumOutputChannels(), 2);
}

// Presets are separate from host programs. The preset replaces the 7 dB set first with 8 dB, and
// neither that value nor the name may move when the host selects program 3 or renames program 0.
TEST(Shell, ProgramChangesDoNothing)
{
    lm::Processor p;
    setParameter(p, "lm_input", 7.0f);
    p.applyPreset(6);
    p.setCurrentProgram(3);
    p.changeProgramName(0, "Mine");
    EXPECT_EQ(p.getCurrentProgram(), 0);
    EXPECT_EQ(p.getProgramName(0), "Default");
    EXPECT_EQ(p.getCurrentPresetName(), "Loud club");
    EXPECT_FLOAT_EQ(p.apvts.getRawParameterValue("lm_input")->load(), 8.0f);
}

// Of these layouts, just mono to mono and stereo to stereo are accepted; equal input and output
// sets are not enough, as LCR and 5.1 show.
TEST(Shell, BusLayouts)
{
    struct Case
    {
        Set in, out;
        bool accepted;
    };
    const Case cases[] = {
        {Set::mono(), Set::mono(), true},
        {Set::stereo(), Set::stereo(), true},
        {Set::mono(), Set::stereo(), false},
        {Set::stereo(), Set::mono(), false},
        {Set::disabled(), Set::disabled(), false},
        {Set::create5point1(), Set::create5point1(), false},
        {Set::createLCR(), Set::createLCR(), false},
    };
    lm::Processor p;
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(c.in);
        layout.outputBuses.add(c.out);
        EXPECT_EQ(p.checkBusesLayoutSupported(layout), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
    juce::AudioProcessor::BusesLayout noBuses;
    EXPECT_FALSE(p.checkBusesLayoutSupported(noBuses));
}

// There is no prepareToPlay here: the constructor alone must leave the instance ready, with the
// same figures as the 48000 / 512 case in the next test.
TEST(Shell, ReadyToProcessRightAfterConstruction)
{
    lm::Processor p;
    EXPECT_EQ(p.getLatencySamples(), 218);
    EXPECT_EQ(p.maxBlockSize, 512);
    auto buffer = noise(2, 512, 0.5f);
    process(p, buffer);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 512; ++i)
            ASSERT_TRUE(std::isfinite(buffer.getSample(c, i)));
}

TEST(Callback, LatencyAndBlockSizeFloor)
{
    struct Case
    {
        double rate;
        int hostBlock;
        int maxBlock;
        int latency;
    };
    // The latencies equal 2 ms in samples, rounded up, plus 122: 44100 Hz gives 88.2, so 89 + 122
    // = 211, and 48000 Hz gives 96 + 122 = 218. Block sizes below 16, zero and negative ones
    // included, are raised to 16, while 17 stays 17. One instance serves all cases, so each
    // prepareToPlay must replace the earlier values.
    const Case cases[] = {
        {44100.0, 8, 16, 211},   {48000.0, 512, 512, 218}, {96000.0, 1024, 1024, 314},
        {48000.0, 0, 16, 218},   {48000.0, -5, 16, 218},   {48000.0, 16, 16, 218},
        {48000.0, 17, 17, 218},  {22050.0, 64, 64, 45 + 122},
    };
    lm::Processor p;
    for (const auto& c : cases)
    {
        p.prepareToPlay(c.rate, c.hostBlock);
        EXPECT_EQ(p.maxBlockSize, c.maxBlock) << c.rate << " / " << c.hostBlock;
        EXPECT_EQ(p.getLatencySamples(), c.latency) << c.rate << " / " << c.hostBlock;
    }
}

TEST(Callback, EmptyBlockChangesNothing)
{
    lm::Processor p;
    // Publishes recognisable values by hand; a callback that handled the empty block as silence
    // would replace them.
    p.meters().publish(-3.0f, -7.0f);
    juce::AudioBuffer<float> empty(2, 0);
    process(p, empty);
    EXPECT_EQ(p.meters().gainReductionDb(), -3.0f);
    EXPECT_EQ(p.meters().takeOutputPeakDb(), -7.0f);
}

// A host block longer than announced runs as sub-blocks, exactly as if the host had sent them.
TEST(Callback, OversizedBlockEqualsSeparateBlocks)
{
    const int max = 64;
    // Three full sub-blocks and a remainder of 5, 197 samples in all. That is less than the
    // latency of 218, so the 400 samples that follow are needed to bring the noise out and to show
    // that both instances were left in the same state.
    const int total = 3 * max + 5;
    lm::Processor whole, split;
    for (auto* p : {&whole, &split})
    {
        setParameter(*p, "lm_input", 12.0f);
        p->prepareToPlay(48000.0, max);
    }
    auto input = noise(2, total + 400, 0.9f);

    juce::AudioBuffer<float> a(2, total + 400);
    a.makeCopyOf(input);
    // A view into a, not a copy, so the output lands in a at the same position.
    juce::AudioBuffer<float> first(a.getArrayOfWritePointers(), 2, 0, total);
    process(whole, first);
    const float wholeReduction = whole.meters().gainReductionDb();
    juce::AudioBuffer<float> rest(a.getArrayOfWritePointers(), 2, total, 400);
    process(whole, rest);

    juce::AudioBuffer<float> b(2, total + 400);
    b.makeCopyOf(input);
    float highestPeak = -120.0f;
    float lastReduction = 0.0f;
    for (int start = 0; start < total + 400;)
    {
        // Never crosses the end of the oversized block: the lengths are 64, 64, 64, 5, then six
        // times 64 and 16. These are the pieces the other instance has to cut for its two calls.
        const int len = start < total ? std::min(max, total - start) : std::min(max, total + 400 - start);
        juce::AudioBuffer<float> part(b.getArrayOfWritePointers(), 2, start, len);
        process(split, part);
        // Taking the peak resets it, so each part is read on its own and the maximum is kept here.
        // Just the parts of the first 197 samples count, to match the single block measured at the
        // end.
        const float peak = split.meters().takeOutputPeakDb();
        if (start < total)
        {
            highestPeak = std::max(highestPeak, peak);
            lastReduction = split.meters().gainReductionDb();
        }
        start += len;
    }

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < total + 400; ++i)
            ASSERT_EQ(a.getSample(c, i), b.getSample(c, i)) << "channel " << c << " sample " << i;
    EXPECT_EQ(wholeReduction, lastReduction);
    // Without this, two instances that never limited would agree at 0 and prove nothing.
    EXPECT_LT(lastReduction, 0.0f);

    // A third instance measures the peak of the oversized block alone; the first one has already
    // run the following 400 samples into its meter.
    lm::Processor peakProbe;
    peakProbe.prepareToPlay(48000.0, max);
    setParameter(peakProbe, "lm_input", 12.0f);
    juce::AudioBuffer<float> c(2, total);
    c.copyFrom(0, 0, input, 0, 0, total);
    c.copyFrom(1, 0, input, 1, 0, total);
    process(peakProbe, c);
    EXPECT_EQ(peakProbe.meters().takeOutputPeakDb(), highestPeak);
}

TEST(Callback, PeakPublication)
{
    lm::Processor p;
    auto& meters = p.meters();
    juce::AudioBuffer<float> silence(2, 256);
    silence.clear();
    process(p, silence);
    EXPECT_EQ(meters.takeOutputPeakDb(), -120.0f) << "silence publishes -120";

    // The peak of what left a block, in dBFS, as the processor computes it.
    const auto peakDbOf = [](const juce::AudioBuffer<float>& b)
    {
        const float peak =
            std::max(b.getMagnitude(0, 0, b.getNumSamples()), b.getMagnitude(1, 0, b.getNumSamples()));
        return peak > 0.0f ? (float)(20.0 * std::log10((double)peak)) : -120.0f;
    };
    float highest = -120.0f;
    for (unsigned seed = 1; seed <= 5; ++seed)
    {
        // The second block is the loud one and three quieter ones follow without a take between
        // them, so a meter that kept just the latest block would fail.
        auto loud = noise(2, 256, seed == 2 ? 0.9f : 0.25f, seed);
        process(p, loud);
        highest = std::max(highest, peakDbOf(loud));
    }
    // Processing wrote its output into this buffer, so it has to be cleared before it can serve as
    // silence again.
    silence.clear();
    process(p, silence); // still carries the delayed end of the last block
    highest = std::max(highest, peakDbOf(silence));
    const float peak = meters.takeOutputPeakDb();
    EXPECT_EQ(peak, highest) << "the highest block since the last take, never lowered by quieter ones";
    // Shows that the noise reached the output; otherwise both sides could agree at -120.
    EXPECT_GT(peak, -20.0f);
    EXPECT_LE(peak, -1.0f + 1e-4f) << "never above the default ceiling";

    for (int i = 0; i < 3; ++i)
    {
        silence.clear();
        process(p, silence);
    }
    EXPECT_EQ(meters.takeOutputPeakDb(), -120.0f) << "after a take, silence keeps it at -120";
    EXPECT_EQ(meters.takeOutputPeakDb(), -120.0f) << "a take with nothing new gives -120";
}

// A mono instance runs both stages on one channel and feeds the meter without a right channel.
TEST(Callback, MonoMatchesLeftOfStereoWithSilentRight)
{
    lm::Processor mono, stereo;
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(Set::mono());
    layout.outputBuses.add(Set::mono());
    // The layout is set before prepareToPlay so that the instance is prepared with one channel.
    ASSERT_TRUE(mono.setBusesLayout(layout));
    for (auto* p : {&mono, &stereo})
    {
        setParameter(*p, "lm_input", 9.0f);
        setParameter(*p, "lm_color", 1.0f);
        p->prepareToPlay(48000.0, 480);
    }
    const auto left = noise(1, 480, 0.8f, 7);
    // 80 blocks of 10 ms make 0.8 s. Integrated loudness is measured over windows of 400 ms, so a
    // much shorter run would have no finite value to compare.
    for (int block = 0; block < 80; ++block)
    {
        // Both buffers are built anew for each block because the previous output replaced their
        // content. The right channel is cleared explicitly, since a new buffer is not zeroed.
        juce::AudioBuffer<float> m(1, 480), s(2, 480);
        m.copyFrom(0, 0, left, 0, 0, 480);
        s.copyFrom(0, 0, left, 0, 0, 480);
        s.clear(1, 0, 480);
        process(mono, m);
        process(stereo, s);
        for (int i = 0; i < 480; ++i)
            ASSERT_EQ(m.getSample(0, i), s.getSample(0, i)) << "block " << block << " sample " << i;
    }
    EXPECT_EQ(mono.meters().gainReductionDb(), stereo.meters().gainReductionDb());
    // Same left channel, silent right: the mono feed carries the same power as the stereo one.
    EXPECT_TRUE(std::isfinite(mono.meters().integratedLufs()));
    EXPECT_NEAR(mono.meters().integratedLufs(), stereo.meters().integratedLufs(), 1e-4);
}

TEST(Callback, ColourModeFollowsTheChoiceIndex)
{
    // Clean is the input delayed by the chain's latency until the limiter acts; Warm and Tape are not.
    for (float mode : {0.0f, 1.0f, 2.0f})
    {
        lm::Processor p;
        setParameter(p, "lm_color", mode);
        // The stage's delay is the same in all three modes, so changing the colour does not call
        // for a new latency report.
        EXPECT_EQ(p.colourStage.latency(), 61);
        juce::AudioBuffer<float> buffer(2, 512);
        // A sine of peak 0.5, about -6 dBFS, stays under the default ceiling of -1 with no input
        // gain, so the limiter has no reason to act.
        for (int i = 0; i < 512; ++i)
            for (int c = 0; c < 2; ++c)
                buffer.setSample(c, i, 0.5f * (float)std::sin(0.05 * i));
        auto copy = buffer;
        process(p, buffer);
        const float delay = (float)p.getLatencySamples();
        float maxDiff = 0.0f;
        // Skips 100 samples after the delay to leave out the start-up, then compares output sample
        // 318 with input sample 100, and so on.
        for (int i = (int)delay + 100; i < 512; ++i)
            maxDiff = std::max(maxDiff, std::abs(buffer.getSample(0, i) - copy.getSample(0, i - (int)delay)));
        // The two bounds lie a factor of 1000 apart, so rounding in Clean cannot be mistaken for
        // the shaping in Warm or Tape.
        if (mode == 0.0f)
            EXPECT_LT(maxDiff, 1e-6f);
        else
            EXPECT_GT(maxDiff, 1e-3f) << "mode " << mode;
    }
}
} // namespace
