// krv-render: the limiter on the command line, through the plug-in's own lm::Processor.
#include "AudioFiles.h"
#include "Demo.h"
#include "Options.h"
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

#include <cstdio>
#include <memory>
#include <optional>
#include <unistd.h>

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
    std::optional<juce::File> input; // none: the demo programme
    juce::File output;
};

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
    EditorWatch(lm::Processor& p, std::optional<double> atSeconds) : processor(p), editor(p), moment(atSeconds)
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
    static constexpr float pictureScale = 1.0f;

private:
    juce::Image snapshot() { return editor.createComponentSnapshot(editor.getLocalBounds(), true, pictureScale); }

    lm::Processor& processor;
    lm::Editor editor;
    std::optional<double> moment;
    std::optional<juce::Image> taken;
    double pending = 0.0, elapsed = 0.0;
};
#endif

std::string bitsLabel(Bits b) { return b == Bits::int16 ? "16" : b == Bits::int24 ? "24" : "32f"; }

void printError(const std::string& message) { std::fprintf(stderr, "krv-render: %s\n", message.c_str()); }

// Every output name and folder is settled before the first sample is read, so a mistake on the
// command line costs nothing and writes nothing.
std::vector<Job> planJobs(const Options& o, juce::AudioFormatManager& formats)
{
    std::vector<Job> jobs;
    if (o.demoOutput)
    {
        const auto out = resolvePath(*o.demoOutput);
        if (out.isDirectory())
            throw UsageError("--demo " + quoted(out) + " is a folder; give a file name such as krv-demo.wav");
        jobs.push_back({std::nullopt, out});
    }
    else if (!o.inputs.empty())
    {
        const auto out = resolvePath(*o.output);
        const bool many = o.inputs.size() > 1;
        if (many && !out.exists())
            throw FileError("output folder " + quoted(out) + " does not exist");
        if (many && !out.isDirectory())
            throw UsageError("with several inputs, -o must name a folder; " + quoted(out) + " is a file");
        for (const auto& name : o.inputs)
        {
            const auto in = resolvePath(name);
            jobs.push_back({in, out.isDirectory() ? out.getChildFile(in.getFileName()) : out});
        }
    }

    for (size_t i = 0; i < jobs.size(); ++i)
    {
        const auto& out = jobs[i].output;
        chooseOutputFormat(out, o.bits, Bits::int24, formats);
        for (const auto& other : jobs)
            if (other.input && isSameFile(*other.input, out))
                throw UsageError("the output " + quoted(out) + " is an input file; choose another name or folder");
        for (size_t k = 0; k < i; ++k)
            if (isSameFile(jobs[k].output, out))
                throw UsageError(quoted(*jobs[k].input) + " and " + quoted(*jobs[i].input) +
                                 " would both be written to " + quoted(out));
    }
    for (const auto& job : jobs)
        checkOutputFolder(job.output);
    return jobs;
}

juce::File planScreenshot(const std::string& name, const std::vector<Job>& jobs)
{
    const auto target = resolvePath(name);
    if (!target.hasFileExtension("png"))
        throw UsageError("--screenshot " + quoted(target) + ": the picture is written as PNG; name it .png");
    for (const auto& job : jobs)
        if ((job.input && isSameFile(*job.input, target)) || isSameFile(job.output, target))
            throw UsageError("--screenshot " + quoted(target) + " is also an audio file of this command");
    checkOutputFolder(target);
    return target;
}

// `processor` comes with its settings applied.
FileReport renderJob(const Job& job, const Options& o, juce::AudioFormatManager& formats, lm::Processor& processor,
                     const std::function<void(int)>& afterBlock)
{
    std::unique_ptr<InputFile> inputFile;
    std::unique_ptr<AudioSource> source;
    juce::AudioBuffer<float> demo;
    Bits natural = Bits::int24;
    if (job.input)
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

    const auto format = chooseOutputFormat(job.output, o.bits, natural, formats);
    OutputFile output(job.output, format, source->sampleRate(), source->numChannels());

    const bool longEnough = (double)source->length() > progressThresholdSeconds * source->sampleRate();
    ProgressBar bar(job.input ? job.input->getFileName().toStdString() : "demo programme",
                    !o.quiet && longEnough && ::isatty(STDERR_FILENO));

    const double started = juce::Time::getMillisecondCounterHiRes();
    const auto measurements = render(
        processor, *source, [&](const float* const* channels, int n) { output.write(channels, n); },
        [&](int n, double fraction) {
            bar.update(fraction);
            if (afterBlock)
                afterBlock(n);
        });
    output.commit(source->length());
    bar.finish();

    FileReport report;
    report.input = job.input ? job.input->getFullPathName().toStdString() : std::string();
    report.output = job.output.getFullPathName().toStdString();
    report.sampleRate = source->sampleRate();
    report.numChannels = source->numChannels();
    report.format = format.describe();
    report.bits = bitsLabel(format.bits);
    report.settings = summarise(processor);
    report.measurements = measurements;
    report.renderSeconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
    return report;
}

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
    // The editor needs a message thread; plain rendering does not, so only a picture pays for it.
    std::optional<juce::ScopedJuceInitialiser_GUI> gui;
    if (options.screenshot)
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
    const auto jobs = planJobs(options, formats);
    std::optional<juce::File> screenshot;
    if (options.screenshot)
        screenshot = planScreenshot(*options.screenshot, jobs);

    installInterruptCleanup();

    std::vector<FileReport> reports;
    std::vector<FailedFile> failures;
    std::vector<std::string> failedNames;
    std::optional<juce::Image> picture;
    const bool json = options.report == ReportFormat::json;
    for (size_t j = 0; j < jobs.size(); ++j)
    {
        const auto& job = jobs[j];
        const auto inputName = job.input ? job.input->getFullPathName().toStdString() : std::string("demo programme");
        auto processor = std::make_unique<lm::Processor>();
        applySettings(*processor, settings);
        std::function<void(int)> afterBlock;
#if KRV_RENDER_HAS_SNAPSHOT
        // The picture follows the last file. Declared after the processor, so it is destroyed first.
        std::unique_ptr<EditorWatch> watch;
        if (screenshot && j + 1 == jobs.size())
        {
            // The demo is pictured during its last drum fill, with the limiter at work; a file as
            // its end left the meters.
            watch = std::make_unique<EditorWatch>(*processor, job.input ? std::nullopt : std::optional(demoPictureSeconds));
            afterBlock = [&watch](int n) { watch->advance(n); };
        }
#endif
        try
        {
            reports.push_back(renderJob(job, options, formats, *processor, afterBlock));
#if KRV_RENDER_HAS_SNAPSHOT
            if (watch != nullptr)
                picture = watch->picture();
#endif
            if (!json)
                std::fputs(((reports.size() > 1 ? "\n" : "") + formatText(reports.back())).c_str(), stdout);
            std::fflush(stdout);
        }
        catch (const FileError& e)
        {
            printError(e.what());
            failures.push_back({inputName, e.what()});
            failedNames.push_back(job.input ? quoted(*job.input) : inputName);
        }
    }

    if (json && !jobs.empty() && (jobs.size() > 1 || !reports.empty()))
        std::fputs((jobs.size() > 1 ? formatJsonBatch(reports, failures) : formatJson(reports.front())).c_str(),
                   stdout);

#if KRV_RENDER_HAS_SNAPSHOT
    if (screenshot)
    {
        if (!picture)
        {
            // Nothing rendered (or the last file failed): a fresh instance with these settings.
            lm::Processor processor;
            applySettings(processor, settings);
            picture = lm::renderEditor(processor, EditorWatch::pictureScale, 1);
        }
        writeAtomically(*screenshot, [&](const juce::File& file) { return lm::writePng(*picture, file); });
        if (!json)
            std::printf("editor picture -> %s\n", screenshot->getFullPathName().toRawUTF8());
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
    try
    {
        return run(std::vector<std::string>(argv + 1, argv + argc));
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
