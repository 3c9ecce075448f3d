#pragma once

#include "processor/Processor.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace lm
{
// Message thread; needs a juce::ScopedJuceInitialiser_GUI. Builds an editor for the processor, lets it
// run `ticks` timer callbacks (so meters reflect the processor's published values), and renders it at
// `scale`.
juce::Image renderEditor(Processor& processor, float scale, int ticks = 1);

// Writes a PNG; false (and nothing left behind) on failure.
bool writePng(const juce::Image& image, const juce::File& file);
} // namespace lm
