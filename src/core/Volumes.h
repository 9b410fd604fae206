#pragma once

#include "FileCopy.h"
#include "Shell.h"
#include "Types.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// Finding, mounting and ejecting the volumes of one drive through the disk tool.
namespace DiskService {

// Every disk-tool command the calling thread runs while this lives carries the
// drive's identity, and the tool refuses, touching nothing, when the disk under
// the drive's name is another. The thread's watch stays in force otherwise.
class HeldToDrive {
public:
    explicit HeldToDrive(const USBDrive &drive);
    HeldToDrive(const HeldToDrive &) = delete;
    HeldToDrive &operator=(const HeldToDrive &) = delete;

private:
    CommandWatch m_watch;
    WatchScope m_scope;
};

// Why the volume held at `root` is not on `drive`, or nothing when it is: its
// mount path still leads to the held folder, the disk tool places that mount
// on the drive's whole disk (refusing when the disk there is another), and
// where the tool gives the volume's device number, the held folder has it.
[[nodiscard]] std::optional<QString> volumeNotOnDrive(const VolumeRoot &root, const USBDrive &drive);

// Polls `disk` until one of its volumes is mounted with filesystem `expectedFs`
// and volume name `label`; nothing at the deadline or on cancel.
[[nodiscard]] std::optional<QString> findMount(const QString &disk, const QString &label, const QString &expectedFs,
                                               double timeout, const CancelQuery &shouldCancel = {},
                                               double pollInterval = kPollInterval);

// One pass over every volume of the machine for a mounted volume with this
// label and filesystem whose mount path is not in `excluding`. With `onDisk`
// given, only a volume that lives on that whole disk counts (its
// ParentWholeDisk, or for an APFS volume its container's physical store).
[[nodiscard]] std::optional<QString> scanMountAnywhere(const QString &label, const QString &expectedFs,
                                                       const QSet<QString> &excluding,
                                                       const QString &onDisk = QString());

struct MountResult {
    bool ok = false;
    QString output; // stdout + stderr, trimmed, at most 300 characters
};
[[nodiscard]] MountResult mountDisk(const QString &node);

// Eject, eject, unmountDisk, unmountDisk force; the command line that worked, or nothing.
[[nodiscard]] std::optional<QString> ejectDisk(const QString &node, double retryPause = kEjectRetryPause);

} // namespace DiskService
