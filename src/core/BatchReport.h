#pragma once

#include "Types.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// What one batch, or one station run, did to each of its drives, for people
// who keep a record of which stick got what. Saved as JSON or CSV.

// The values a report's outcome fields take, for drives and for whole runs
// alike. Listed in the README; written nowhere else.
namespace Outcome {
// A drive ejected, and read back unless that was skipped.
inline const QString safe = QStringLiteral("safe");
// Every drive of a finished run is safe.
inline const QString success = QStringLiteral("success");
// Ejected, but what it holds differs from what was written: never hand it out.
inline const QString readBackFailed = QStringLiteral("readBackFailed");
// Copied, but it would not eject.
inline const QString ejectIncomplete = QStringLiteral("ejectIncomplete");
inline const QString failed = QStringLiteral("failed");
// Refused, or stopped before its erase: it holds what it held.
inline const QString untouched = QStringLiteral("untouched");
// Work on it, or the run, goes on (a report saved part-way).
inline const QString running = QStringLiteral("running");
// A run stopped by a person while drives were being prepared; those drives are failed.
inline const QString stopped = QStringLiteral("stopped");
// The program left while work went on: the drive, or the run's unfinished drives, are in an unknown state.
inline const QString abandoned = QStringLiteral("abandoned");

// How bad an outcome is, worst first. A stick that read back wrong looks ready
// and is not; one that failed is plainly unfinished; one that would not eject
// holds good data. A batch, a station and their exit statuses follow this order.
enum class Severity { ReadBackFailed, Failed, EjectIncomplete, Success };

[[nodiscard]] Severity worse(Severity a, Severity b);
// A drive's outcome as a severity; untouched (nothing done to it) counts as success.
[[nodiscard]] Severity severityOf(const QString &outcome);
[[nodiscard]] Severity severityOf(JobOutcome::Kind kind);
// The run's value for a severity: success, readBackFailed, ejectIncomplete or failed.
[[nodiscard]] QString runValue(Severity severity);
// 0 success, 4 read-back failed, 3 eject incomplete, 1 failed (2 is kept for bad arguments).
[[nodiscard]] int exitStatus(Severity severity);
} // namespace Outcome

struct DriveReport {
    QString node;
    QString port;
    QString media;
    QString serial;
    qint64 sizeBytes = 0;
    QString label;      // empty for a drive left untouched
    QString filesystem; // likewise
    // "erased", "failed", "stopped" (half-way, by a cancel or quit), "notRun"
    QString erase = QStringLiteral("notRun");
    qint64 bytesCopied = 0;
    double copySeconds = 0; // time spent writing to this drive
    // "verified", "failed", "skipped" (not asked for), "notRun"
    QString readBack = QStringLiteral("notRun");
    // "ejected", "attached" (would not eject), "notFlushed", "notRun"
    QString eject = QStringLiteral("notRun");
    // One of the Outcome values: safe, readBackFailed, ejectIncomplete,
    // failed, untouched, running or abandoned.
    QString outcome = Outcome::untouched;
    QString detail; // why, when the outcome is not "safe"
    // The last step the drive got through ("picked", "erased", "mounted",
    // "verified", "copied", "flushed", "readBack", "ejected"), and the step it
    // stopped at ("" when it stopped nowhere), both filled by the drive's own unit.
    QString reached = QStringLiteral("picked");
    QString stoppedAt;
    QDateTime started; // when work on this drive began; invalid when it never did
    QDateTime ended;
    int job = 0; // a station's job number for this drive; 0 in a batch
    // The capacity probe's verdict ("genuine", "counterfeit", "I/O error",
    // "not run") and, for a counterfeit, about what the stick really holds.
    QString probe = QStringLiteral("not run");
    qint64 probeRealBytes = 0;

    // A row for `drive` as it was listed, nothing done to it yet.
    [[nodiscard]] static DriveReport of(const USBDrive &drive, const QString &label, TargetFilesystem fs);
    [[nodiscard]] double megabytesPerSecond() const;
    // A step's name ("readBack", "mounted") as a person reads it ("read-back", "remount").
    [[nodiscard]] static QString stepNoun(const QString &step);
    // The outcome that follows from the steps it went through; an untouched
    // drive keeps no label or filesystem, a safe one no reason.
    void settle();
    friend bool operator==(const DriveReport &, const DriveReport &) = default;
};

struct BatchReport {
    QString source;
    qint64 payloadBytes = 0;
    qint64 payloadFiles = 0;
    QDateTime started;
    QDateTime ended;
    // One of the Outcome values for a run: success, readBackFailed,
    // ejectIncomplete, failed, running, stopped or abandoned.
    QString outcome;
    // What wrote the file: "batch" (the window's or the headless runner's) or "station".
    QString mode = QStringLiteral("batch");
    QList<DriveReport> drives;

    // Each row settled, and the run's outcome from the worst of them and the job's own.
    void settle(JobOutcome::Kind job);

    [[nodiscard]] QByteArray toJson() const;
    // One row per drive; the batch's fields repeat on every row, so each row
    // stands on its own in a spreadsheet.
    [[nodiscard]] QByteArray toCsv() const;
    // By the name's extension (.json or .csv, any case); the file is replaced
    // whole or not at all. The reason when it could not be written.
    [[nodiscard]] std::optional<QString> save(const QString &path) const;
    // Whether save() knows the path's format.
    [[nodiscard]] static bool knownFormat(const QString &path);
    // Why a report could not be saved at `path` (unknown ending, no such
    // folder, a folder it may not write in); nothing when it could.
    [[nodiscard]] static std::optional<QString> pathProblem(const QString &path);
    // A reason on one line: line breaks become "; ".
    [[nodiscard]] static QString oneLine(const QString &text);
};
