/*
 * Turns parsed options into a list of jobs and settles where each result and picture goes, before
 * rendering starts. planJobs runs first and keeps the order of the inputs; planScreenshot and
 * planPlots then compare their pictures with that list, and planPlots also with the screenshot's
 * path. A fault that belongs to one input of a batch is stored in Job::problem, and later steps
 * give that job no output check and no plot. A clash between files throws instead and ends the
 * whole command.
 */
#include "Jobs.h"

#include "Names.h"
#include "Output.h"

#include <algorithm>
#include <filesystem>

namespace krvrender
{
namespace
{
// Standard input, a named pipe or /dev/stdin: bytes that can be read only once, in order.
bool isStream(const std::string& name)
{
    // Matched by spelling before the file system is asked, so a real file called "-" has to be
    // given as "./-".
    if (name == "-")
        return true;
    // With an error code, a missing or unreadable path does not throw: the answer is false and the
    // name goes on as an ordinary file. Links are followed, so /dev/stdin is judged by what it
    // points to.
    std::error_code ec;
    const auto status = std::filesystem::status(std::filesystem::u8path(name), ec);
    return !ec && (std::filesystem::is_fifo(status) || std::filesystem::is_character_file(status) ||
                   std::filesystem::is_socket(status));
}

// For names the whole command depends on: outputs and pictures. Input names call nameProblem
// directly, so that one bad name costs only its own job.
void refuseBadName(const std::string& raw)
{
    if (const auto problem = nameProblem(raw))
        throw UsageError(*problem);
}
} // namespace

// Works in two passes: the first makes the jobs, the second checks their outputs against each
// other and against the inputs. The options must have passed parseCommandLine, which ensures that
// inputs come with an output; `*o.output` is read here without a test.
std::vector<Job> planJobs(const Options& o, juce::AudioFormatManager& formats)
{
    std::vector<Job> jobs;
    if (o.demoOutput)
    {
        refuseBadName(*o.demoOutput);
        const auto out = resolvePath(*o.demoOutput);
        // Inputs can lend a folder their file name, but the demo has none to lend.
        if (out.isDirectory())
            throw UsageError("--demo " + quoted(out) + " is a folder; give a file name such as krv-demo.wav");
        jobs.push_back(
            {std::nullopt, out, std::nullopt, "demo programme", std::nullopt, std::nullopt, false});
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
        const auto out = toStdout ? juce::File::getSpecialLocation(juce::File::tempDirectory)
                                        .getChildFile("krv-render-output.wav")
                                  : resolvePath(*o.output);
        // Several inputs need a folder that exists already. From here on, `many` implies that
        // `out` is a directory, which the checks further down build on.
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
                // quoted() puts '?' for bytes that cannot be shown, and substr takes its two quote
                // marks off again: 'a?.wav' has 8 characters, so 6 are kept from index 1.
                const auto printable = quoted(name);
                jobs.push_back({std::nullopt, out, problem, printable.substr(1, printable.size() - 2),
                                std::nullopt, std::nullopt, toStdout});
                continue;
            }
            if (isStream(name))
            {
                // `input` stays empty because there is no file to compare outputs with; the name
                // travels in `stream` instead.
                Job job{std::nullopt, out,  std::nullopt, name == "-" ? "standard input" : name,
                        std::nullopt, name, toStdout};
                // Stored, not thrown, so the other inputs still run. In a batch `out` is a folder,
                // so a stream there gets this problem; a stream needs a command of its own.
                if (out.isDirectory())
                    job.problem = (name == "-" ? std::string("standard input") : quoted(name)) +
                                  " has no file name to give its output; name the output with -o FILE";
                jobs.push_back(job);
                continue;
            }
            const auto in = resolvePath(name);
            // AIFF-C is read but not written: its audio goes to plain AIFF.
            const auto inFolder = out.getChildFile(
                in.hasFileExtension("aifc") ? in.withFileExtension("aiff").getFileName() : in.getFileName());
            jobs.push_back({in, out.isDirectory() ? inFolder : out, std::nullopt,
                            in.getFullPathName().toStdString(), std::nullopt, std::nullopt, toStdout});
        }
    }

    // Starts only when the list is complete, because an output must be compared with later inputs
    // as well as earlier ones.
    for (size_t i = 0; i < jobs.size(); ++i)
    {
        if (jobs[i].problem)
            continue;
        const auto& out = jobs[i].output;
        try
        {
            // The result is dropped; the call is made for the UsageError it throws when the name
            // gives no format.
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
        // Includes the job itself, so rendering a.wav into its own folder is refused before the
        // source can be overwritten. Inputs of jobs with a problem count too: they are still the
        // user's files.
        for (const auto& other : jobs)
            if (other.input && isSameFile(*other.input, out))
                throw UsageError("the output " + quoted(out) +
                                 " is an input file; choose another name or folder");
        // Looking only at earlier jobs tests a pair once, with their problems already decided.
        // a/song.wav and b/song.wav collide here, and so do song.aifc and song.aiff. Two jobs
        // without a problem exist only in a batch, where streams have failed above, so both
        // `input` values are set.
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
    // A job that has a problem writes no output, so that name is free for the picture, but its
    // input file is still protected.
    for (const auto& job : jobs)
        if ((job.input && isSameFile(*job.input, target)) || (!job.problem && isSameFile(job.output, target)))
            throw UsageError("--screenshot " + quoted(target) + " is also an audio file of this command");
    checkOutputFolder(target);
    return target;
}

// Fills in Job::plot for jobs that can run. `name` must not be empty, since its last character is
// read; parseCommandLine refuses an empty one.
void planPlots(const std::string& name, std::vector<Job>& jobs, const std::optional<juce::File>& screenshot)
{
    refuseBadName(name);
    const auto target = resolvePath(name);
    // The slash is looked for in the name as typed, so "pics/" is reported as a missing folder and
    // not taken for a file called "pics".
    const bool folder = name.back() == '/' || target.isDirectory();
    if (folder && !target.isDirectory())
        throw FileError("--plot folder " + quoted(target) + " does not exist");
    if (!folder && !target.hasFileExtension("png"))
        throw UsageError("--plot " + quoted(target) +
                         ": the picture is written as PNG; name it .png, or "
                         "give a folder ending in '/'");
    // Counts jobs with a problem too, so the answer does not depend on how many inputs turn out
    // usable.
    if (!folder && jobs.size() > 1)
        throw UsageError("with several inputs, --plot must name a folder (end it with '/')");
    for (auto& job : jobs)
    {
        if (job.problem)
            continue;
        // Only the extension changes: out/song.wav gives song.png in the plot folder. Outputs
        // song.wav and song.flac are different files but share that picture, which the last check
        // below catches.
        const auto picture =
            folder ? target.getChildFile(job.output.getFileNameWithoutExtension() + ".png") : target;
        for (const auto& other : jobs)
            if ((other.input && isSameFile(*other.input, picture)) ||
                (!other.problem && isSameFile(other.output, picture)))
                throw UsageError("--plot " + quoted(picture) + " is also an audio file of this command");
        if (screenshot && isSameFile(*screenshot, picture))
            throw UsageError("--plot " + quoted(picture) + " is also the --screenshot picture");
        // `plot` is set at the end of each turn, so this finds the pictures of jobs already
        // handled; the later job of a clashing pair reports it.
        for (const auto& other : jobs)
            if (&other != &job && other.plot && isSameFile(*other.plot, picture))
                throw UsageError("the pictures of " + quoted(other.output) + " and " + quoted(job.output) +
                                 " would both be " + quoted(picture) + "; give the outputs different names");
        checkOutputFolder(picture);
        job.plot = picture;
    }
}
} // namespace krvrender
