#include "Platform.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krvrender::platform
{
std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv + 1, argv + argc); }

ConsoleSession::ConsoleSession() = default;
ConsoleSession::~ConsoleSession() = default;

bool stderrShowsProgress() { return ::isatty(STDERR_FILENO) != 0; }

int terminalColumns()
{
    winsize size{};
    return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

std::optional<bool> sameExistingFile(const juce::File& a, const juce::File& b)
{
    struct stat sa{}, sb{};
    if (::stat(a.getFullPathName().toRawUTF8(), &sa) != 0 || ::stat(b.getFullPathName().toRawUTF8(), &sb) != 0)
        return std::nullopt;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool folderIsWritable(const juce::File& folder)
{
    return ::access(folder.getFullPathName().toRawUTF8(), W_OK | X_OK) == 0;
}

std::string replaceFile(const juce::File& from, const juce::File& to)
{
    if (::rename(from.getFullPathName().toRawUTF8(), to.getFullPathName().toRawUTF8()) == 0)
        return {};
    return std::strerror(errno);
}

// flock() rather than fcntl() locks: those would be dropped when any descriptor of the file in this
// process closes, as JUCE's own streams on it do.
FileLock lockFile(const juce::File& file)
{
    const int fd = ::open(file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        ::close(fd);
        return noLock;
    }
    return fd;
}

void unlockFile(FileLock& lock)
{
    if (lock >= 0)
        ::close((int)lock);
    lock = noLock;
}

bool removeFile(const char* utf8Path) { return ::unlink(utf8Path) == 0; }

namespace
{
void (*interruptCleanup)() = nullptr;

extern "C" void cleanUpAndDie(int sig)
{
    interruptCleanup();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}
} // namespace

void onInterrupt(void (*cleanup)())
{
    interruptCleanup = cleanup;
    // SIGPIPE too: a reader of our standard output that goes away ends the run like an interrupt.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        std::signal(sig, cleanUpAndDie);
}
void binaryStandardStreams() {}
} // namespace krvrender::platform
