#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string>

namespace krvrender
{
// Where a command-line path really points: symlinks and "..", resolved by the file system rather
// than by spelling, so that two names of one file compare equal. Relative to the working folder.
juce::File resolvePath(const std::string& path);

// True when both name the same existing file (also through hard links), or resolve to one path.
bool isSameFile(const juce::File& a, const juce::File& b);

// Quoted for messages: 'name'.
std::string quoted(const juce::File& f);
std::string quoted(const std::string& rawName);

// Why a command-line name cannot be used as a file name here, or nothing. Names pass through
// juce::File, which holds Unicode text: bytes that are not UTF-8 (a Latin-1 name) cannot make the
// round trip back to the same file.
std::optional<std::string> nameProblem(const std::string& rawName);

// Length of the well-formed UTF-8 sequence at p, or 0.
int utf8SequenceLength(const unsigned char* p, const unsigned char* end);
} // namespace krvrender
