#include "TargetSearch.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace krvrender
{
// The input gain, in the parameter's 0.1 dB steps, whose output comes nearest `target`. The output's
// loudness rises with the gain (ever more slowly as the limiter works harder), so a bracket closes
// on it: interpolation inside the bracket, halving when one side stops moving.
GainSearch searchInputGain(double target, const std::function<double(int)>& loudnessAtStep, int lastStep)
{
    constexpr double aim = 0.02; // well inside the promised 0.1 LU, so another meter agrees too
    std::map<int, double> seen;
    auto at = [&](int step)
    {
        if (const auto it = seen.find(step); it != seen.end())
            return it->second;
        return seen[step] = loudnessAtStep(step);
    };

    int lo = 0, hi = -1;
    double atLo = at(0), atHi = 0.0;
    if (std::isfinite(atLo) && atLo < target - aim)
    {
        int step = std::clamp((int)std::lround((target - atLo) * 10.0), 1, lastStep);
        int previousLo = -1, sameSide = 0;
        double atPreviousLo = 0.0;
        bool lastWasLo = true;
        for (int pass = 0; pass < 20; ++pass)
        {
            const double v = at(step);
            if (!std::isfinite(v))
                break;
            const bool below = v < target;
            sameSide = below == lastWasLo ? sameSide + 1 : 0;
            lastWasLo = below;
            if (below)
            {
                previousLo = lo;
                atPreviousLo = atLo;
                lo = step;
                atLo = v;
            }
            else
            {
                hi = step;
                atHi = v;
            }
            if (std::abs(v - target) <= aim || (hi >= 0 && hi - lo <= 1) || (hi < 0 && lo == lastStep))
                break;

            int next;
            if (hi >= 0 && sameSide < 2)
                next = lo + (int)std::lround((target - atLo) / (atHi - atLo) * (hi - lo));
            else if (hi >= 0)
                next = (lo + hi) / 2;
            else
            {
                // Above the bracket's top: extrapolate from the last two points; limiting only ever
                // flattens the curve, so the slope never steepens further up.
                const double slope = previousLo >= 0 && lo > previousLo
                                         ? std::max((atLo - atPreviousLo) / (lo - previousLo), 0.002)
                                         : 0.1;
                next = lo + (int)std::lround((target - atLo) / slope);
            }
            step = std::clamp(next, lo + 1, hi >= 0 ? hi - 1 : lastStep);
        }
    }

    GainSearch result;
    int best = 0;
    for (const auto& [step, loudness] : seen)
        if (std::isfinite(loudness) &&
            (!std::isfinite(seen[best]) || std::abs(loudness - target) < std::abs(seen[best] - target)))
            best = step;
    result.inputDb = (float)best / 10.0f;
    result.reached = std::isfinite(seen[best]) && std::abs(seen[best] - target) <= 0.1;
    result.passes = (int)seen.size();
    return result;
}
} // namespace krvrender
