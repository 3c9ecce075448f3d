#pragma once

#include "engine/limiter/LimiterSettings.h"

#include <array>

namespace lm
{
// The parameter ids. Hosts see them as LV2 port symbols, VST3 parameter ids and the keys of a
// saved state, so they never change once released.
namespace ids
{
inline constexpr const char* input = "lm_input";
inline constexpr const char* ceiling = "lm_ceiling";
inline constexpr const char* release = "lm_release";
inline constexpr const char* colour = "lm_color";

// The host's parameter order, which the preset columns follow too.
inline constexpr std::array<const char*, 4> all{input, ceiling, release, colour};
} // namespace ids

// The four parameter values as one block of audio sees them. Any thread.
struct EngineParameters
{
    float inputDb = 0.0f;
    float ceilingDb = -1.0f;
    float releaseMs = 100.0f;
    ColourMode colour = clean;

    LimiterSettings limiter() const noexcept { return {inputDb, ceilingDb, releaseMs}; }
};
} // namespace lm
