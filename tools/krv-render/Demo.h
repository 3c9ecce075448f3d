#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace krvrender
{
inline constexpr double demoSampleRate = 48000.0;

// A moment in the closing drum fill, where the limiter works hardest: when the editor is pictured.
inline constexpr double demoPictureSeconds = 17.9;

// Ten bars at 120 BPM (20 s, stereo, 48 kHz): chords and hi-hats, then kick, bass and snare, a fill
// and a final hit. Sample peaks reach -0.3 dBFS, so even the "Init" ceiling of -1 dBTP limits the
// drum hits. The same samples on every run and every machine.
juce::AudioBuffer<float> synthesiseDemo();
} // namespace krvrender
