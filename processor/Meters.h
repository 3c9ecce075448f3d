#pragma once

#include "engine/loudness/LoudnessMeter.h"

#include <atomic>

namespace lm
{
// What the editor shows of the audio: the audio thread publishes once per processed block, the
// message thread reads. Each value stands alone, so relaxed atomics are enough; nothing locks.
class MeterReadings
{
public:
    static constexpr float silenceDb = -120.0f;

    // The loudness meter is fed by its owner on the audio thread and must outlive the readings.
    explicit MeterReadings(LoudnessMeter& loudnessMeter) : loudness(loudnessMeter) {}

    // Audio thread. The limiter's reduction for the block (0 or below) and the block's output
    // peak in dBFS (silenceDb for a silent block). The peak is held at the highest value since
    // the last takeOutputPeakDb().
    void publish(float gainReductionDb, float blockPeakDb) noexcept
    {
        reduction.store(gainReductionDb, std::memory_order_relaxed);
        if (blockPeakDb > peak.load(std::memory_order_relaxed))
            peak.store(blockPeakDb, std::memory_order_relaxed);
    }

    // Message thread. The reduction of the latest block.
    float gainReductionDb() const noexcept { return reduction.load(std::memory_order_relaxed); }
    // Message thread. The highest block peak since the previous take, then starts again from
    // silenceDb.
    float takeOutputPeakDb() noexcept { return peak.exchange(silenceDb, std::memory_order_relaxed); }
    // Message thread. Minus infinity while there is no value.
    float shortTermLufs() const noexcept { return loudness.getShortTermLufs(); }
    float integratedLufs() const noexcept { return loudness.getIntegratedLufs(); }
    // Message thread. The audio thread starts a new measurement at its next block.
    void requestLoudnessReset() noexcept { loudness.requestReset(); }

private:
    LoudnessMeter& loudness;
    std::atomic<float> reduction{0.0f};
    std::atomic<float> peak{silenceDb};
};
} // namespace lm
