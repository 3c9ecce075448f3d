// krv-render: the limiter on the command line, through the plug-in's own lm::Processor.
#include "AudioFiles.h"
#include "Demo.h"
#include "Options.h"
#include "Picture.h"
#include "Platform.h"
#include "Render.h"
#include "Report.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#if __has_include("editor/Snapshot.h") && __has_include("editor/Editor.h")
#include "editor/Editor.h"
#include "editor/Snapshot.h"
#define KRV_RENDER_HAS_SNAPSHOT 1
#else
#define KRV_RENDER_HAS_SNAPSHOT 0
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#ifndef KRV_VERSION
#define KRV_VERSION "unknown"
#endif

namespace krvrender
{
namespace
{
// A file longer than this gets a progress bar (on a terminal).
constexpr double progressThresholdSeconds = 5.0;

struct Job
{
    std::optional<juce::File> input; // none: the demo programme (or a name that cannot be used)
    juce::File output;
    std::optional<std::string> problem; // why it fails before it starts
    std::string displayName;            // for messages: the full input path, or "demo programme"
    std::optional<juce::File> plot;     // --plot: where its picture goes
    std::optional<std::string> stream;  // read once from its start: "-" (standard input) or a pipe's name
    bool toStdout = false;              // -o -: `output` only names the temporary file and the format
};

// Standard input, a named pipe or /dev/stdin: bytes that can be read only once, in order.
bool isStream(const std::string& name)
{
    if (name == "-")
        return true;
    std::error_code ec;
    const auto status = std::filesystem::status(std::filesystem::u8path(name), ec);
    return !ec && (std::filesystem::is_fifo(status) || std::filesystem::is_character_file(status) ||
                   std::filesystem::is_socket(status));
}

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
    void read(float* const* channels, juce::int64 start, int n) override
    {
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            juce::FloatVectorOperations::copy(channels[c], buffer.getReadPointer(c, (int)start), n);
    }

private:
    const juce::AudioBuffer<float>& buffer;
    double rate;
};

#if KRV_RENDER_HAS_SNAPSHOT
// An editor that watches a render the way a plug-in window watches playback: its meter timer runs
// once per 1/30 s of audio, so the picture shows the gain-reduction history of the last 8 s.
class EditorWatch
{
public:
    // The picture is taken `atSeconds` into the audio, or at its end.
    EditorWatch(lm::Processor& p, std::optional<double> atSeconds, float scale)
        : processor(p), editor(p), moment(atSeconds), pictureScale(scale)
    {
        editor.stopTimer();
    }

    void advance(int numSamples)
    {
        pending += numSamples;
        elapsed += numSamples;
        const double tick = processor.getSampleRate() / timerHz;
        for (; pending >= tick; pending -= tick)
            editor.timerCallback();
        if (!taken && moment && elapsed >= *moment * processor.getSampleRate())
            taken = snapshot();
    }

    juce::Image picture() { return taken ? *taken : snapshot(); }

    static constexpr double timerHz = 30.0;

private:
    juce::Image snapshot() { return editor.createComponentSnapshot(editor.getLocalBounds(), true, pictureScale); }

    lm::Processor& processor;
    lm::Editor editor;
    std::optional<double> moment;
    std::optional<juce::Image> taken;
    float pictureScale;
    double pending = 0.0, elapsed = 0.0;
};
#endif

std::string bitsLabel(Bits b)
{
    return b == Bits::int8 ? "8" : b == Bits::int16 ? "16" : b == Bits::int24 ? "24" : "32f";
}

void printError(const std::string& message) { std::fprintf(stderr, "krv-render: %s\n", message.c_str()); }

void refuseBadName(const std::string& raw)
{
    if (const auto problem = nameProblem(raw))
        throw UsageError(*problem);
}

// Every output name and folder is settled before the first sample is read, so a mistake on the
// command line costs nothing and writes nothing.
std::vector<Job> planJobs(const Options& o, juce::AudioFormatManager& formats)
{
    std::vector<Job> jobs;
    if (o.demoOutput)
    {
        refuseBadName(*o.demoOutput);
        const auto out = resolvePath(*o.demoOutput);
        if (out.isDirectory())
            throw UsageError("--demo " + quoted(out) + " is a folder; give a file name such as krv-demo.wav");
        jobs.push_back({std::nullopt, out, std::nullopt, "demo programme", std::nullopt, std::nullopt, false});
    }
    else if (!o.inputs.empty())
    {
        const bool toStdout = *o.output == "-";
        if (toStdout && o.inputs.size() > 1)
            throw UsageError("-o - writes one file to standard output; give one input");
        if (std::count(o.inputs.begin(), o.inputs.end(), "-") > 1)
            throw UsageError("standard input ('-') can be read only once");
        refuseBadName(*o.output);
        // Written beside the other temporary files, then copied out whole: a WAV with its sizes.
        const auto out = toStdout
                             ? juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("krv-render-output.wav")
                             : resolvePath(*o.output);
        const bool many = o.inputs.size() > 1;
        if (many && !out.exists())
            throw FileError("output folder " + quoted(out) + " does not exist");
        if (many && !out.isDirectory())
            throw UsageError("with several inputs, -o must name a folder; " + quoted(out) + " is a file");
        for (const auto& name : o.inputs)
        {
            // A name that cannot be opened fails on its own turn; the rest of a batch goes on.
            if (auto problem = nameProblem(name))
            {
                const auto printable = quoted(name);
                jobs.push_back({std::nullopt, out, problem, printable.substr(1, printable.size() - 2), std::nullopt,
                                std::nullopt, toStdout});
                continue;
            }
            if (isStream(name))
            {
                Job job{std::nullopt, out, std::nullopt, name == "-" ? "standard input" : name, std::nullopt, name,
                        toStdout};
                if (out.isDirectory())
                    job.problem = (name == "-" ? std::string("standard input") : quoted(name)) +
                                  " has no file name to give its output; name the output with -o FILE";
                jobs.push_back(job);
                continue;
            }
            const auto in = resolvePath(name);
            // AIFF-C is read but not written: its audio goes to plain AIFF.
            const auto inFolder = out.getChildFile(in.hasFileExtension("aifc") ? in.withFileExtension("aiff").getFileName()
                                                                               : in.getFileName());
            jobs.push_back({in, out.isDirectory() ? inFolder : out, std::nullopt, in.getFullPathName().toStdString(),
                            std::nullopt, std::nullopt, toStdout});
        }
    }

    for (size_t i = 0; i < jobs.size(); ++i)
    {
        if (jobs[i].problem)
            continue;
        const auto& out = jobs[i].output;
        try
        {
            chooseOutputFormat(out, o.bits, Bits::int24, formats);
        }
        catch (const UsageError& e)
        {
            // One input of a batch whose name gives no output format fails on its own turn.
            if (jobs.size() < 2)
                throw;
            jobs[i].problem = e.what();
            continue;
        }
        for (const auto& other : jobs)
            if (other.input && isSameFile(*other.input, out))
                throw UsageError("the output " + quoted(out) + " is an input file; choose another name or folder");
        for (size_t k = 0; k < i; ++k)
            if (!jobs[k].problem && isSameFile(jobs[k].output, out))
                throw UsageError(quoted(*jobs[k].input) + " and " + quoted(*jobs[i].input) +
                                 " would both be written to " + quoted(out));
    }
    for (const auto& job : jobs)
        if (!job.problem)
            checkOutputFolder(job.output);
    return jobs;
}

juce::File planScreenshot(const std::string& name, const std::vector<Job>& jobs)
{
    refuseBadName(name);
    const auto target = resolvePath(name);
    if (!target.hasFileExtension("png"))
        throw UsageError("--screenshot " + quoted(target) + ": the picture is written as PNG; name it .png");
    for (const auto& job : jobs)
        if ((job.input && isSameFile(*job.input, target)) || (!job.problem && isSameFile(job.output, target)))
            throw UsageError("--screenshot " + quoted(target) + " is also an audio file of this command");
    checkOutputFolder(target);
    return target;
}

// --plot: a .png for a single render, or a folder with one picture per file, named after its output.
void planPlots(const std::string& name, std::vector<Job>& jobs, const std::optional<juce::File>& screenshot)
{
    refuseBadName(name);
    const auto target = resolvePath(name);
    const bool folder = name.back() == '/' || target.isDirectory();
    if (folder && !target.isDirectory())
        throw FileError("--plot folder " + quoted(target) + " does not exist");
    if (!folder && !target.hasFileExtension("png"))
        throw UsageError("--plot " + quoted(target) + ": the picture is written as PNG; name it .png, or "
                         "give a folder ending in '/'");
    if (!folder && jobs.size() > 1)
        throw UsageError("with several inputs, --plot must name a folder (end it with '/')");
    for (auto& job : jobs)
    {
        if (job.problem)
            continue;
        const auto picture =
            folder ? target.getChildFile(job.output.getFileNameWithoutExtension() + ".png") : target;
        for (const auto& other : jobs)
            if ((other.input && isSameFile(*other.input, picture)) || (!other.problem && isSameFile(other.output, picture)))
                throw UsageError("--plot " + quoted(picture) + " is also an audio file of this command");
        if (screenshot && isSameFile(*screenshot, picture))
            throw UsageError("--plot " + quoted(picture) + " is also the --screenshot picture");
        for (const auto& other : jobs)
            if (&other != &job && other.plot && isSameFile(*other.plot, picture))
                throw UsageError("the pictures of " + quoted(other.output) + " and " + quoted(job.output) +
                                 " would both be " + quoted(picture) + "; give the outputs different names");
        checkOutputFolder(picture);
        job.plot = picture;
    }
}

// Fonts and glyph caches are shared by every picture: parallel jobs draw one at a time (a picture
// takes a fraction of a second, far less than its render).
std::mutex pictureDrawing;

// JUCE's processor construction and parameter changes expect one message thread; parallel jobs
// take turns for them. Rendering itself runs freely, each job on its own instance.
std::mutex processorLifetimes;

struct ProcessorDeleter
{
    void operator()(lm::Processor* p) const
    {
        const std::lock_guard<std::mutex> lock(processorLifetimes);
        delete p;
    }
};
using ProcessorPtr = std::unique_ptr<lm::Processor, ProcessorDeleter>;

ProcessorPtr makeProcessor(const Settings& settings)
{
    const std::lock_guard<std::mutex> lock(processorLifetimes);
    ProcessorPtr p(new lm::Processor);
    applySettings(*p, settings);
    return p;
}

// What the main thread sees of a job while it runs elsewhere.
struct JobProgress
{
    std::atomic<double> fraction{0.0};
    std::atomic<bool> started{false}, isLong{false}, finished{false};
};

// The editor that pictures the last render: set up on the final pass's processor, fed after every
// block, pictured before the processor goes.
struct FinalPassWatch
{
    std::function<std::function<void(int)>(lm::Processor&)> begin;
    std::function<void()> end;
};

struct GainSearch
{
    float inputDb = 0.0f;
    bool reached = false;
    int passes = 0;
};

// The input gain, in the parameter's 0.1 dB steps, whose output comes nearest `target`. The output's
// loudness rises with the gain (ever more slowly as the limiter works harder), so a bracket closes
// on it: interpolation inside the bracket, halving when one side stops moving.
GainSearch searchInputGain(double target, const std::function<double(int)>& loudnessAtStep, int lastStep)
{
    constexpr double aim = 0.02; // well inside the promised 0.1 LU, so another meter agrees too
    std::map<int, double> seen;
    auto at = [&](int step) {
        if (const auto it = seen.find(step); it != seen.end())
            return it->second;
        return seen[step] = loudnessAtStep(step);
    };

    int lo = 0, hi = -1;
    double atLo = at(0), atHi = 0.0;
    if (std::isfinite(atLo) && atLo < target - aim)
    {
        int step = std::clamp((int)std::lround((target - atLo) * 10.0), 1, lastStep);
        int previousLo = -1, sameSide = 0;
        double atPreviousLo = 0.0;
        bool lastWasLo = true;
        for (int pass = 0; pass < 20; ++pass)
        {
            const double v = at(step);
            if (!std::isfinite(v))
                break;
            const bool below = v < target;
            sameSide = below == lastWasLo ? sameSide + 1 : 0;
            lastWasLo = below;
            if (below)
            {
                previousLo = lo;
                atPreviousLo = atLo;
                lo = step;
                atLo = v;
            }
            else
            {
                hi = step;
                atHi = v;
            }
            if (std::abs(v - target) <= aim || (hi >= 0 && hi - lo <= 1) || (hi < 0 && lo == lastStep))
                break;

            int next;
            if (hi >= 0 && sameSide < 2)
                next = lo + (int)std::lround((target - atLo) / (atHi - atLo) * (hi - lo));
            else if (hi >= 0)
                next = (lo + hi) / 2;
            else
            {
                // Above the bracket's top: extrapolate from the last two points; limiting only ever
                // flattens the curve, so the slope never steepens further up.
                const double slope = previousLo >= 0 && lo > previousLo
                                         ? std::max((atLo - atPreviousLo) / (lo - previousLo), 0.002)
                                         : 0.1;
                next = lo + (int)std::lround((target - atLo) / slope);
            }
            step = std::clamp(next, lo + 1, hi >= 0 ? hi - 1 : lastStep);
        }
    }

    GainSearch result;
    int best = 0;
    for (const auto& [step, loudness] : seen)
        if (std::isfinite(loudness) &&
            (!std::isfinite(seen[best]) || std::abs(loudness - target) < std::abs(seen[best] - target)))
            best = step;
    result.inputDb = (float)best / 10.0f;
    result.reached = std::isfinite(seen[best]) && std::abs(seen[best] - target) <= 0.1;
    result.passes = (int)seen.size();
    return result;
}

struct JobResult
{
    std::optional<FileReport> report;
    std::optional<std::string> error;
    std::vector<std::string> warnings;
};

JobResult renderJob(const Job& job, const Options& o, const Settings& settings, JobProgress& progress,
                    const FinalPassWatch* watch)
{
    JobResult result;
    progress.started = true;
    try
    {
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
        progress.isLong = (double)source->length() > progressThresholdSeconds * source->sampleRate();
        const double started = juce::Time::getMillisecondCounterHiRes();

        Settings final = settings;
        GainSearch search;
        if (o.targetLufs)
        {
            // Analysis passes write nothing and skip the peak and range figures.
            auto loudnessAt = [&](int step) {
                auto trial = settings;
                trial.values[0] = (float)step / 10.0f;
                auto processor = makeProcessor(trial);
                return render(*processor, *source, nullptr,
                              [&](int, double fraction) { progress.fraction = fraction; }, true)
                    .outputIntegratedLufs;
            };
            search = searchInputGain(*o.targetLufs, loudnessAt, 240);
            final.values[0] = search.inputDb;
        }

        const auto format = chooseOutputFormat(job.output, o.bits, natural, formats);
        OutputFile output(job.output, format, source->sampleRate(), source->numChannels(), o.dither, job.toStdout);
        auto processor = makeProcessor(final);
        std::function<void(int)> afterBlock = watch != nullptr ? watch->begin(*processor) : nullptr;
        std::optional<TimelineRecorder> timeline;
        if (job.plot)
            timeline.emplace(PictureLayout::columns((float)o.screenshotScale), source->length(),
                             source->sampleRate());
        const auto measurements = render(
            *processor, *source, [&](const float* const* channels, int n) { output.write(channels, n); },
            [&](int n, double fraction) {
                progress.fraction = fraction;
                if (afterBlock)
                    afterBlock(n);
            },
            false, timeline ? &*timeline : nullptr);
        output.commit(source->length());
        if (watch != nullptr)
            watch->end();

        FileReport report;
        report.input = job.input ? job.input->getFullPathName().toStdString() : job.stream ? *job.stream : std::string();
        report.output = job.toStdout ? std::string("-") : job.output.getFullPathName().toStdString();
        report.sampleRate = source->sampleRate();
        report.numChannels = source->numChannels();
        report.format = format.describe();
        report.bits = bitsLabel(format.bits);
        report.ditherMode = format.bits != Bits::float32 && o.dither == Dither::tpdf ? "tpdf" : "none";
        report.ditherApplied = output.dithered();
        report.settings = summarise(*processor);
        report.measurements = measurements;
        if (o.targetLufs)
        {
            report.targetLufs = o.targetLufs;
            report.targetDistanceLu = measurements.outputIntegratedLufs - *o.targetLufs;
            report.targetReached = search.reached && std::abs(report.targetDistanceLu) <= 0.1;
            report.targetPasses = search.passes;
            if (!report.targetReached)
            {
                const auto name = job.input    ? quoted(*job.input)
                                  : job.stream ? (*job.stream == "-" ? std::string("standard input") : quoted(*job.stream))
                                               : std::string("the demo programme");
                char figures[160];
                if (std::isfinite(measurements.outputIntegratedLufs))
                    std::snprintf(figures, sizeof(figures),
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
            const std::lock_guard<std::mutex> lock(pictureDrawing);
            const auto picture = RenderPicture(timeline->timeline(), report).draw((float)o.screenshotScale);
            writeAtomically(*job.plot, [&](const juce::File& file) { return writePng(picture, file); });
        }
        result.report = std::move(report);
    }
    catch (const FileError& e)
    {
        result.error = e.what();
    }
    progress.fraction = 1.0;
    progress.finished = true;
    return result;
}

// Draws the progress of the jobs under way from the main thread: one file by its name, several as
// a count. Only jobs long enough to be worth a bar count.
class BatchProgress
{
public:
    BatchProgress(const std::vector<Job>& j, std::vector<JobProgress>& p, bool enabled)
        : jobs(j), progress(p), enabled(enabled)
    {
    }

    // Jobs before `printed` are done and reported.
    void redraw(size_t printed)
    {
        if (!enabled)
            return;
        int active = 0;
        double sum = 0.0;
        std::string label;
        for (size_t i = printed; i < jobs.size(); ++i)
            if (progress[i].started && progress[i].isLong)
            {
                ++active;
                sum += progress[i].fraction;
                label = jobs[i].input ? jobs[i].input->getFileName().toStdString() : jobs[i].displayName;
            }
        if (active == 0)
            return bar.finish();
        if (active > 1)
            label = std::to_string(active) + " files";
        bar.update(quotedLabel(label), sum / active);
    }

    void clear() { bar.finish(); }

private:
    static std::string quotedLabel(const std::string& name)
    {
        const auto q = quoted(name); // printable, stray bytes as '?'
        return q.substr(1, q.size() - 2);
    }

    const std::vector<Job>& jobs;
    std::vector<JobProgress>& progress;
    bool enabled;
    ProgressBar bar;
};

int run(const std::vector<std::string>& args)
{
    const auto options = parseCommandLine(args);
    if (options.help)
    {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }
    if (options.version)
    {
        std::printf("krv-render %s (KRV Limiter %s)\n", KRV_VERSION, KRV_VERSION);
        return 0;
    }
    if (options.screenshot && !KRV_RENDER_HAS_SNAPSHOT)
        throw NotAvailableError("--screenshot is not available: this build has no editor renderer");

#if KRV_RENDER_HAS_SNAPSHOT
    // The editor needs a message thread and the pictures JUCE's fonts; plain rendering needs
    // neither, so only a picture pays for them.
    std::optional<juce::ScopedJuceInitialiser_GUI> gui;
    if (options.screenshot || options.plot)
        gui.emplace();
#endif

    lm::Processor reference;
    if (options.listPresets)
    {
        std::fputs(formatPresetList(reference).c_str(), stdout);
        return 0;
    }
    const auto settings = resolveSettings(options, reference);

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    auto jobs = planJobs(options, formats);
    std::optional<juce::File> screenshot;
    if (options.screenshot)
        screenshot = planScreenshot(*options.screenshot, jobs);
    if (options.plot)
        planPlots(*options.plot, jobs, screenshot);

    // What a killed run left behind goes once this run is sure to write into the folder.
    std::set<juce::String> folders;
    for (const auto& job : jobs)
        if (!job.problem)
            folders.insert(job.output.getParentDirectory().getFullPathName());
    if (screenshot)
        folders.insert(screenshot->getParentDirectory().getFullPathName());
    for (const auto& job : jobs)
        if (job.stream)
            folders.insert(juce::File::getSpecialLocation(juce::File::tempDirectory).getFullPathName());
    for (const auto& job : jobs)
        if (job.plot)
            folders.insert(job.plot->getParentDirectory().getFullPathName());
    for (const auto& folder : folders)
        removeStaleTemporaries(juce::File(folder));

    installInterruptCleanup();

    const bool json = options.report == ReportFormat::json;
    // With the audio on standard output, the report goes to standard error.
    const bool audioOnStdout = !jobs.empty() && jobs.front().toStdout;
    std::FILE* const reportOut = audioOnStdout ? stderr : stdout;
    if (audioOnStdout || std::any_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.stream == "-"; }))
        platform::binaryStandardStreams();
    std::vector<JobResult> results(jobs.size());
    std::vector<JobProgress> progress(jobs.size());
    BatchProgress bar(jobs, progress, !options.quiet && platform::stderrShowsProgress());
    std::vector<FileReport> reports;
    std::vector<FailedFile> failures;
    std::vector<std::string> failedNames;
    size_t printed = 0;
    auto printFinished = [&] {
        for (; printed < jobs.size() && progress[printed].finished; ++printed)
        {
            bar.clear();
            auto& r = results[printed];
            const auto& job = jobs[printed];
            for (const auto& warning : r.warnings)
                printError(warning);
            if (r.report)
            {
                reports.push_back(*r.report);
                if (!json)
                    std::fputs(((reports.size() > 1 ? "\n" : "") + formatText(reports.back())).c_str(), reportOut);
                std::fflush(reportOut);
            }
            else
            {
                printError(*r.error);
                failures.push_back({job.displayName, *r.error});
                failedNames.push_back(job.input || job.problem ? "'" + job.displayName + "'" : job.displayName);
            }
        }
    };

    // The picture follows the last file, whose render stays on this thread: the editor belongs to
    // the message thread. The others go to the workers, in input order.
    const size_t parallel = screenshot && !jobs.empty() ? jobs.size() - 1 : jobs.size();
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t workers = std::min<size_t>((size_t)options.jobs.value_or((int)cores), parallel);
    std::atomic<size_t> next{0};
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    size_t done = 0;
    std::vector<std::thread> pool;
    for (size_t w = 0; w < workers; ++w)
        pool.emplace_back([&] {
            for (size_t i; (i = next++) < parallel;)
            {
                results[i] = renderJob(jobs[i], options, settings, progress[i], nullptr);
                {
                    const std::lock_guard<std::mutex> lock(doneMutex);
                    ++done;
                }
                doneSignal.notify_all();
            }
        });
    for (bool all = parallel == 0; !all;)
    {
        {
            std::unique_lock<std::mutex> lock(doneMutex);
            all = doneSignal.wait_for(lock, std::chrono::milliseconds(100), [&] { return done == parallel; });
        }
        bar.redraw(printed);
        printFinished();
    }
    for (auto& t : pool)
        t.join();

    std::optional<juce::Image> picture;
#if KRV_RENDER_HAS_SNAPSHOT
    if (parallel < jobs.size())
    {
        const auto& job = jobs.back();
        std::unique_ptr<EditorWatch> editorWatch;
        double lastDrawn = 0.0;
        FinalPassWatch watch{
            [&](lm::Processor& processor) -> std::function<void(int)> {
                // The demo is pictured during its last drum fill, with the limiter at work; a file
                // as its end left the meters.
                editorWatch = std::make_unique<EditorWatch>(
                    processor, job.input ? std::nullopt : std::optional(demoPictureSeconds),
                    (float)options.screenshotScale);
                return [&](int n) {
                    editorWatch->advance(n);
                    if (const double now = juce::Time::getMillisecondCounterHiRes(); now - lastDrawn > 100.0)
                    {
                        lastDrawn = now;
                        bar.redraw(printed);
                    }
                };
            },
            [&] {
                picture = editorWatch->picture();
                editorWatch.reset();
            }};
        results.back() = renderJob(job, options, settings, progress.back(), &watch);
        bar.redraw(printed);
        printFinished();
    }
#endif
    bar.clear();

    if (json && !jobs.empty() && (jobs.size() > 1 || !reports.empty()))
        std::fputs((jobs.size() > 1 ? formatJsonBatch(reports, failures) : formatJson(reports.front())).c_str(),
                   reportOut);

#if KRV_RENDER_HAS_SNAPSHOT
    if (screenshot)
    {
        if (!picture)
        {
            // Nothing rendered (or the last file failed): a fresh instance with these settings.
            lm::Processor processor;
            applySettings(processor, settings);
            picture = lm::renderEditor(processor, (float)options.screenshotScale, 1);
        }
        writeAtomically(*screenshot, [&](const juce::File& file) { return lm::writePng(*picture, file); });
        if (!json)
            std::fprintf(reportOut, "editor picture -> %s\n", screenshot->getFullPathName().toRawUTF8());
    }
#endif

    if (failures.empty())
        return 0;
    if (jobs.size() > 1)
    {
        std::string names;
        for (const auto& name : failedNames)
            names += (names.empty() ? "" : ", ") + name;
        printError(std::to_string(failures.size()) + " of " + std::to_string(jobs.size()) +
                   " files failed: " + names);
    }
    return 1;
}
} // namespace
} // namespace krvrender

int main(int argc, char** argv)
{
    using namespace krvrender;
    const platform::ConsoleSession console;
    try
    {
        return run(platform::arguments(argc, argv));
    }
    catch (const UsageError& e)
    {
        printError(e.what());
        return 2;
    }
    catch (const NotAvailableError& e)
    {
        printError(e.what());
        return 3;
    }
    catch (const FileError& e)
    {
        printError(e.what());
        return 1;
    }
    catch (const std::exception& e)
    {
        printError(std::string("internal error: ") + e.what());
        return 1;
    }
}
