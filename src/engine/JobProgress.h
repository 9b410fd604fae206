#pragma once

#include <QVariantList>
#include <QtGlobal>

// How a running job is getting on, as values rather than a sentence: the
// headless runner words its live line from this alone. Written by the engine
// on the main thread.
struct JobProgress {
    // The stage the job is in, in the order a batch goes through them; the
    // last three say how it ended.
    enum class Phase {
        Idle,
        Starting,
        Measuring,
        CheckingCapacity,
        Erasing,
        Remounting,
        Verifying,
        Copying,
        Flushing,
        ReadingBack,
        Ejecting,
        Done,
        Failed,
        Cancelled,
    };
    Phase phase = Phase::Idle;
    // The batch's share done, 0 to 1, as the engine last published it.
    double fraction = 0;
    // Bytes copied and read back so far, per drive, of `total` (0 before the copy).
    qint64 done = 0;
    qint64 total = 0;
    // Bytes a second per drive while bytes move; 0 when there is no rate.
    double rate = 0;
    // The engine's driveStates: {node, state, tone, quiet} per drive, in job order.
    QVariantList drives;

    [[nodiscard]] bool ended() const { return phase == Phase::Done || phase == Phase::Failed || phase == Phase::Cancelled; }
    [[nodiscard]] bool movesBytes() const { return phase == Phase::Copying || phase == Phase::ReadingBack; }
};
