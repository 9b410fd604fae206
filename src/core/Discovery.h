#pragma once

#include "Types.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

// Which drives are attached, what each is, and which of them holds a path:
// read from the disk tool's listings, never changing anything.
namespace DiskService {

struct DriveScan {
    DriveScan(QList<USBDrive> found = {}, QString why = {}) : drives(std::move(found)), problem(std::move(why)) {}
    QList<USBDrive> drives;
    QString problem; // why the disk tool could not list drives at all; empty when it could
};

// The external drives attached now; with `withInternal`, also those the disk
// tool lists on an external bus but counts as internal (a stick holding a
// system place), marked not eligible with the reason.
[[nodiscard]] DriveScan listDrives(bool withInternal = false);
// listDrives() without the reason.
[[nodiscard]] QList<USBDrive> scanDrives();
// The whole disk attached under `node` now, as a scan would list it (internal
// or not); nothing when the disk tool does not know it.
[[nodiscard]] std::optional<USBDrive> driveAt(const QString &node);
// The drive a whole disk's "diskutil info -plist" describes, internal or not.
[[nodiscard]] USBDrive driveFromInfo(const QString &node, const QVariantMap &info);
// Lower-cased filesystem type of the volume mounted at mountPath, or nothing.
[[nodiscard]] std::optional<QString> filesystemType(const QString &mountPath);
// Nothing while the disk attached under `picked.node` is still the one picked;
// otherwise "/dev/sdb is no longer the drive that was picked (picked: …; there
// now: …)", for a log line to go on from.
[[nodiscard]] std::optional<QString> pickedDriveChange(const USBDrive &picked);
// What sits under `picked.node` now, by identity: the drive picked, nothing,
// another disk, or unknown (the question went unanswered). With another disk
// or nothing, `change` gets pickedDriveChange's sentence.
enum class PickedNow { Same, Gone, Other, Unknown };
[[nodiscard]] PickedNow pickedDriveNow(const USBDrive &picked, QString *change = nullptr);
// Multi-line report of what the system sees on a disk, each line indented by two spaces.
[[nodiscard]] QString describeDisk(const QString &node);

// The disk of `disks` one of whose mounted volumes holds `path` (at or below
// its mount point, or on the same filesystem), or nothing.
[[nodiscard]] std::optional<QString> diskHolding(const QString &path, const QStringList &disks);

// Marks the drive holding `path` as not to be erased; the others stay as they are.
void excludeDriveHolding(QList<USBDrive> &drives, const QString &path);

} // namespace DiskService
