/*
 * Turns a job into an output file, a report and an optional picture, and runs many such jobs side
 * by side. renderJob wraps its input, be it a file, a spooled stream or the synthesised demo, in
 * an AudioSource, searches for an input gain when a loudness target is set, then makes the one
 * pass that writes audio. The report and picture are built from that pass once the output is
 * committed. renderInParallel has its threads claim job indices from an atomic counter while the
 * calling thread waits and polls. Jobs share one mutex for processor lifetimes and another for
 * drawing.
 */
#include "Batch.h"

#include "Input.h"
#include "Names.h"
#include "Output.h"
#include "Picture.h"
#include "TargetSearch.h"
#include "TemporaryFiles.h"

#include "Demo.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace krvrender
{
namespace
{
// Lets render() read an opened file through the same interface as the demo. It borrows the
// InputFile, which must stay alive for as long as samples are read.
class FileSource : public AudioSource
{
  public:
    explicit FileSource(InputFile& f) : file(f) {}
    int numChannels() const override { return file.numChannels(); }
    double sampleRate() const override { return file.sampleRate(); }
    juce::int64 length() const override { return file.length(); }
    void read(float* const* channels, juce::int64 start, int n) override { file.read(channels, start, n); }

  private:
    InputFile& file;
};

class BufferSource : public AudioSource
{
  public:
    BufferSource(const juce::AudioBuffer<float>& b, double rate) : buffer(b), rate(rate) {}
    int numChannels() const override { return buffer.getNumChannels(); }
    double sampleRate() const override { return rate; }
    juce::int64 length() const override { return buffer.getNumSamples(); }
    // Writes to the front of each destination channel, whatever `start` is. The cast to int loses
    // nothing for a position inside the buffer, whose length is itself an int.
    void read(float* const* channels, juce::int64 start, int n) override
    {
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            juce::FloatVectorOperations::copy(channels[c], buffer.getReadPointer(c, (int)start), n);
    }

  private:
    const juce::AudioBuffer<float>& buffer;
    double rate;
};

// Fonts and glyph caches are shared by every picture: parallel jobs draw one at a time (a picture
// takes a fraction of a second, far less than its render).
std::mutex pictureDrawing;

// JUCE's processor construction and parameter changes expect one message thread; parallel jobs
// take turns for them. Rendering itself runs freely, each job on its own instance.
std::mutex processorLifetimes;

// Puts destruction under the same mutex as construction, so a ProcessorPtr that merely goes out of
// scope on a worker thread still takes its turn.
struct ProcessorDeleter
{
    void operator()(lm::Processor* p) const
    {
        const std::lock_guard<std::mutex> lock(processorLifetimes);
        delete p;
    }
};
using ProcessorPtr = std::unique_ptr<lm::Processor, ProcessorDeleter>;

// The lock covers applySettings too, since that changes parameters. It is released on return, so
// the render that follows does not hold up other jobs.
ProcessorPtr makeProcessor(const Settings& settings)
{
    const std::lock_guard<std::mutex> lock(processorLifetimes);
    ProcessorPtr p(new lm::Processor);
    applySettings(*p, settings);
    return p;
}
} // namespace

JobResult renderJob(const Job& job, const Options& o, const Settings& settings, JobProgress& progress,
                    const FinalPassWatch* watch)
{
    JobResult result;
    progress.started = true;
    try
    {
        // A problem already recorded in the job is thrown here so that it takes the same path into
        // result.error as a failure during the render.
        if (job.problem)
            throw FileError(*job.problem);
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<InputFile> inputFile;
        std::unique_ptr<AudioSource> source;
        juce::AudioBuffer<float> demo;
        Bits natural = Bits::int24;
        std::optional<SpooledInput> spooled;
        if (job.stream)
        {
            spooled.emplace(*job.stream);
            const auto name = *job.stream == "-" ? std::string("standard input") : quoted(*job.stream);
            inputFile = std::make_unique<InputFile>(name, InputFile::opener(spooled->file()), formats);
            source = std::make_unique<FileSource>(*inputFile);
            natural = inputFile->naturalBits();
        }
        else if (job.input)
        {
            inputFile = std::make_unique<InputFile>(*job.input, formats);
            source = std::make_unique<FileSource>(*inputFile);
            natural = inputFile->naturalBits();
        }
        else
        {
            demo = synthesiseDemo();
            source = std::make_unique<BufferSource>(demo, demoSampleRate);
        }
        // Compares lengths in samples: at 48000 Hz the 5 s threshold is 240000 samples, and a
        // source must exceed it. The length is known only now that the source is open.
        progress.isLong = (double)source->length() > progressThresholdSeconds * source->sampleRate();
        // The clock starts after the input has been opened or spooled and is read before the
        // picture is drawn, so renderSeconds covers the search passes, the final pass and the
        // commit.
        const double started = juce::Time::getMillisecondCounterHiRes();

        Settings final = settings;
        GainSearch search;
        if (o.targetLufs)
        {
            // Analysis passes write nothing and skip the peak and range figures.
            auto loudnessAt = [&](int step)
            {
                // Steps are tenths of a decibel: step 125 tries 12.5 dB, and the limit of 240
                // passed below is 24 dB. Each trial gets a new processor, so no filter or gain
                // state carries over from the previous pass.
                auto trial = settings;
                trial.values[0] = (float)step / 10.0f;
                auto processor = makeProcessor(trial);
                return render(
                           *processor, *source, nullptr,
                           [&](int, double fraction) { progress.fraction = fraction; }, true)
                    .outputIntegratedLufs;
            };
            search = searchInputGain(*o.targetLufs, loudnessAt, 240);
            // The gain found is used even when the search missed the target: the file is still
            // rendered, and a warning is added further down.
            final.values[0] = search.inputDb;
        }

        const auto format = chooseOutputFormat(job.output, o.bits, natural, formats);
        // Lives inside the try block, so an exception before commit() destroys it uncommitted and
        // its temporary file is removed.
        OutputFile output(job.output, format, source->sampleRate(), source->numChannels(), o.dither,
                          job.toStdout);
        auto processor = makeProcessor(final);
        std::function<void(int)> afterBlock = watch != nullptr ? watch->begin(*processor) : nullptr;
        std::optional<TimelineRecorder> timeline;
        if (job.plot)
            timeline.emplace(PictureLayout::columns((float)o.screenshotScale), source->length(),
                             source->sampleRate());
        // The false argument asks for the full measurements that the search passes skip. The
        // timeline pointer is null unless a picture was requested, and afterBlock is empty when
        // there is no watch.
        const auto measurements = render(
            *processor, *source, [&](const float* const* channels, int n) { output.write(channels, n); },
            [&](int n, double fraction)
            {
                progress.fraction = fraction;
                if (afterBlock)
                    afterBlock(n);
            },
            false, timeline ? &*timeline : nullptr);
        output.commit(source->length());
        // Must come while `processor` is still in scope, because begin() was handed a reference to
        // it.
        if (watch != nullptr)
            watch->end();

        FileReport report;
        report.input = job.input    ? job.input->getFullPathName().toStdString()
                       : job.stream ? *job.stream
                                    : std::string();
        report.output = job.toStdout ? std::string("-") : job.output.getFullPathName().toStdString();
        report.sampleRate = source->sampleRate();
        report.numChannels = source->numChannels();
        report.format = format.describe();
        report.bits = formOf(format.bits).label;
        // The mode says what was asked for, ditherApplied whether any sample needed it. Integer
        // output of audio that passed through unchanged can report "tpdf" with no dither applied;
        // float output reports "none".
        report.ditherMode = format.bits != Bits::float32 && o.dither == Dither::tpdf ? "tpdf" : "none";
        report.ditherApplied = output.dithered();
        report.settings = summarise(*processor);
        report.measurements = measurements;
        if (o.targetLufs)
        {
            report.targetLufs = o.targetLufs;
            // Signed, so positive means too loud: -13.95 LUFS against a target of -14 gives +0.05
            // LU.
            report.targetDistanceLu = measurements.outputIntegratedLufs - *o.targetLufs;
            // The search's own verdict is not enough: the final pass must also measure within 0.1
            // LU. A loudness that is not finite fails this comparison, so silence counts as not
            // reached.
            report.targetReached = search.reached && std::abs(report.targetDistanceLu) <= 0.1;
            report.targetPasses = search.passes;
            if (!report.targetReached)
            {
                const auto name =
                    job.input    ? quoted(*job.input)
                    : job.stream ? (*job.stream == "-" ? std::string("standard input") : quoted(*job.stream))
                                 : std::string("the demo programme");
                char figures[160];
                // Without a finite loudness there is no meaningful distance to print, so the
                // second message leaves it out.
                if (std::isfinite(measurements.outputIntegratedLufs))
                    std::snprintf(
                        figures, sizeof(figures),
                        "%.1f LUFS is out of reach with 0 to 24 dB of input gain at these settings; "
                        "rendered at %+.1f dB, %.1f LUFS (%+.2f LU)",
                        *o.targetLufs, (double)search.inputDb, measurements.outputIntegratedLufs,
                        report.targetDistanceLu);
                else
                    std::snprintf(figures, sizeof(figures),
                                  "%.1f LUFS cannot be reached: the audio has no integrated loudness "
                                  "(silent, or shorter than 0.4 s); rendered at %+.1f dB",
                                  *o.targetLufs, (double)search.inputDb);
                result.warnings.push_back("warning: " + name + ": " + figures);
            }
        }
        report.renderSeconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
        if (job.plot)
        {
            // Held to the end of this block, so writing the PNG is serialised along with the
            // drawing.
            const std::lock_guard<std::mutex> lock(pictureDrawing);
            const auto picture = RenderPicture(timeline->timeline(), report).draw((float)o.screenshotScale);
            writeAtomically(*job.plot, [&](const juce::File& file) { return writePng(picture, file); });
        }
        // Stored last, so a FileError from any earlier step, the picture included, leaves the
        // report empty. Warnings already added stay in the result.
        result.report = std::move(report);
    }
    catch (const FileError& e)
    {
        result.error = e.what();
    }
    // Reached after success and after a FileError alike. `finished` is set before the caller has
    // stored the returned result, so it does not show that the result can be read yet.
    progress.fraction = 1.0;
    progress.finished = true;
    return result;
}

// `results` and `progress` need at least `count` entries and must not be resized meanwhile. Each
// worker writes only the entries of the index it claimed, so they need no lock. When there are
// jobs, `workers` must be at least 1, as only workers raise `done`.
void renderInParallel(const std::vector<Job>& jobs, size_t count, size_t workers, const Options& o,
                      const Settings& settings, std::vector<JobResult>& results,
                      std::vector<JobProgress>& progress, const std::function<void()>& poll)
{
    std::atomic<size_t> next{0};
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    size_t done = 0;
    std::vector<std::thread> pool;
    for (size_t w = 0; w < workers; ++w)
        pool.emplace_back(
            [&]
            {
                // The atomic increment gives each index to one worker. With 3 jobs and 2 workers,
                // indices 0 to 2 are rendered and the claims of 3 and 4 end the two loops.
                for (size_t i; (i = next++) < count;)
                {
                    results[i] = renderJob(jobs[i], o, settings, progress[i], nullptr);
                    {
                        // Counting under the mutex after storing the result means that a caller
                        // who sees `done` reach `count` also sees every result.
                        const std::lock_guard<std::mutex> lock(doneMutex);
                        ++done;
                    }
                    doneSignal.notify_all();
                }
            });
    // With no jobs the loop is skipped, and poll with it.
    for (bool all = count == 0; !all;)
    {
        {
            std::unique_lock<std::mutex> lock(doneMutex);
            // Returns the predicate's value: true once all jobs are done, false after a 100 ms
            // timeout. A wake-up for a single finished job just resumes the wait.
            all = doneSignal.wait_for(lock, std::chrono::milliseconds(100), [&] { return done == count; });
        }
        // Runs with the mutex released, so a slow poll does not block workers that are reporting a
        // finished job.
        poll();
    }
    // The workers use this function's locals by reference, and destroying a joinable std::thread
    // ends the program, so all must be joined before returning.
    for (auto& t : pool)
        t.join();
}
} // namespace krvrender
