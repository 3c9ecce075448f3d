#pragma once

#include "widgets/Look.h"

#include <array>

namespace lm
{
// The limiter's gain reduction over the last 240 editor ticks (about 8 s), drawn as a curve
// hanging from the top edge: no reduction is a flat line along the top, -12 dB the bottom.
struct GrHistory : public juce::Component
{
    static constexpr int size = 240;

    ~GrHistory() override;

    void paint(juce::Graphics& g) override;

    // Overwrites the oldest value; does not repaint.
    void push(float gainReductionDb);

    std::array<float, size> values{};
    // The slot the next push writes, which also holds the oldest value.
    int writeIndex = 0;
};
} // namespace lm
