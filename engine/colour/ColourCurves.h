#pragma once

#include <cstddef>

// The colour stage's curves over its 4x signal, one variant per instruction set.
namespace lm::colour
{
// In place over count (a multiple of 4) samples: Tape (mode 2) d * x through atan, Warm (any other
// mode) d * x + bias through tanh less tanh(bias), both divided by scale (the slope at zero).
// tanh(bias) is computed here, as every sample's is, so silence stays exact silence.
using Saturate = void (*)(float* s, std::size_t count, int mode, float d, float bias, float scale);

} // namespace lm::colour
