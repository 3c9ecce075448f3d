#include "Platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace krvrender::platform
{
namespace
{
std::string toUtf8(const wchar_t* text) { return juce::String(text).toStdString(); }

std::string lastErrorText()
{
    const DWORD code = GetLastError();
    wchar_t message[512] = {};
    if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), message, (DWORD)std::size(message) - 1,
                       nullptr) == 0)
        return "error " + std::to_string(code);
    return juce::String(message).trimEnd().toStdString(); // the system's text ends in "\r\n"
}

const wchar_t* wide(const juce::File& f) { return f.getFullPathName().toWideCharPointer(); }

HANDLE stderrConsole()
{
    const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode) ? h : nullptr;
}

// What the run changed on the console, put back when it ends.
UINT savedCodePage = 0;
DWORD savedErrorMode = 0;
bool errorModeChanged = false;
} // namespace

std::vector<std::string> arguments(int, char**)
{
    std::vector<std::string> result;
    int count = 0;
    if (wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count))
    {
        for (int i = 1; i < count; ++i)
            result.push_back(toUtf8(args[i]));
        LocalFree(args);
    }
    return result;
}

ConsoleSession::ConsoleSession()
{
    // Only a console interprets the bytes; a pipe or a file gets them as they are, UTF-8.
    const UINT current = GetConsoleOutputCP(); // 0: no console
    if (current != 0 && current != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
        savedCodePage = current;
}

ConsoleSession::~ConsoleSession()
{
    if (savedCodePage != 0)
        SetConsoleOutputCP(savedCodePage);
    if (errorModeChanged)
        if (const HANDLE h = stderrConsole())
            SetConsoleMode(h, savedErrorMode);
}

bool stderrShowsProgress()
{
    const HANDLE h = stderrConsole();
    DWORD mode = 0;
    if (h == nullptr || !GetConsoleMode(h, &mode))
        return false;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING)
        return true;
    // Consoles before Windows 10 take no escape sequences: those get no bar rather than garbage.
    if (!SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
        return false;
    savedErrorMode = mode;
    errorModeChanged = true;
    return true;
}

int terminalColumns()
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    const HANDLE h = stderrConsole();
    if (h == nullptr || !GetConsoleScreenBufferInfo(h, &info))
        return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

std::optional<bool> sameExistingFile(const juce::File& a, const juce::File& b)
{
    auto identity = [](const juce::File& f) -> std::optional<BY_HANDLE_FILE_INFORMATION> {
        // No access rights asked: this only reads the file's identity, whoever has it open.
        const HANDLE h = CreateFileW(wide(f), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return std::nullopt;
        BY_HANDLE_FILE_INFORMATION info{};
        const bool ok = GetFileInformationByHandle(h, &info) != 0;
        CloseHandle(h);
        return ok ? std::optional(info) : std::nullopt;
    };
    const auto ia = identity(a), ib = identity(b);
    if (!ia || !ib)
        return std::nullopt;
    return ia->dwVolumeSerialNumber == ib->dwVolumeSerialNumber && ia->nFileIndexHigh == ib->nFileIndexHigh &&
           ia->nFileIndexLow == ib->nFileIndexLow;
}

bool folderIsWritable(const juce::File& folder) { return _waccess(wide(folder), 2) == 0; }

std::string replaceFile(const juce::File& from, const juce::File& to)
{
    // rename() refuses to replace an existing file on Windows.
    if (MoveFileExW(wide(from), wide(to), MOVEFILE_REPLACE_EXISTING))
        return {};
    return lastErrorText();
}

namespace
{
// Windows locks are mandatory for the bytes they cover: a lock on the file's own bytes would stop
// its writer. One byte far past any end the file could reach stands for the whole file.
OVERLAPPED lockPosition()
{
    OVERLAPPED where{};
    where.Offset = 0;
    where.OffsetHigh = 0x7fff0000;
    return where;
}
} // namespace

FileLock lockFile(const juce::File& file)
{
    // Every sharing allowed: the lock must not get in the way of the writer, the read-back, the
    // final rename or an interrupt's removal.
    const HANDLE h = CreateFileW(wide(file), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return noLock;
    auto where = lockPosition();
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where))
    {
        CloseHandle(h);
        return noLock;
    }
    return (FileLock)h;
}

void unlockFile(FileLock& lock)
{
    if (lock != noLock)
        CloseHandle((HANDLE)lock); // closing releases the lock
    lock = noLock;
}

bool removeFile(const char* utf8Path)
{
    wchar_t path[4096];
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8Path, -1, path, (int)std::size(path)) == 0)
        return false;
    // A file still open elsewhere with shared deletion (TemporaryFileStream) goes when it closes.
    return DeleteFileW(path) != 0;
}

namespace
{
void (*interruptCleanup)() = nullptr;

// Runs on a thread of its own, which the system starts for the event, while the renders go on.
BOOL WINAPI onConsoleEvent(DWORD)
{
    interruptCleanup();
    // Ended at once, as a signal's default action would: the status a Ctrl+C gives any program.
    TerminateProcess(GetCurrentProcess(), (UINT)STATUS_CONTROL_C_EXIT);
    return TRUE;
}
} // namespace

void onInterrupt(void (*cleanup)())
{
    interruptCleanup = cleanup;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void binaryStandardStreams()
{
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

//==============================================================================
TemporaryFileStream::TemporaryFileStream(const juce::File& file) : buffer(bufferSize)
{
    // Shared deletion lets an interrupt remove the file while it is being written; the file then
    // goes as soon as this process ends. Nobody else writes to it.
    const HANDLE h = CreateFileW(wide(file), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        status = juce::Result::fail(lastErrorText());
    else
        handle = h;
}

TemporaryFileStream::~TemporaryFileStream()
{
    if (handle != nullptr)
    {
        writeBuffer();
        CloseHandle((HANDLE)handle);
    }
}

bool TemporaryFileStream::writeBuffer()
{
    const char* data = buffer.get();
    size_t left = used;
    while (left > 0 && handle != nullptr)
    {
        DWORD written = 0;
        const auto chunk = (DWORD)std::min<size_t>(left, 1u << 30);
        if (!WriteFile((HANDLE)handle, data, chunk, &written, nullptr) || written == 0)
        {
            status = juce::Result::fail(lastErrorText());
            break;
        }
        data += written;
        left -= written;
    }
    position += (juce::int64)(used - left);
    used = 0;
    return left == 0 && handle != nullptr;
}

bool TemporaryFileStream::write(const void* data, size_t numBytes)
{
    if (handle == nullptr)
        return false;
    const char* bytes = static_cast<const char*>(data);
    while (numBytes > 0)
    {
        if (used == bufferSize && !writeBuffer())
            return false;
        const size_t n = std::min(numBytes, bufferSize - used);
        std::memcpy(buffer.get() + used, bytes, n);
        used += n;
        bytes += n;
        numBytes -= n;
    }
    return true;
}

bool TemporaryFileStream::setPosition(juce::int64 newPosition)
{
    if (newPosition == getPosition())
        return true;
    if (!writeBuffer())
        return false;
    LARGE_INTEGER to{};
    to.QuadPart = newPosition;
    if (!SetFilePointerEx((HANDLE)handle, to, nullptr, FILE_BEGIN))
    {
        status = juce::Result::fail(lastErrorText());
        return false;
    }
    position = newPosition;
    return true;
}

void TemporaryFileStream::flush()
{
    if (writeBuffer() && !FlushFileBuffers((HANDLE)handle))
        status = juce::Result::fail(lastErrorText());
}
} // namespace krvrender::platform
