#pragma once

#include "Render.h"

#include <optional>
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
    // "tpdf" or "none" as asked; whether any sample needed it.
    std::string ditherMode = "none";
    bool ditherApplied = false;
    // --target-lufs: the target, whether the output reached it within 0.1 LU, how far off it is
    // (output minus target) and how many analysis passes the search took.
    std::optional<double> targetLufs;
    bool targetReached = false;
    double targetDistanceLu = 0;
    int targetPasses = 0;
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

// A one-line bar on stderr, fitted to the terminal's width as it is at each redraw (a long name is
// shortened in the middle), redrawn when the percentage, the text or the width changes.
class ProgressBar
{
public:
    ~ProgressBar();
    void update(const std::string& label, double fraction);
    void finish();

    // The line for a terminal `columns` wide, never filling the last column (where terminals wrap).
    static std::string line(const std::string& label, int percent, int columns);

private:
    std::string shown;
};
} // namespace krvrender
