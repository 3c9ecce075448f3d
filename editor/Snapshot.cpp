#include "editor/Snapshot.h"

#include "editor/Editor.h"

namespace lm
{
juce::Image renderEditor(Processor& processor, float scale, int ticks)
{
    Editor editor(processor);
    // Driven by hand: no message loop needs to run, and the result does not depend on timing.
    editor.stopTimer();
    for (int i = 0; i < ticks; ++i)
        editor.timerCallback();
    return editor.createComponentSnapshot(editor.getLocalBounds(), true, scale);
}

bool writePng(const juce::Image& image, const juce::File& file)
{
    if (!image.isValid())
        return false;

    // Written beside the target and moved over it at the end, so a failure never leaves a
    // truncated picture behind.
    juce::TemporaryFile temporary(file);
    {
        auto stream = temporary.getFile().createOutputStream();
        if (stream == nullptr)
            return false;
        juce::PNGImageFormat png;
        if (!png.writeImageToStream(image, *stream))
            return false;
        stream->flush();
        if (stream->getStatus().failed())
            return false;
    }
    return temporary.overwriteTargetFileWithTemporary();
}
} // namespace lm
