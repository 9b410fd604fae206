#pragma once

#include "Formats.h"
#include "Probe.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class QObject;
#include <memory>
#include <optional>

// What the command line of our disk utility needs from whatever holds the
// drives: the simulated bay today, real drives on Linux later. The command
// line turns these records into the platform tool's property lists.

// One whole disk, partition, APFS container or APFS volume as the tool shows it.
struct DiskEntry {
    QString id;               // disk4, disk4s2
    bool wholeDisk = false;
    QString parentWholeDisk;  // its own id for a whole disk
    bool internal = false;
    bool removable = true;
    bool ejectable = true;
    bool isVirtual = false;   // APFS containers and their volumes
    bool externalBus = true;  // what "list external" shows; Internal is what the disk says of itself
    QString mediaName;
    QString busProtocol;
    QString content;          // partition scheme or partition type
    std::optional<qint64> size; // nothing when the drive reports none
    QString volumeName;       // "" when it holds no filesystem
    QString fsType;           // "" when it holds no filesystem
    QString fsName;
    QString mountPoint;       // "" when not mounted
    QString volumeUuid;
    QString diskUuid;
    QStringList physicalStores; // containers and their volumes: the partitions they live on
    QString containerRef;     // APFS volumes: their container
    QString identity;         // whole disks: differs for another disk and for this one attached again
    QString port;             // whole disks on USB: the hub port chain from the host controller ("2-1.3")
    QString serial;           // whole disks: the drive's serial number, "" when it reports none
    quint64 deviceNumber = 0; // the kernel's device number of its block device; 0 when unknown
    QList<DiskEntry> partitions;  // whole disks only
    QList<DiskEntry> apfsVolumes; // containers only
    QList<DiskEntry> stacked;     // whole disks: devices built on it (unlocked encryption, LVM, RAID)
};

// Whether eraseDisk can create a format on this machine now.
struct FilesystemOffer {
    Formats::Format format;
    bool available = true;
    QString reason; // one sentence for people when it is not available
};

// Text the tool prints, line by line, as it goes.
struct Printer {
    std::function<void(const QString &)> out;
    std::function<void(const QString &)> err;
};

class DiskBackend {
public:
    virtual ~DiskBackend() = default;

    // Every whole disk the machine sees now, in identifier order; nothing
    // (with *error) when the backend cannot look.
    virtual std::optional<QList<DiskEntry>> disks(QString *error) = 0;

    // Every format of Formats::all(), in that order.
    virtual QList<FilesystemOffer> filesystems() = 0;

    // Each takes the identifier of a whole disk and returns the exit status.
    // With `expectedIdentity` given, a disk with another identity is refused
    // right before each step that changes it, touching nothing more.
    virtual int mountDisk(const QString &disk, const QString &expectedIdentity, const Printer &p) = 0;
    virtual int unmountDisk(const QString &disk, bool force, const QString &expectedIdentity, const Printer &p) = 0;
    virtual int eject(const QString &disk, const QString &expectedIdentity, const Printer &p) = 0;
    // Repartitions with a GUID map and one volume. Format and label are
    // already checked. With `expectedIdentity` given, the disk is looked at
    // again right before each step that writes, and a disk with another
    // identity is refused there, touching nothing more.
    virtual int eraseDisk(const QString &disk, const Formats::Format &format, const QString &label,
                          const QString &expectedIdentity, const Printer &p) = 0;

    // Opens a whole disk for the capacity probe, after the checks an erase
    // makes (no internal disk; with `expectedIdentity` given, no other disk)
    // and with its volumes unmounted; nothing, after printing why, when it
    // cannot. The probe writes anywhere on the disk.
    struct ProbeTarget {
        std::unique_ptr<ProbeDevice> device;
        qint64 bytes = 0;      // what the disk reports
        QString serial;
        qint64 scratchBytes = CounterfeitCheck::kScratchBytes; // enough to push the drive's own cache out
    };
    virtual std::optional<ProbeTarget> openForProbe(const QString &disk, const QString &expectedIdentity,
                                                    const Printer &p) = 0;

    // Whether this user may open the whole disk as the probe and the HFS+
    // formatter do, without anyone being asked for a password: 0 after
    // printing the decision, otherwise 1 after printing one line why not.
    virtual int canOpen(const QString &disk, const Printer &p) = 0;

    // From now on calls changed, from this thread's event loop, whenever the
    // disks may have come or gone (it may also call it when nothing did).
    // False, with the reason in *error, when it cannot watch. Watchers live as
    // long as context.
    virtual bool watch(QObject *context, std::function<void()> changed, QString *error) = 0;
};

// The line that refuses a command ("Erase", "Eject", "Mount", …) because the
// disk is not the one expected.
[[nodiscard]] QString notTheExpectedDisk(const DiskEntry &now, const QString &expectedIdentity,
                                         const QString &verb = QStringLiteral("Erase"));

// The line that refuses to open a disk: the system wants an administrator's
// password for it (passwordWanted), or says no outright.
[[nodiscard]] QString notAllowedToOpen(const QString &disk, bool passwordWanted);

// The backend this run uses: the bay named by QUILLMERE_BAY, otherwise the
// machine's own drives; nothing, with the reason in *error, when neither can serve.
[[nodiscard]] std::unique_ptr<DiskBackend> chooseBackend(QString *error);
