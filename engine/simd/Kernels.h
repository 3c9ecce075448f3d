#pragma once

#include "engine/colour/ColourCurves.h"
#include "engine/limiter/GuardPeaks.h"
#include "engine/oversampling/HalfBandKernels.h"
#include "engine/simd/Isa.h"

namespace lm::simd
{
// Every inner loop of the engine for one instruction set. Each set's table lives in its own file
// (KernelsBaseline.cpp, KernelsAvx2.cpp, KernelsAvx512.cpp), the only files built with that set's
// compiler flags. A stage takes the pointers it needs from the table in prepare(): nothing is looked
// up per sample.
struct KernelTable
{
    Isa isa;
    const char* name; // simd::name(isa)
    halfband::Kernels halfBand;
    guard::Peaks guardPeaks[3]; // for 0, 1 and 3 meter phases
    colour::Saturate saturate;

    guard::Peaks peaksFor(int meterPhases) const noexcept
    {
        return guardPeaks[meterPhases == 3 ? 2 : meterPhases == 1 ? 1 : 0];
    }
};

// The tables by name, so that tests run each against the baseline directly. A set this build
// does not have gives nullptr; a caller must also check supported() before running one.
namespace baseline
{
const KernelTable& kernels() noexcept;
}
namespace avx2
{
const KernelTable* kernels() noexcept;
}
namespace avx512
{
const KernelTable* kernels() noexcept;
}

// The table of a supported set. Any thread.
const KernelTable& kernels(Isa isa) noexcept;
} // namespace lm::simd
