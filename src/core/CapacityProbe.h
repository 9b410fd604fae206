#pragma once

#include "DiskService.h"

#include <QString>
#include <QVariantMap>

#include <optional>

// The capacity probe as a job runs it: our disk utility's probeCapacity verb
// on one whole disk, under the calling thread's command watch, its answer
// read into a result. The probe writes test blocks anywhere on the disk, so
// it runs once the erase is confirmed and before the disk is erased.
namespace DiskService {

// A probe takes a few seconds a stick; a slow stick on a busy hub far more.
inline constexpr double kProbeLimit = 300.0;

// Keys of "diskutil probeCapacity -plist"'s answer, and its result words.
inline const QString kProbeResultKey = QStringLiteral("ProbeResult");
inline const QString kProbeClaimedKey = QStringLiteral("ClaimedSize");
inline const QString kProbeEstimatedKey = QStringLiteral("EstimatedRealSize");
inline const QString kProbeTestedKey = QStringLiteral("BlocksTested");
inline const QString kProbeWrappedKey = QStringLiteral("BlocksWrapped");
inline const QString kProbeLostKey = QStringLiteral("BlocksLost");
inline const QString kProbePassesKey = QStringLiteral("Passes");
inline const QString kProbeSecondsKey = QStringLiteral("Seconds");
inline const QString kProbeDetailKey = QStringLiteral("Detail");
inline const QString kProbeGenuine = QStringLiteral("genuine");
inline const QString kProbeCounterfeit = QStringLiteral("counterfeit");
inline const QString kProbeIoError = QStringLiteral("ioError");

struct CapacityProbeResult {
    enum class Kind { Genuine, Counterfeit, IoError, NotRun };
    Kind kind = Kind::NotRun;
    qint64 claimed = 0;       // bytes the disk reports
    qint64 estimatedReal = 0; // Counterfeit: about what it holds
    int blocksTested = 0;
    double seconds = 0;       // the probe's own time, as the disk tool measured it
    QString reason;           // IoError and NotRun: why, as the disk tool said it
    QString detail;           // what the blocks read back as

    // One sentence for the log, step 6 and the report:
    // "reports 64.0 GB but holds about 8.0 GB: a counterfeit. Nothing was copied to it."
    [[nodiscard]] QString sentence() const;
    // "genuine", "counterfeit", "I/O error", "not run": the report's column.
    [[nodiscard]] QString word() const;
};

// Reads the disk tool's answer: a property list with a result, or a failure
// (refused, not found, stopped at its limit), which leaves the probe not run.
[[nodiscard]] CapacityProbeResult parseProbeAnswer(const ShellResult &answer);

// Runs "diskutil probeCapacity -plist <node>" with the identity the disk must
// still have (none: any), within kProbeLimit under the thread's watch.
[[nodiscard]] CapacityProbeResult probeCapacity(const QString &node, const QString &expectedIdentity);

// Runs "diskutil canOpen <node>": nothing when this user may have the disk
// opened for the probe or the HFS+ formatter with no password asked,
// otherwise the disk tool's line saying why not ("Not allowed to open …").
[[nodiscard]] std::optional<QString> openRefusal(const QString &node);

} // namespace DiskService
