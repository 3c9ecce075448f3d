#pragma once

// What krv-render asks of the operating system beyond JUCE and the C++ library. Two
// implementations: PlatformPosix.cpp and PlatformWindows.cpp. Paths cross this boundary as
// juce::File or as UTF-8; the Windows side turns them into wide strings, so every name that
// juce::File can hold works there too, not only those of the ANSI code page.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace krvrender::platform
{
// The command line after the program name, in UTF-8. Windows hands main() its arguments in the
// ANSI code page, which cannot spell every file name, so they are read again as UTF-16 there.
std::vector<std::string> arguments(int argc, char** argv);

// For the length of a run, a Windows console shows what is written to it as UTF-8 (the reports
// and messages name files in UTF-8). Nothing to do elsewhere.
class ConsoleSession
{
public:
    ConsoleSession();
    ~ConsoleSession();
    ConsoleSession(const ConsoleSession&) = delete;
    ConsoleSession& operator=(const ConsoleSession&) = delete;
};

// True when stderr is a terminal that can show the progress bar, which redraws its line with
// "\r" and the ANSI erase-line sequence (a Windows console is switched to take those; one that
// cannot is no terminal for this purpose).
bool stderrShowsProgress();

// The width of the terminal behind stderr in columns; 0 when it cannot be told.
int terminalColumns();

// Whether both name one existing file, also through other names (hard links); nothing when either
// cannot be examined.
std::optional<bool> sameExistingFile(const juce::File& a, const juce::File& b);

// Whether new files may be created in this existing folder.
bool folderIsWritable(const juce::File& folder);

// Moves `from` over `to`, replacing what is there. Empty on success, else the reason.
std::string replaceFile(const juce::File& from, const juce::File& to);

// An exclusive lock on an existing file for as long as it is being written: another run's
// clean-up of stale temporaries leaves a locked file alone, and the system drops the lock however
// this process ends. The lock neither stops this process from writing, reading, renaming or
// removing the file nor blocks other readers.
using FileLock = std::intptr_t;
inline constexpr FileLock noLock = -1;
// noLock when the file cannot be opened or another holder has the lock.
FileLock lockFile(const juce::File& file);
void unlockFile(FileLock& lock);

// Removes a file. Safe in the interrupt handler: it allocates nothing.
bool removeFile(const char* utf8Path);

// Calls `cleanup` when the user or the system interrupts the program (Ctrl+C, a closed terminal
// or console window, a termination request), then ends the process as that interruption would
// have (on Windows with STATUS_CONTROL_C_EXIT). `cleanup` may use only what a signal handler
// may, such as removeFile.
void onInterrupt(void (*cleanup)());

// Standard input and output carry audio as bytes (Windows would translate line ends). Main thread,
// before either is used.
void binaryStandardStreams();

// The stream an output is written through before it replaces its target. On Windows, JUCE's own
// file stream keeps others from removing the file while it is open, so an interrupted render
// could not take its temporary file with it; this one allows that.
#if defined(_WIN32)
class TemporaryFileStream : public juce::OutputStream
{
public:
    explicit TemporaryFileStream(const juce::File& file);
    ~TemporaryFileStream() override;

    bool failedToOpen() const { return handle == nullptr; }
    const juce::Result& getStatus() const { return status; }

    void flush() override;
    juce::int64 getPosition() override { return position + (juce::int64)used; }
    bool setPosition(juce::int64 newPosition) override;
    bool write(const void* data, size_t numBytes) override;

private:
    bool writeBuffer();

    void* handle = nullptr;
    juce::Result status = juce::Result::ok();
    juce::int64 position = 0; // of the first byte in the buffer
    juce::HeapBlock<char> buffer;
    size_t used = 0;
    static constexpr size_t bufferSize = 1 << 16;
};
#else
using TemporaryFileStream = juce::FileOutputStream;
#endif
} // namespace krvrender::platform
