#pragma once

#include "Options.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <optional>
#include <string>
#include <vector>

namespace krvrender
{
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

// Every output name and folder is settled before the first sample is read, so a mistake on the
// command line costs nothing and writes nothing. Each throws UsageError or FileError. Main thread.
std::vector<Job> planJobs(const Options& o, juce::AudioFormatManager& formats);
juce::File planScreenshot(const std::string& name, const std::vector<Job>& jobs);
// --plot: a .png for a single render, or a folder with one picture per file, named after its output.
void planPlots(const std::string& name, std::vector<Job>& jobs, const std::optional<juce::File>& screenshot);
} // namespace krvrender
