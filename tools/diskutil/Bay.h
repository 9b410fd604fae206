#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// A simulated drive bay: a folder with a description of its drives (bay.json),
// one folder per mounted volume under Volumes/ and the contents of unmounted
// volumes under Media/<volume uuid>/. Every program that changes the bay does
// so while holding the bay's lock, so several disk-utility processes can work
// on it at once.
namespace Bay {

inline constexpr int kAlwaysBusy = -1;
inline constexpr qint64 kEfiBytes = 209715200; // what the platform gives the EFI partition

struct Volume {
    QString id;         // disk4s2, or disk6s1 inside an APFS container
    QString uuid;       // also names its folder under Media/ while unmounted
    QString name;
    QString fs;         // FilesystemType it reports
    qint64 size = 0;
    QString mountPoint; // absolute path under Volumes/; empty when unmounted
    std::optional<qint64> mountAtMs; // pending automatic mount (ms since the epoch)
};

struct Partition {
    QString id;
    QString content;               // EFI, Microsoft Basic Data, Apple_APFS, ...
    qint64 size = 0;
    std::optional<Volume> volume;  // none for EFI and for an APFS store
};

struct Container {
    QString id;    // a whole disk of its own, e.g. disk6
    QString uuid;
    QString store; // the partition holding it, e.g. disk4s2
    qint64 size = 0;
    QList<Volume> volumes;
};

struct Faults {
    QString eraseFails;     // the message a failing erase prints; empty: erase works
    bool noAutomount = false;
    bool mountFails = false;
    int ejectBusy = 0;      // eject/unmount attempts that fail; kAlwaysBusy: all
    QString fsAfterErase;   // FilesystemType a fresh volume reports instead of the right one
    bool noSize = false;
    bool vanishAfterErase = false;
    // A file (path inside the volume) whose middle byte changes once it has
    // been written: the next command that loads the bay flips it.
    QString flipByte;
    // A file (path inside the volume) that, once written, the next command
    // that loads the bay replaces by a pipe nobody writes into: reading it
    // back waits for good, as on a stick that stopped answering.
    QString stallRead;
    // A counterfeit: the drive reports its size but holds only this many
    // bytes; writes past them wrap around onto earlier ones, or with
    // dropWrites vanish (reading back zeros). 0: it holds what it reports.
    qint64 fakeCapacity = 0;
    bool dropWrites = false;
    // Reads and writes at or past this byte fail with an I/O error; -1: none.
    qint64 ioErrorAt = -1;
    // Reads and writes at or past this byte take kSlowMilliseconds each, as on
    // a stick whose last megabytes are slow; -1: none.
    qint64 slowFrom = -1;
    static constexpr int kSlowMilliseconds = 20;
    // Opening the drive (the probe, the HFS+ formatter) would want an
    // administrator's password, as udisks' stock policy says in a session.
    bool openRefused = false;

    [[nodiscard]] QStringList describe() const;
};

struct Drive {
    QString id;
    QString media;
    qint64 size = 0;
    QString bus = QStringLiteral("USB");
    QString port;   // made-up hub port chain, e.g. 1-3: where the stick sits
    QString serial;
    bool internal = false;
    bool plugged = true;
    QString scheme;          // GUID_partition_scheme, FDisk_partition_scheme, or "" when blank
    double mountDelay = 1.0; // seconds from the end of an erase (or plugging in) to the automatic mount
    Faults faults;
    int ejectAttempts = 0;   // eject and unmount attempts since it was plugged in
    qint64 erasingPid = 0;   // the process erasing it right now
    QString flipped;         // the flipByte file as the fault left it (device, inode, time, size)
    QList<Partition> partitions;
    std::optional<Container> container;
    quint64 attachment = 0;  // the bay's count of attachments when this one was added or plugged in

    // Differs for another drive, and for this one once it is plugged in again.
    [[nodiscard]] QString identity() const;

    // Every volume it holds, partition volumes first.
    [[nodiscard]] QList<Volume *> volumes();
    [[nodiscard]] QList<const Volume *> volumes() const;
    [[nodiscard]] bool owns(const QString &id) const; // itself, a partition, its container or a volume in it
};

struct State {
    QList<Drive> drives;
    double eraseSeconds = 0.3; // how long a simulated erase takes
    quint64 attachments = 0;   // raised by every add and plug, as a kernel counts attached disks

    // A new number for a drive that arrives now.
    quint64 attach() { return ++attachments; }
};

[[nodiscard]] qint64 nowMs();
[[nodiscard]] bool processAlive(qint64 pid);
[[nodiscard]] QString newUuid();
// Number of a whole-disk identifier (disk12 -> 12), or -1.
[[nodiscard]] int diskNumber(const QString &id);
// Drops a "/dev/" prefix and the "r" of a raw device name.
[[nodiscard]] QString normaliseIdentifier(const QString &arg);

class Store {
public:
    // dir may be relative; the store works with its absolute path.
    explicit Store(const QString &dir);
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    [[nodiscard]] const QString &dir() const { return m_dir; }
    [[nodiscard]] QString descriptionPath() const;
    [[nodiscard]] QString volumesDir() const;
    [[nodiscard]] QString mediaDir() const;
    [[nodiscard]] bool exists() const;

    // Creates the folders and an empty description; fails if one is already there.
    bool create(QString *error);

    // Loads the description under the lock, mounts volumes whose time has
    // come, runs fn and saves when anything changed (fn returns whether it
    // changed the state). False with *error when the bay cannot be read or
    // written; fn's own failures are its business.
    bool transact(const std::function<bool(State &)> &fn, QString *error);

    // For use inside transact.
    [[nodiscard]] Drive *findDrive(State &s, const QString &id) const; // the drive owning id, any state
    [[nodiscard]] QString nextDiskId(const State &s) const;
    bool mountVolume(State &s, Volume &v, QString *error) const;
    bool unmountVolume(Volume &v, QString *error) const;
    // Unmounts (if mounted) and deletes its contents.
    void destroyVolume(Volume &v) const;
    bool unmountAll(Drive &d, QString *error) const;
    bool mountAll(State &s, Drive &d, QString *error) const;
    // Sets the automatic mount of every unmounted volume, unless the drive never mounts by itself.
    void scheduleAutoMount(Drive &d, qint64 now) const;
    bool unplug(Drive &d, QString *error) const;
    void plug(State &s, Drive &d, qint64 now) const;
    // Where the contents of an unmounted volume are kept.
    [[nodiscard]] QString mediaPath(const Volume &v) const;

private:
    bool lock(QString *error);
    void unlock();
    bool load(State &s, QString *error) const;
    bool save(const State &s, QString *error) const;
    bool settle(State &s) const;
    [[nodiscard]] QString freeMountPoint(const State &s, const QString &name) const;

    QString m_dir;
    int m_lockFd = -1;
};

// The sparse image holding a drive's blocks for the capacity probe.
[[nodiscard]] QString probeImagePath(const Store &store, const Drive &d);

} // namespace Bay
