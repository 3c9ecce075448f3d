#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace krvrender
{
// Up to four bytes of a file's header that its reader is shown differently.
struct HeaderPatch
{
    juce::int64 position;
    std::array<unsigned char, 4> bytes;
    int size = 4;
};

// A WAV of 64-bit floats: JUCE has no reader for it, so krv-render reads its frames itself.
struct Float64Data
{
    int numChannels = 0;
    double sampleRate = 0;
    juce::int64 start = 0, frames = 0;
};

struct HeaderCheck
{
    std::vector<HeaderPatch> patches;
    std::optional<Float64Data> float64;
};

// Looks at a WAV or AIFF header before JUCE's reader does, and refuses what that reader would
// misread: a format that does not fit its bit depth, a sample size of 0, a common chunk that is
// too short or comes after the sound data, a block size that does not fit. Legal forms JUCE does
// not read as they stand come back as patches: a depth that is not a whole number of bytes
// (12-in-16, 20-in-24) is shown as its container's, and a streamed WAV's size placeholders as the
// sizes the file really has. Channels and rate are checked here too, so that messages give them
// as the file states them. Other formats pass through untouched.
//
// Throws FileError whose message begins with `name`. Any thread.
HeaderCheck checkHeader(juce::InputStream& in, const std::string& name);
} // namespace krvrender
