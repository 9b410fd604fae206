#pragma once

#include "Bay.h"
#include "DiskBackend.h"

// Drives of a simulated bay, plus the machine's own start-up disk (disk0, its
// volume mounted at "/"), which no command may change.
class BayBackend : public DiskBackend {
public:
    explicit BayBackend(const QString &bayDir);

    std::optional<QList<DiskEntry>> disks(QString *error) override;
    QList<FilesystemOffer> filesystems() override;
    int mountDisk(const QString &disk, const QString &expectedIdentity, const Printer &p) override;
    int unmountDisk(const QString &disk, bool force, const QString &expectedIdentity, const Printer &p) override;
    int eject(const QString &disk, const QString &expectedIdentity, const Printer &p) override;
    int eraseDisk(const QString &disk, const Formats::Format &format, const QString &label,
                  const QString &expectedIdentity, const Printer &p) override;
    std::optional<ProbeTarget> openForProbe(const QString &disk, const QString &expectedIdentity,
                                            const Printer &p) override;
    int canOpen(const QString &disk, const Printer &p) override;
    bool watch(QObject *context, std::function<void()> changed, QString *error) override;

private:
    // Runs fn on the plugged drive that owns `disk` inside one locked
    // transaction; prints "Could not find disk" when there is none.
    int withDrive(const QString &disk, const Printer &p, const std::function<int(Bay::State &, Bay::Drive &)> &fn);
    int busyAttempt(Bay::Drive &d, const QString &verb, const Printer &p) const;
    // Whether the drive is not the one the caller expects; then says so.
    static bool isAnother(const Bay::Drive &d, const QString &expectedIdentity, const QString &verb, const Printer &p);

    Bay::Store m_store;
};
