/*
 * Runs an audio source through the processor and measures the loudness and peaks of what went in
 * and what came out. resolveSettings checks the options against a reference processor's presets
 * and parameter ranges, and applySettings sets the preset first so that single values override it.
 * render() drives the processor on the calling thread and passes copies of its input and
 * latency-trimmed output through a bounded ring to one worker thread, which feeds the meters, the
 * timeline and the sink. The totals are read only after that worker has drained the ring and been
 * joined; an exception on it is rethrown on the calling thread.
 */
#include "Render.h"

#include "TruePeakMeter.h"
#include "engine/loudness/LoudnessMeter.h"

#include <ebur128.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace krvrender
{
namespace
{
constexpr double minusInfinity = -std::numeric_limits<double>::infinity();

// Option name for each parameter, in lm::ids::all order.
const char* const optionNames[4] = {"--input", "--ceiling", "--release", "--colour"};

// The index is shared by lm::ids::all, optionNames and the value arrays of the settings, so their
// orders must stay the same. An id the processor lacks is a programming error, hence logic_error
// and not UsageError.
juce::RangedAudioParameter& parameter(lm::Processor& processor, int index)
{
    const char* id = lm::ids::all[(size_t)index];
    auto* p = processor.apvts.getParameter(id);
    if (p == nullptr)
        throw std::logic_error(std::string("the processor has no parameter ") + id);
    return *p;
}

std::string presetList()
{
    std::string names;
    for (const auto& row : lm::getFactoryPresets())
        names += (names.empty() ? "" : ", ") + std::string(row.name);
    return names;
}

// Keeps the maximum of a meter's short-term value. The meter publishes a new value every 100 ms
// of audio and renders never hand it more than one 100 ms block at a time, so none is missed.
struct ShortTermMaximum
{
    // Starts below every finite reading, so the first one replaces it; with no audio metered it
    // stays at minus infinity.
    double value = minusInfinity;
    void poll(const lm::LoudnessMeter& meter) { value = std::max(value, (double)meter.getShortTermLufs()); }
};

double peakDb(double linear)
{
    // Silence has no finite logarithm and reads as -120 dB. A linear peak of 0.5 gives about -6.02
    // dB.
    return linear > 0.0 ? 20.0 * std::log10(linear) : -120.0;
}

struct Ebur128Deleter
{
    // ebur128_destroy takes the address of the pointer and nulls it; here that is only the local
    // copy, which is enough because unique_ptr is dropping its own.
    void operator()(ebur128_state* s) const { ebur128_destroy(&s); }
};

struct ReferenceFigures
{
    double samplePeakDb, truePeakDb, rangeLu;
};

ReferenceFigures referenceFigures(ebur128_state* state, int numChannels, const TruePeakMeter& truePeak)
{
    // The loudest channel decides the sample peak; a channel that cannot be read is passed over.
    double samplePeak = 0.0;
    for (int c = 0; c < numChannels; ++c)
    {
        double v = 0.0;
        if (ebur128_sample_peak(state, (unsigned int)c, &v) == EBUR128_SUCCESS)
            samplePeak = std::max(samplePeak, v);
    }
    double range = 0.0;
    // A failed query counts as a range of 0 LU, so the caller gets a number in either case.
    if (ebur128_loudness_range(state, &range) != EBUR128_SUCCESS)
        range = 0.0;
    return {peakDb(samplePeak), peakDb(truePeak.peak()), range};
}
// The meters and the output file work on a second thread, a few blocks behind the processor:
// they see the same blocks in the same order, while the processor goes on with the next ones.
class BlockPipeline
{
  public:
    struct Block
    {
        juce::AudioBuffer<float> input, output;
        int inputCount = 0, outputCount = 0;
        float gainReductionDb = 0.0f; // what the processor published after this block
    };

    BlockPipeline(int numChannels, std::function<void(const Block&)> workOnBlock)
        : work(std::move(workOnBlock))
    {
        for (auto& b : blocks)
        {
            // Sized once for the largest block, so filling a slot later only copies samples into
            // it.
            b.input.setSize(numChannels, renderBlockSize);
            b.output.setSize(numChannels, renderBlockSize);
        }
        // Started last: run() uses the blocks, the mutex and the work function, which must be
        // ready by then.
        worker = std::thread([this] { run(); });
    }

    // When an exception unwinds the render, this drops the blocks still queued and joins the
    // worker; destroying a joinable std::thread would terminate the program.
    ~BlockPipeline() { stop(); }

    // The next free block, to be filled and handed over with submit(). Rethrows the worker's error.
    Block& next()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits while the ring is full, which bounds how far the worker can lag. A failure must
        // end the wait too, since a dead worker frees no more slots.
        changed.wait(lock, [this] { return queued < capacity || failure != nullptr; });
        rethrow();
        // The slot after the queued ones: with first = 14 and queued = 3 it is 17 % 16 = 1. It may
        // be filled without the lock, because the worker only takes slots that submit() has
        // counted, and its own step (first up, queued down) leaves this sum pointing at the same
        // slot. Calling next() again without submit() gives the same block.
        return blocks[(first + queued) % capacity];
    }

    void submit()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Publishes the filled block: taking the mutex here makes the samples written before
            // it visible to the worker. The block must not be touched afterwards.
            ++queued;
        }
        changed.notify_all();
    }

    // Waits for every submitted block; rethrows the worker's error.
    void finish()
    {
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return queued == 0 || failure != nullptr; });
        }
        // Joins the worker, so the caller may then read what it wrote, and the failure, without
        // the lock.
        stop();
        rethrow();
    }

  private:
    static constexpr int capacity = 16;
    std::array<Block, capacity> blocks;
    std::function<void(const Block&)> work;
    std::mutex mutex;
    std::condition_variable changed;
    int first = 0, queued = 0;
    bool stopping = false;
    std::exception_ptr failure;
    std::thread worker;

    // Call with the mutex held, as next() does, or after the join, as finish() does; otherwise the
    // worker may be writing the failure.
    void rethrow()
    {
        if (failure != nullptr)
            std::rethrow_exception(failure);
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        // Both threads wait on this one condition variable for different things, hence notify_all
        // throughout.
        changed.notify_all();
        // After finish() the destructor comes through here a second time, when there is nothing
        // left to join.
        if (worker.joinable())
            worker.join();
    }

    void run()
    {
        for (;;)
        {
            Block* block = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex);
                // finish() waits for the queue to drain before it stops; an error stops it at once.
                changed.wait(lock, [this] { return queued > 0 || stopping; });
                // Tested before the queue, so stopping abandons blocks that are still waiting.
                if (stopping)
                    return;
                block = &blocks[first];
            }
            try
            {
                // Runs without the lock so the processor's thread can go on filling slots. The
                // block still counts as queued meanwhile, which keeps next() from handing it out
                // again.
                work(*block);
            }
            catch (...)
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Keeps the exception for the calling thread; one that escaped a thread's function
                // would terminate the program. The worker ends here, with the failed block still
                // counted.
                failure = std::current_exception();
                changed.notify_all();
                return;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                first = (first + 1) % capacity;
                --queued;
            }
            changed.notify_all();
        }
    }
};
} // namespace

// Only reads the reference processor, for its ranges, choices and texts; bad user input is
// reported as UsageError before any setting is applied.
Settings resolveSettings(const Options& options, lm::Processor& reference)
{
    Settings settings;
    if (options.preset)
    {
        const auto row = lm::lookUpTypedPreset(juce::String::fromUTF8(options.preset->c_str()));
        if (!row)
            throw UsageError("unknown preset '" + *options.preset + "'; the presets are: " + presetList());
        settings.presetIndex = *row;
    }

    std::optional<double> colour;
    if (options.colour)
    {
        // The names are the parameter's own choices, taken in any case.
        const auto* choice = dynamic_cast<juce::AudioParameterChoice*>(&parameter(reference, 3));
        // A parameter that is not a choice gives an empty list, so any name is then rejected.
        const auto& choices = choice != nullptr ? choice->choices : juce::StringArray();
        const int index = choices.indexOf(juce::String(*options.colour), true);
        if (index < 0)
            throw UsageError("--colour: '" + *options.colour + "' is not one of " +
                             choices.joinIntoString(", ").toLowerCase().toStdString());
        // From here on the colour is its index among the choices, and passes through the same
        // range check as the numeric options.
        colour = index;
    }
    const std::optional<double> requested[4] = {options.inputDb, options.ceilingDb, options.releaseMs, colour};
    for (int i = 0; i < 4; ++i)
    {
        if (!requested[i])
            continue;
        auto& p = parameter(reference, i);
        const auto& range = p.getNormalisableRange();
        // Compared as the float the parameter stores, so "-0.1" is the end of the ceiling's range.
        const float value = (float)*requested[i];
        // Written as a negated "inside the range" so that NaN, which fails both comparisons, is
        // refused as well.
        if (!(value >= range.start && value <= range.end))
            throw UsageError(std::string(optionNames[i]) + " " + juce::String(*requested[i]).toStdString() +
                             " is out of range: " + p.getText(0.0f, 0).toStdString() + " to " +
                             p.getText(1.0f, 0).toStdString());
        settings.values[(size_t)i] = value;
    }
    return settings;
}

void applySettings(lm::Processor& processor, const Settings& settings)
{
    // A negative index means no preset. The preset has to come first, or it would overwrite the
    // values given one by one.
    if (settings.presetIndex >= 0)
        processor.applyPreset(settings.presetIndex);
    for (int i = 0; i < 4; ++i)
    {
        if (!settings.values[(size_t)i])
            continue;
        auto& p = parameter(processor, i);
        p.beginChangeGesture();
        // The host interface takes values normalised to 0..1, so the plain value is converted
        // through the parameter's own range. The gesture around it marks the start and end of one
        // change.
        p.setValueNotifyingHost(p.convertTo0to1(*settings.values[(size_t)i]));
        p.endChangeGesture();
    }
}

SettingsSummary summarise(lm::Processor& processor)
{
    SettingsSummary s;
    s.preset = processor.getCurrentPresetName().toStdString();
    const auto values = processor.parameters().read();
    // In the same index order as parameter(), so values and texts at one index belong together;
    // the colour is stored as its index.
    s.values = {values.inputDb, values.ceilingDb, values.releaseMs, (float)values.colour};
    for (int i = 0; i < 4; ++i)
        s.texts[(size_t)i] = parameter(processor, i).getCurrentValueAsText().toStdString();
    return s;
}

Measurements render(lm::Processor& processor, AudioSource& source, const AudioSink& sink,
                    const BlockCallback& afterBlock, bool loudnessOnly, TimelineRecorder* timeline)
{
    const int numChannels = source.numChannels();
    const double rate = source.sampleRate();
    const juce::int64 length = source.length();

    const auto channelSet =
        numChannels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(channelSet);
    layout.outputBuses.add(channelSet);
    if (!processor.setBusesLayout(layout))
        throw std::logic_error("the processor refused a " + std::to_string(numChannels) + "-channel layout");
    // The layout, rate and block size are set before prepareToPlay, which may rely on them.
    processor.setRateAndBufferSizeDetails(rate, renderBlockSize);
    processor.prepareToPlay(rate, renderBlockSize);

    Measurements m;
    // Read after prepareToPlay, since a processor may only report its latency once it knows the
    // rate.
    m.latencySamples = processor.getLatencySamples();
    m.samples = length;

    lm::LoudnessMeter inputMeter, outputMeter;
    inputMeter.prepare(rate);
    outputMeter.prepare(rate);
    ShortTermMaximum inputShortTerm, outputShortTerm;
    // Scratch space for one block of frames, shared by input and output; only the worker uses it
    // once the pipeline runs.
    std::vector<float> interleaved((size_t)(numChannels * renderBlockSize));

    using Reference = std::unique_ptr<ebur128_state, Ebur128Deleter>;
    auto makeReference = [&]
    {
        // True peak comes from TruePeakMeter: the same reading at a fraction of libebur128's cost.
        Reference r(ebur128_init((unsigned int)numChannels, (unsigned long)std::lround(rate),
                                 EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK));
        if (r == nullptr)
            throw std::runtime_error("libebur128 could not be set up");
        return r;
    };
    Reference inputReference, reference;
    TruePeakMeter inputTruePeak, truePeak;
    if (!loudnessOnly)
    {
        inputReference = makeReference();
        reference = makeReference();
        inputTruePeak.prepare(rate, numChannels);
        truePeak.prepare(rate, numChannels);
    }
    // A null timeline is what the metering lambdas below test, so a loudness-only run records no
    // spans.
    if (loudnessOnly)
        timeline = nullptr;
    // A null state, as in a loudness-only run, makes this do nothing. libebur128 wants frames
    // interleaved: two stereo frames go in as L0 R0 L1 R1.
    auto addFrames = [&](ebur128_state* state, const float* const* channels, int n)
    {
        if (state == nullptr)
            return;
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < numChannels; ++c)
                interleaved[(size_t)(i * numChannels + c)] = channels[c][i];
        ebur128_add_frames_float(state, interleaved.data(), (size_t)n);
    };

    juce::AudioBuffer<float> block(numChannels, renderBlockSize);
    juce::MidiBuffer noMidi;
    double deepestReduction = 0.0;

    // Fed up to each of its 100 ms steps at a time, so every step's figures can be read as it ends.
    auto meterLoudness = [&](lm::LoudnessMeter& meter, ShortTermMaximum& maximum, const float* const* channels,
                             int n, juce::int64& position, std::vector<Span> Timeline::*momentary,
                             std::vector<Span> Timeline::*shortTerm)
    {
        for (int done = 0; done < n;)
        {
            // Stops at the end of the meter's current step: with steps of 4800 samples, 4700
            // already held and n = 512, the pieces are 100 and 412.
            const int piece = std::min(n - done, meter.blockLength - meter.blockSampleCount);
            meter.process(channels[0] + done, numChannels == 2 ? channels[1] + done : nullptr, piece);
            maximum.poll(meter);
            done += piece;
            position += piece;
            if (timeline == nullptr || meter.blockSampleCount != 0)
                continue;
            double power = 0.0;
            // Sums the last four steps, reading backwards from the slot before ringIndex. Adding
            // ringSize keeps the index from going negative: at ringIndex 2 the slots are 1, 0,
            // ringSize - 1 and ringSize - 2.
            for (int k = 1; k <= 4; ++k)
                power += meter.blockPowers[(size_t)((meter.ringIndex - k + lm::LoudnessMeter::ringSize) %
                                                    lm::LoudnessMeter::ringSize)];
            // Each figure is entered for the step that has just ended, although it covers a longer
            // stretch of audio before it. Momentary loudness is the mean power of four 100 ms
            // steps, so it starts only once four exist.
            const juce::int64 start = position - meter.blockLength;
            if (meter.blocksFilled >= 4)
                timeline->add(momentary, start, position, lm::loudnessOfPower(0.25 * power));
            timeline->add(shortTerm, start, position, meter.getShortTermLufs());
        }
    };
    // The output's true peak in windows that start every 100 ms from the first sample.
    const juce::int64 window = std::max<juce::int64>(1, std::llround(TimelineRecorder::windowSeconds * rate));
    auto meterTruePeak = [&](TruePeakMeter& meter, const float* const* channels, int n, juce::int64& position)
    {
        if (timeline == nullptr)
            return meter.process(channels, n);
        for (int done = 0; done < n;)
        {
            // Never crosses a window's end, so the peak taken there belongs to that window alone.
            const int piece = (int)std::min<juce::int64>(n - done, window - position % window);
            const float* parts[2] = {channels[0] + done, numChannels == 2 ? channels[1] + done : nullptr};
            meter.process(parts, piece);
            done += piece;
            position += piece;
            // The last window may be short, so the end of the audio closes it too. With windows of
            // 4410 and a length of 5000, the spans are 0 to 4410 and, as 4999 / 4410 * 4410 =
            // 4410, 4410 to 5000.
            if (position % window == 0 || position == length)
            {
                const double peak = meter.takeWindowPeak();
                timeline->add(&Timeline::outputTruePeak, (position - 1) / window * window, position,
                              peak > 0.0 ? 20.0 * std::log10(peak) : minusInfinity);
            }
        }
    };
    juce::int64 inputPosition = 0, outputPosition = 0, outputPeakPosition = 0;

    // Declared after everything its lambda captures by reference: it is destroyed first, which
    // joins the worker before those locals go, also when an exception leaves render().
    BlockPipeline pipeline(
        numChannels,
        [&](const BlockPipeline::Block& b)
        {
            // Zero while the processor is fed only the closing silence, which must not count as
            // input.
            if (b.inputCount > 0)
            {
                const auto in = b.input.getArrayOfReadPointers();
                meterLoudness(inputMeter, inputShortTerm, in, b.inputCount, inputPosition,
                              &Timeline::inputMomentary, &Timeline::inputShortTerm);
                if (!loudnessOnly)
                    inputTruePeak.process(in, b.inputCount);
                addFrames(inputReference.get(), in, b.inputCount);
            }
            if (b.outputCount > 0)
            {
                const float* out[2] = {b.output.getReadPointer(0),
                                       numChannels == 2 ? b.output.getReadPointer(1) : nullptr};
                // Must come before meterLoudness, which advances outputPosition past this block.
                if (timeline != nullptr)
                    timeline->add(&Timeline::gainReduction, outputPosition, outputPosition + b.outputCount,
                                  b.gainReductionDb);
                meterLoudness(outputMeter, outputShortTerm, out, b.outputCount, outputPosition,
                              &Timeline::outputMomentary, &Timeline::outputShortTerm);
                if (!loudnessOnly)
                    meterTruePeak(truePeak, out, b.outputCount, outputPeakPosition);
                addFrames(reference.get(), out, b.outputCount);
                if (sink)
                    sink(out, b.outputCount);
            }
        });

    // The processor's output runs `latency` samples behind its input: feed silence for that long
    // after the last input sample and skip that many output samples at the start.
    const juce::int64 total = length + m.latencySamples;
    // For example, length 1000, latency 100 and blocks of 512 make three rounds over 1100 samples.
    // They take 512, 488 and 0 samples from the source, skip 100, 0 and 0 of the output and keep
    // 412, 512 and 76, which is 1000 again.
    juce::int64 fed = 0, produced = 0;
    while (produced < total)
    {
        const int n = (int)std::min<juce::int64>(renderBlockSize, total - produced);
        const int fromSource = (int)std::clamp<juce::int64>(length - fed, 0, n);
        auto& analysed = pipeline.next();

        // Refers to the memory of `block` without copying, with the length cut to n, so the
        // processor sees a shorter last block.
        juce::AudioBuffer<float> view(block.getArrayOfWritePointers(), numChannels, n);
        // Written in place by the processor, so the buffer's "is clear" flag cannot be trusted here.
        if (fromSource < n)
            for (int c = 0; c < numChannels; ++c)
                juce::FloatVectorOperations::clear(view.getWritePointer(c, fromSource), n - fromSource);
        if (fromSource > 0)
        {
            source.read(view.getArrayOfWritePointers(), fed, fromSource);
            // Copied now because processBlock overwrites the view with its output.
            for (int c = 0; c < numChannels; ++c)
                analysed.input.copyFrom(c, 0, view, c, 0, fromSource);
            fed += fromSource;
        }
        analysed.inputCount = fromSource;

        processor.processBlock(view, noMidi);
        // Read on this thread straight after the block and carried along with it; the worker,
        // running behind, would find a later block's value.
        analysed.gainReductionDb = processor.meters().gainReductionDb();
        // Reduction is a negative number of decibels, so the deepest is the minimum; with none it
        // stays 0.
        deepestReduction = std::min(deepestReduction, (double)analysed.gainReductionDb);

        const int skip = (int)std::clamp<juce::int64>(m.latencySamples - produced, 0, n);
        const int keep = n - skip;
        for (int c = 0; c < numChannels && keep > 0; ++c)
            analysed.output.copyFrom(c, 0, view, c, skip, keep);
        analysed.outputCount = std::max(keep, 0);
        pipeline.submit();
        produced += n;
        // Runs on the calling thread, when the worker may not have metered this block yet. The
        // fraction includes the latency's silence and reaches exactly 1 on the last round.
        if (afterBlock)
            afterBlock(n, (double)produced / (double)total);
    }
    // Needed before the meters are read: it waits for the last block and passes on an error from
    // the sink or the meters.
    pipeline.finish();

    m.inputIntegratedLufs = inputMeter.getIntegratedLufs();
    m.inputMaxShortTermLufs = inputShortTerm.value;
    m.outputIntegratedLufs = outputMeter.getIntegratedLufs();
    m.outputMaxShortTermLufs = outputShortTerm.value;

    // In a loudness-only run the reference states are null, so the peaks and loudness ranges keep
    // the values Measurements starts with.
    if (!loudnessOnly)
    {
        const auto outputFigures = referenceFigures(reference.get(), numChannels, truePeak);
        m.outputSamplePeakDb = outputFigures.samplePeakDb;
        m.outputTruePeakDb = outputFigures.truePeakDb;
        m.outputLoudnessRangeLu = outputFigures.rangeLu;
        const auto inputFigures = referenceFigures(inputReference.get(), numChannels, inputTruePeak);
        m.inputSamplePeakDb = inputFigures.samplePeakDb;
        m.inputTruePeakDb = inputFigures.truePeakDb;
        m.inputLoudnessRangeLu = inputFigures.rangeLu;
    }
    m.maxGainReductionDb = deepestReduction;
    return m;
}
} // namespace krvrender
