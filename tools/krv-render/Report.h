#pragma once

#include "Render.h"

#include <string>
#include <vector>

namespace krvrender
{
struct FileReport
{
    std::string input; // empty for the demo programme
    std::string output;
    double sampleRate = 0;
    int numChannels = 0;
    std::string format; // "24-bit WAV"
    std::string bits;   // "16", "24", "32f"
    SettingsSummary settings;
    Measurements measurements;
    double renderSeconds = 0;
};

struct FailedFile
{
    std::string input;
    std::string error;
};

std::string formatText(const FileReport& report);

// One object per file; several files as {"files": [...], "errors": [...]}.
std::string formatJson(const FileReport& report);
std::string formatJsonBatch(const std::vector<FileReport>& reports, const std::vector<FailedFile>& failures);

// "\"text\"" with JSON escapes; bytes that are not UTF-8 become U+FFFD.
std::string jsonString(const std::string& text);

std::string formatPresetList(lm::Processor& reference);

// A one-line bar on stderr, redrawn at most once per percent. Draws nothing when disabled.
class ProgressBar
{
public:
    ProgressBar(std::string label, bool enabled);
    ~ProgressBar();
    void update(double fraction);
    void finish();

private:
    std::string label;
    bool enabled;
    int shownPercent = -1;
};
} // namespace krvrender
