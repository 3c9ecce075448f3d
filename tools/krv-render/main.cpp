// krv-render: the limiter on the command line, through the plug-in's own lm::Processor. Parses the
// command line, plans the jobs, runs them on a pool of workers and reports in input order.
#include "Batch.h"
#include "Demo.h"
#include "Jobs.h"
#include "Names.h"
#include "Options.h"
#include "Platform.h"
#include "Render.h"
#include "Report.h"
#include "TemporaryFiles.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include "editor/Editor.h"
#include "editor/Snapshot.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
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
    juce::Image snapshot()
    {
        return editor.createComponentSnapshot(editor.getLocalBounds(), true, pictureScale);
    }

    lm::Processor& processor;
    lm::Editor editor;
    std::optional<double> moment;
    std::optional<juce::Image> taken;
    float pictureScale;
    double pending = 0.0, elapsed = 0.0;
};

void printError(const std::string& message)
{
    std::fprintf(stderr, "krv-render: %s\n", message.c_str());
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
    // The editor needs a message thread and the pictures JUCE's fonts; plain rendering needs
    // neither, so only a picture pays for them.
    std::optional<juce::ScopedJuceInitialiser_GUI> gui;
    if (options.screenshot || options.plot)
        gui.emplace();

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
    auto printFinished = [&]
    {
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
                    std::fputs(((reports.size() > 1 ? "\n" : "") + formatText(reports.back())).c_str(),
                               reportOut);
                std::fflush(reportOut);
            }
            else
            {
                printError(*r.error);
                failures.push_back({job.displayName, *r.error});
                failedNames.push_back(job.input || job.problem ? "'" + job.displayName + "'"
                                                               : job.displayName);
            }
        }
    };

    // The picture follows the last file, whose render stays on this thread: the editor belongs to
    // the message thread. The others go to the workers, in input order.
    const size_t parallel = screenshot && !jobs.empty() ? jobs.size() - 1 : jobs.size();
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t workers = std::min<size_t>((size_t)options.jobs.value_or((int)cores), parallel);
    renderInParallel(jobs, parallel, workers, options, settings, results, progress,
                     [&]
                     {
                         bar.redraw(printed);
                         printFinished();
                     });

    std::optional<juce::Image> picture;
    if (parallel < jobs.size())
    {
        const auto& job = jobs.back();
        std::unique_ptr<EditorWatch> editorWatch;
        double lastDrawn = 0.0;
        FinalPassWatch watch{[&](lm::Processor& processor) -> std::function<void(int)>
                             {
                                 // The demo is pictured during its last drum fill, with the limiter at work;
                                 // a file as its end left the meters.
                                 editorWatch = std::make_unique<EditorWatch>(
                                     processor, job.input ? std::nullopt : std::optional(demoPictureSeconds),
                                     (float)options.screenshotScale);
                                 return [&](int n)
                                 {
                                     editorWatch->advance(n);
                                     if (const double now = juce::Time::getMillisecondCounterHiRes();
                                         now - lastDrawn > 100.0)
                                     {
                                         lastDrawn = now;
                                         bar.redraw(printed);
                                     }
                                 };
                             },
                             [&]
                             {
                                 picture = editorWatch->picture();
                                 editorWatch.reset();
                             }};
        results.back() = renderJob(job, options, settings, progress.back(), &watch);
        bar.redraw(printed);
        printFinished();
    }
    bar.clear();

    if (json && !jobs.empty() && (jobs.size() > 1 || !reports.empty()))
        std::fputs(
            (jobs.size() > 1 ? formatJsonBatch(reports, failures) : formatJson(reports.front())).c_str(),
            reportOut);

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
