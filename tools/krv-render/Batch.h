#pragma once

#include "Jobs.h"
#include "Names.h"
#include "Options.h"
#include "Render.h"
#include "Report.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace krvrender
{
// A file longer than this gets a progress bar (on a terminal).
constexpr double progressThresholdSeconds = 5.0;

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

struct JobResult
{
    std::optional<FileReport> report;
    std::optional<std::string> error;
    std::vector<std::string> warnings;
};

// One job from its input to its output, report and picture: on a worker thread, or on the main
// thread with `watch` for the last one. A file's problem comes back in the result, never thrown.
JobResult renderJob(const Job& job, const Options& o, const Settings& settings, JobProgress& progress,
                    const FinalPassWatch* watch);

// Renders jobs [0, count) on `workers` threads, taken in input order. `poll` runs on the calling
// thread every 100 ms or so while they work, and once more when all are done.
void renderInParallel(const std::vector<Job>& jobs, size_t count, size_t workers, const Options& o,
                      const Settings& settings, std::vector<JobResult>& results,
                      std::vector<JobProgress>& progress, const std::function<void()>& poll);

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
} // namespace krvrender
