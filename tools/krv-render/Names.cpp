#include "Names.h"

#include "Platform.h"

#include <cstdio>
#include <filesystem>

namespace krvrender
{
namespace fs = std::filesystem;

juce::File resolvePath(const std::string& path)
{
    // Command-line names are UTF-8 (nameProblem); Windows would read a plain string in its ANSI code page.
    auto p = fs::u8path(path);
    std::error_code ec;
    if (p.is_relative())
        p = fs::current_path(ec) / p;
    auto resolved = fs::weakly_canonical(p, ec);
    if (ec)
        resolved = p.lexically_normal();
    // Already free of "." and ".." here, so juce::File's own spelling-based tidying changes nothing.
    return juce::File(juce::String::fromUTF8(resolved.u8string().c_str()));
}

bool isSameFile(const juce::File& a, const juce::File& b)
{
    if (const auto same = platform::sameExistingFile(a, b))
        return *same;
    return a.getFullPathName() == b.getFullPathName();
}

int utf8SequenceLength(const unsigned char* p, const unsigned char* end)
{
    const unsigned char c = *p;
    if (c < 0x80)
        return 1;
    const int length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || end - p < length || c == 0xC0 || c == 0xC1 || c > 0xF4)
        return 0;
    for (int k = 1; k < length; ++k)
        if ((p[k] & 0xC0) != 0x80)
            return 0;
    return length;
}

std::string quoted(const std::string& raw)
{
    // A control character in a file name must not break the one-line message or drive the
    // terminal, and a stray byte must not garble it.
    std::string name;
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    const auto* end = p + raw.size();
    while (p < end)
    {
        const int length = utf8SequenceLength(p, end);
        if (length == 0 || *p < 0x20 || *p == 0x7f)
        {
            name += '?';
            ++p;
            continue;
        }
        name.append(reinterpret_cast<const char*>(p), (size_t)length);
        p += length;
    }
    return "'" + name + "'";
}

std::string quoted(const juce::File& f)
{
    return quoted(f.getFullPathName().toStdString());
}

std::optional<std::string> nameProblem(const std::string& raw)
{
    const auto* begin = reinterpret_cast<const unsigned char*>(raw.data());
    const auto* end = begin + raw.size();
    for (const auto* p = begin; p < end;)
    {
        const int length = utf8SequenceLength(p, end);
        if (length == 0)
        {
            char where[96];
            std::snprintf(where, sizeof(where), "byte 0x%02X at position %d", *p, (int)(p - begin) + 1);
            return quoted(raw) + ": the name is not valid UTF-8 (" + where +
                   ", Latin-1 perhaps); krv-render handles UTF-8 file names only, so rename it to UTF-8";
        }
        p += length;
    }
    return std::nullopt;
}
} // namespace krvrender
