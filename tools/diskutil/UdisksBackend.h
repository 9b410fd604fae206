#pragma once

#include "DiskBackend.h"
#include "UdisksModel.h"

#include <QMap>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <memory>

// One method call to udisks and its answer.
struct UdisksCall {
    bool ok = false;
    QVariantList values;  // the answer's values as plain Qt values (object paths as strings)
    QString errorName;    // short: DeviceBusy, NotAuthorizedCanObtain, ... ("NoReply" when nothing came)
    QString errorMessage;
};

// The way to udisks: the system bus in use, a recording in tests.
class UdisksBus {
public:
    virtual ~UdisksBus() = default;
    [[nodiscard]] virtual std::optional<Udisks::Objects> objects(QString *error) = 0;
    virtual UdisksCall call(const QString &path, const QString &iface, const QString &method, const QVariantList &args,
                            int timeoutMs) = 0;
    // Calls changed whenever udisks adds or removes an object's interfaces.
    virtual bool watch(QObject *context, std::function<void()> changed, QString *error);

    using Concerns = std::function<bool(const QString &objectPath)>;
    using Finder = std::function<QString(const Udisks::Objects &)>;
    // What `found` answers (not "") on udisks' objects as they are or become
    // within ms; "" when it never did. They are looked at again after each
    // change udisks reports on an object `concerns` accepts; a bus that
    // reports no changes looks every 100 ms.
    virtual QString waitFor(const Concerns &concerns, const Finder &found, int ms);
};

// Holders of block devices as /sys and /proc show them.
[[nodiscard]] QMap<QString, QStringList> readDeviceHolders(const QStringList &devices);

// The machine's own drives through udisks2 on the system bus. Reading goes
// through Udisks::readDisks; every command that writes checks the disk itself
// first, because udisks would format a disk with mounted partitions.
class UdisksBackend : public DiskBackend {
public:
    // Nothing, with the reason, when the system bus cannot be reached.
    [[nodiscard]] static std::unique_ptr<UdisksBackend> connect(QString *error);

    using FactsReader = std::function<Udisks::SystemFacts()>;
    // What holds each of these block devices (kernel names) open: devices
    // built on it, processes ("dm-3", "PID 812 (dd)").
    using HoldersReader = std::function<QMap<QString, QStringList>(const QStringList &devices)>;
    UdisksBackend(std::unique_ptr<UdisksBus> bus, FactsReader facts, HoldersReader holders = readDeviceHolders);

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
    int eraseOnce(const QString &disk, const Formats::Format &format, const QString &label,
                  const QString &expectedIdentity, const Printer &p);
    // A call to udisks, counting the calls udisks left the bus with.
    UdisksCall ask(const QString &path, const QString &iface, const QString &method, const QVariantList &args,
                   int timeoutMs);
    // The disk as udisks shows it now, or nothing after printing why.
    std::optional<Udisks::Disk> findDisk(const QString &disk, const Printer &p);
    // Refuses (printing why) a disk that is part of the running system.
    [[nodiscard]] static bool refuseInternal(const Udisks::Disk &d, const QString &verb, const Printer &p);
    int unmountAll(const Udisks::Disk &d, const QString &verb, const Printer &p);
    // Whether the disk still has the identity expected of it ("" expects
    // nothing); prints the refusal when it has not.
    bool stillExpected(const QString &disk, const QString &expectedIdentity, const Printer &p,
                       const QString &verb = QStringLiteral("Erase"));
    // The same for a disk already read; prints the refusal when it is another.
    [[nodiscard]] static bool isExpected(const Udisks::Disk &d, const QString &expectedIdentity, const QString &verb,
                                         const Printer &p);
    // Why the disk's devices cannot all be torn down ("/dev/dm-0 on sda cannot
    // be torn down: it is held by PID 812 (dd)"), when something outside the
    // disk's own tree holds one; nothing when none does.
    [[nodiscard]] std::optional<QString> foreignHolder(const Udisks::Disk &d) const;

    std::unique_ptr<UdisksBus> m_bus;
    int m_udisksLeft = 0; // calls udisks left the bus with, not knowing what it did
    FactsReader m_facts;
    HoldersReader m_holders;
};

// What this machine says about its system places, read from /proc and /sys.
[[nodiscard]] Udisks::SystemFacts readSystemFacts();

