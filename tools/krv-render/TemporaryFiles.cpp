#include "TemporaryFiles.h"

#include "Names.h"
#include "Options.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>

namespace krvrender
{
namespace fs = std::filesystem;

namespace
{
// Temporary files to remove if the process is interrupted, one slot per file being written. Only
// what is safe in a signal handler may touch them from there, so they are plain buffers guarded by
// lock-free flags rather than juce::Files.
constexpr int pendingSlots = maxJobs + 3; // outputs, a picture, standard input
char pendingPaths[pendingSlots][4096];
std::atomic<int> pendingState[pendingSlots]; // 0 free, 1 being filled, 2 set
static_assert(std::atomic<int>::is_always_lock_free);

int setPending(const juce::File& f)
{
    const auto* raw = f.getFullPathName().toRawUTF8();
    if (std::strlen(raw) >= sizeof(pendingPaths[0]))
        return -1;
    for (int i = 0; i < pendingSlots; ++i)
    {
        int expected = 0;
        if (pendingState[i].compare_exchange_strong(expected, 1))
        {
            std::strcpy(pendingPaths[i], raw);
            pendingState[i].store(2);
            return i;
        }
    }
    return -1;
}

void clearPending(int& slot)
{
    if (slot >= 0)
        pendingState[slot].store(0);
    slot = -1;
}

void removePending()
{
    for (int i = 0; i < pendingSlots; ++i)
        if (pendingState[i].load() == 2)
            platform::removeFile(pendingPaths[i]);
}

// ".NAME.HEX.part": what temporarySibling makes, and all that removeStaleTemporaries may touch.
bool isOurTemporaryName(const std::string& name)
{
    static const std::regex pattern(R"(\..+\.[0-9a-f]{1,8}\.part)");
    return std::regex_match(name, pattern);
}

juce::File temporarySibling(const juce::File& target)
{
    auto& random = juce::Random::getSystemRandom();
    for (;;)
    {
        const auto name =
            "." + target.getFileName() + "." + juce::String::toHexString(random.nextInt()) + ".part";
        const auto candidate = target.getParentDirectory().getChildFile(name);
        if (!candidate.exists())
            return candidate;
    }
}
} // namespace

//==============================================================================
TemporaryFile::TemporaryFile(const juce::File& target)
    : file(temporarySibling(target)), slot(setPending(file))
{
}

TemporaryFile::~TemporaryFile()
{
    if (!kept)
        file.deleteFile();
    platform::unlockFile(fileLock);
    clearPending(slot);
}

void TemporaryFile::lock()
{
    fileLock = platform::lockFile(file);
}

void TemporaryFile::keep()
{
    kept = true;
    platform::unlockFile(fileLock);
    clearPending(slot);
}

int removeStaleTemporaries(const juce::File& folder, double minimumAgeSeconds)
{
    int removed = 0;
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(fs::u8path(folder.getFullPathName().toStdString()), ec), end;
         !ec && it != end; it.increment(ec))
    {
        const auto& entry = *it;
        if (!isOurTemporaryName(entry.path().filename().u8string()) || !entry.is_regular_file(ec))
            continue;
        const auto written = fs::last_write_time(entry.path(), ec);
        if (ec || std::chrono::duration<double>(now - written).count() < minimumAgeSeconds)
            continue;
        const auto path = entry.path().u8string();
        auto lock = platform::lockFile(juce::File(juce::String::fromUTF8(path.c_str())));
        if (lock == platform::noLock)
            continue; // a render is writing it
        // Unlinked while locked, so a render cannot start on it between the check and the removal.
        if (platform::removeFile(path.c_str()))
            ++removed;
        platform::unlockFile(lock);
    }
    return removed;
}

void writeAtomically(const juce::File& target, const std::function<bool(const juce::File&)>& write)
{
    TemporaryFile temporary(target);
    // Created and locked before it is written, so another run never takes it for a leftover.
    if (temporary.file.create().wasOk())
        temporary.lock();
    const bool written = write(temporary.file) && temporary.file.existsAsFile();
    const std::string problem =
        written ? platform::replaceFile(temporary.file, target) : "the picture could not be encoded";
    if (!problem.empty())
        throw FileError("cannot write " + quoted(target) + ": " + problem);
    temporary.keep();
}

void installInterruptCleanup()
{
    platform::onInterrupt(removePending);
}
} // namespace krvrender
