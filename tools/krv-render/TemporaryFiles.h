#pragma once

#include "Platform.h"

#include <juce_core/juce_core.h>

#include <functional>

namespace krvrender
{
// A hidden file beside `target` (".NAME.HEX.part") for as long as this lives: removed when it goes
// and by the interrupt clean-up, unless keep() says it has become the target. Its owner's thread.
class TemporaryFile
{
  public:
    explicit TemporaryFile(const juce::File& target);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Marks it as in use, so that another run never takes it for a leftover. Once it exists.
    void lock();
    // Moved into place: nothing is left to remove.
    void keep();

    const juce::File file;

  private:
    int slot = -1;
    platform::FileLock fileLock = platform::noLock;
    bool kept = false;
};

// Removes temporary files that an earlier run left in `folder` when it was killed (SIGKILL leaves
// no chance to clean up): ours by name, untouched for `minimumAgeSeconds`, and not locked by a
// render still writing them. Returns how many went.
int removeStaleTemporaries(const juce::File& folder, double minimumAgeSeconds = 300.0);

// Same guarantee for files written by others (the editor picture): `write` fills the temporary file.
void writeAtomically(const juce::File& target, const std::function<bool(const juce::File&)>& write);

// Removes every temporary file still open when the run is interrupted: SIGINT, SIGTERM or SIGHUP, or
// on Windows Ctrl+C, Ctrl+Break or a closed console (several renders may be writing at once).
void installInterruptCleanup();
} // namespace krvrender
