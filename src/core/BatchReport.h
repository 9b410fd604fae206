#pragma once

#include "Types.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// What one batch did to each of its drives, for people who keep a record of
// which stick got what. Saved as JSON or CSV.

struct DriveReport {
    QString node;
    QString port;
    QString media;
    QString serial;
    qint64 sizeBytes = 0;
    QString label;
    QString filesystem;
    // "erased", "failed", "stopped" (half-way, by a cancel or quit), "notRun"
    QString erase = QStringLiteral("notRun");
    qint64 bytesCopied = 0;
    double copySeconds = 0; // time spent writing to this drive
    // "verified", "failed", "skipped" (not asked for), "notRun"
    QString readBack = QStringLiteral("notRun");
    // "ejected", "attached" (would not eject), "notFlushed", "notRun"
    QString eject = QStringLiteral("notRun");
    // "safe" (ejected, and read back unless skipped), "readBackFailed",
    // "attached", "failed", "untouched" (refused or stopped before its erase)
    QString outcome = QStringLiteral("untouched");
    QString detail; // why, when the outcome is not "safe"
    // The last step the drive got through ("picked", "erased", "mounted",
    // "verified", "copied", "flushed", "readBack", "ejected"), and the step it
    // stopped at ("" when it stopped nowhere), both filled by the drive's own unit.
    QString reached = QStringLiteral("picked");
    QString stoppedAt;
    QDateTime started; // when work on this drive began; invalid when it never did
    QDateTime ended;

    // A row for `drive` as it was listed, nothing done to it yet.
    [[nodiscard]] static DriveReport of(const USBDrive &drive, const QString &label, TargetFilesystem fs);
    [[nodiscard]] double megabytesPerSecond() const;
    friend bool operator==(const DriveReport &, const DriveReport &) = default;
};

struct BatchReport {
    QString source;
    qint64 payloadBytes = 0;
    qint64 payloadFiles = 0;
    QDateTime started;
    QDateTime ended;
    // "success", "failure", "ejectIncomplete", "readBackFailed"; a station's
    // run: "stopped" with its rows' outcomes
    QString outcome;
    QList<DriveReport> drives;

    [[nodiscard]] QByteArray toJson() const;
    // One row per drive; the batch's fields repeat on every row, so each row
    // stands on its own in a spreadsheet.
    [[nodiscard]] QByteArray toCsv() const;
    // By the name's extension (.json or .csv, any case); the file is replaced
    // whole or not at all. The reason when it could not be written.
    [[nodiscard]] std::optional<QString> save(const QString &path) const;
    // Whether save() knows the path's format.
    [[nodiscard]] static bool knownFormat(const QString &path);
};
