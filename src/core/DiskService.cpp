/*
 * Drives the platform's disk tool and copies files onto the volumes it reports. runShell starts
 * the commands under a time limit and the thread's CommandWatch, and their output goes through
 * plistRoot into maps that the discovery and mount searches read. For a copy, indexFiles lists the
 * source, payloadProblem and spaceProblem judge that list against the target filesystem, and
 * VolumeRoot keeps the volume open while copyFileChunked writes and readBackFile hashes what comes
 * back. Flush the volume before reading back, or pages still in memory may answer instead of the
 * drive.
 */
#include "DiskService.h"

#include "DiskRules.h"
#include "Plist.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTextBoundaryFinder>
#include <QThread>

#include <QHash>

#include <algorithm>
#include <csignal>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <sys/types.h>
#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace DiskService {

namespace {

// One bad byte makes the whole text empty, not just the damaged part, so plistRoot then finds
// nothing in it.
QString decodeUtf8(const QByteArray &bytes)
{
    // Stateless: a character cut off at the end is an error too, not held back.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return {};
    return text;
}

// Belongs to one thread: work handed to another thread runs unwatched unless that thread opens its
// own WatchScope. The pointer is borrowed, so the watch must outlive the scope.
thread_local const CommandWatch *t_watch = nullptr;

bool watchCancels()
{
    return t_watch && t_watch->shouldCancel && t_watch->shouldCancel();
}

// How often a running command, and a pause between polls, look at the cancel query.
constexpr int kCancelSliceMs = 20;

// A pause that a cancel under the thread's watch ends at once.
void sleepSeconds(double seconds)
{
    QElapsedTimer clock;
    clock.start();
    const auto total = static_cast<qint64>(seconds * 1000.0);
    while (clock.elapsed() < total) {
        if (watchCancels())
            return;
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(kCancelSliceMs, total - clock.elapsed())));
    }
}

// Ends the command and everything it started: the shell runs the tool as a
// child, so the group goes, not only the shell. A polite signal first; what
// still runs a second later is killed.
void stopGroup(QProcess &process)
{
    // Read before any wait, since QProcess reports 0 once the process has ended. A zero must stop
    // here, because kill with group 0 would signal this program's own group.
    const auto pid = static_cast<pid_t>(process.processId());
    if (pid <= 0)
        return;
    ::kill(-pid, SIGTERM);
    // The group's number equals the shell's pid because runShell makes the child call setpgid(0,
    // 0). Without that call the negative pid would name no group of ours.
    if (!process.waitForFinished(1000)) {
        ::kill(-pid, SIGKILL);
        process.waitForFinished(-1);
    } else {
        ::kill(-pid, SIGKILL); // anything of the group the shell left behind
    }
}

// A disk-utility command with one outside word, quoted where it needs it.
QString diskutil(const QString &verb, const QString &word)
{
    // The verb goes in unquoted, so it must be fixed text; just the word may come from outside.
    return QStringLiteral("diskutil ") + verb + QLatin1Char(' ') + shellQuote(word);
}

// All failures end as nothing: a tool that will not start, a timeout, a cancel, or an answer that
// is no dictionary. A caller that must tell these apart has to use runShell itself.
std::optional<QVariantMap> infoOf(const QString &identifierOrPath)
{
    return plistRoot(runShell(diskutil(QStringLiteral("info -plist"), identifierOrPath)).out);
}

// Empty means not mounted. The root is refused because absolute paths all lie below it, and a
// search would take the running system for the volume it wants.
bool isRealMount(const QString &mountPoint)
{
    return !mountPoint.isEmpty() && !sameText(mountPoint, QStringLiteral("/"));
}

const QString kAllDisks = QStringLiteral("AllDisksAndPartitions");
const QString kDeviceIdentifier = QStringLiteral("DeviceIdentifier");
const QString kMountPoint = QStringLiteral("MountPoint");
const QString kFilesystemType = QStringLiteral("FilesystemType");
const QString kVolumeName = QStringLiteral("VolumeName");

// What the volume searches compare: mount path, lower-cased type, volume name.
struct VolumeFacts {
    QString mount;
    QString type;
    QString name;
};

// The type is lower-cased here but the types it is compared with are not, so callers must pass
// those in lower case.
VolumeFacts volumeFacts(const QVariantMap &info)
{
    return {Plist::string(info, kMountPoint), Plist::string(info, kFilesystemType).toLower(),
            Plist::string(info, kVolumeName)};
}

const QString kPartitions = QStringLiteral("Partitions");
const QString kApfsVolumes = QStringLiteral("APFSVolumes");

// Depth first: an entry, then its partitions and APFS volumes.
void collectIdentifiers(const QVariantMap &entry, QStringList &out)
{
    const QString id = Plist::string(entry, kDeviceIdentifier);
    if (!id.isEmpty())
        out.append(id);
    for (const QVariantMap &part : Plist::dicts(entry, kPartitions).value_or(QList<QVariantMap>()))
        collectIdentifiers(part, out);
    for (const QVariantMap &vol : Plist::dicts(entry, kApfsVolumes).value_or(QList<QVariantMap>()))
        collectIdentifiers(vol, out);
    // Devices built on the disk count as its volumes too, so an unlocked encrypted one is among
    // those searched.
    for (const QVariantMap &vol : Plist::dicts(entry, DiskRules::kStackedKey).value_or(QList<QVariantMap>()))
        collectIdentifiers(vol, out);
}

// Runs "diskutil list -plist" (with `target`, when given) and hands every
// identifier it names, in DiskRules::identifiersOf order, to `visit` until
// that returns true. Whether the listing could be read.
bool forEachListed(const QString &target, const std::function<bool(const QString &)> &visit)
{
    const QString command = target.isEmpty() ? QStringLiteral("diskutil list -plist")
                                             : diskutil(QStringLiteral("list -plist"), target);
    const auto root = plistRoot(runShell(command).out);
    // A listing without the expected key counts as unreadable, just like no answer at all.
    const auto entries = root ? Plist::dicts(*root, kAllDisks) : std::nullopt;
    if (!entries)
        return false;
    for (const QVariantMap &entry : *entries) {
        for (const QString &id : DiskRules::identifiersOf(entry)) {
            // Stopping early returns true as well. The result speaks of the listing alone, so a
            // visitor has to carry out what it found by itself.
            if (visit(id))
                return true;
        }
    }
    return true;
}

// The same, with each identifier's "diskutil info -plist" (nothing when unreadable).
bool forEachListedInfo(const QString &target,
                       const std::function<bool(const QString &, const std::optional<QVariantMap> &)> &visit)
{
    // The info query runs as each identifier is reached, so a visitor that stops early spares the
    // commands for the rest.
    return forEachListed(target, [&](const QString &id) { return visit(id, infoOf(id)); });
}

// A volume belongs to `disk` when the disk is its parent, or when it sits in
// an APFS container whose physical store is a partition of the disk.
bool livesOn(const QVariantMap &volumeInfo, const QString &disk)
{
    // With APFS a volume disk5s1 may have the parent disk5, a container whose physical store is
    // disk4s2. The parent of that store is disk4, so the volume is found to live on disk4, at the
    // price of two more info queries.
    const QString parent = Plist::string(volumeInfo, QStringLiteral("ParentWholeDisk"));
    if (parent.isEmpty())
        return false;
    if (sameText(parent, disk))
        return true;
    const auto container = infoOf(parent);
    if (!container)
        return false;
    const auto stores = Plist::dicts(*container, QStringLiteral("APFSPhysicalStores"));
    if (!stores)
        return false;
    for (const QVariantMap &store : *stores) {
        const QString storeId = Plist::string(store, QStringLiteral("APFSPhysicalStore"));
        if (storeId.isEmpty())
            continue;
        const auto storeInfo = infoOf(storeId);
        if (storeInfo && sameText(Plist::string(*storeInfo, QStringLiteral("ParentWholeDisk")), disk))
            return true;
    }
    return false;
}

QString reasonOf(const std::error_code &ec)
{
    return QString::fromLocal8Bit(ec.message().c_str());
}

std::filesystem::path fsPath(const QString &path)
{
    // Goes through encodeName so that std::filesystem gets the same bytes as the open and stat
    // calls elsewhere.
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

} // namespace

// ---- shell runner and property lists --------------------------------------

WatchScope::WatchScope(const CommandWatch *watch) : m_previous(t_watch)
{
    // The initialiser has saved the previous watch before this line replaces it, so scopes nest.
    // They have to end in reverse order and on the thread that opened them.
    t_watch = watch;
}

WatchScope::~WatchScope()
{
    t_watch = m_previous;
}

bool cancelRequested()
{
    return watchCancels();
}

// A time scale can shorten a limit, but not below 5 seconds, or below the limit itself when that
// is smaller. At scale 0.1 a limit of 30 s gives max(3, 5) = 5 s, and one of 2 s stays 2 s.
double effectiveLimit(double seconds)
{
    const double scale = t_watch ? t_watch->timeScale : 1.0;
    return std::max(seconds * scale, std::min(seconds, 5.0));
}

// 120 gives "2 min" and 90 gives "90 s". Below 10 s a fraction keeps one decimal, so 2.5 gives
// "2.5 s", while 12.5 is rounded to "12 s".
QString limitText(double seconds)
{
    if (seconds >= 60.0 && std::fmod(seconds, 60.0) == 0.0)
        return QString::number(qint64(seconds / 60.0)) + QStringLiteral(" min");
    return formatFixed(seconds, seconds < 10.0 && std::fmod(seconds, 1.0) != 0.0 ? 1 : 0) + QStringLiteral(" s");
}

// Blocks until the command ends, is cancelled or exceeds its limit. This code sets -1 for a
// command cancelled beforehand, not started or stopped. The shell interprets the whole line, so
// outside words have to go through shellQuote first.
ShellResult runShell(const QString &commandLine, double limitSeconds)
{
    const CommandWatch *watch = t_watch;
    if (watchCancels())
        return {-1, QString(), QStringLiteral("Not run: the job was cancelled."), false, true};

    QProcess process;
    process.setProgram(QStringLiteral("/bin/sh"));
    process.setArguments({QStringLiteral("-c"), commandLine});
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    if (watch && !watch->environment.isEmpty()) {
        // The watch's entries go on top of the system environment; setting them alone would leave
        // the tool without PATH and the rest.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (auto it = watch->environment.cbegin(); it != watch->environment.cend(); ++it)
            env.insert(it.key(), it.value());
        process.setProcessEnvironment(env);
    }
    // A group of its own, so a stop reaches the tool the shell started too.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
    process.start();
    if (!process.waitForStarted(-1))
        return {-1, QString(), process.errorString()};

    const double limit = effectiveLimit(limitSeconds);
    QElapsedTimer clock;
    clock.start();
    // waitForFinished drains both pipes while it waits, so no output size can stall the child.
    while (!process.waitForFinished(kCancelSliceMs) && process.state() != QProcess::NotRunning) {
        const bool cancel = watch && watch->shouldCancel && watch->shouldCancel();
        const bool late = clock.elapsed() >= static_cast<qint64>(limit * 1000.0);
        if (!cancel && !late)
            continue;
        stopGroup(process);
        ShellResult stopped;
        stopped.code = -1;
        stopped.out = decodeUtf8(process.readAllStandardOutput());
        // A cancel wins when both happen in one slice, and onTimedOut is then not called. Output
        // gathered so far is kept, but the message takes the place of what the tool wrote to its
        // error stream.
        if (cancel) {
            stopped.cancelled = true;
            stopped.err = QStringLiteral("Stopped: the job was cancelled.");
        } else {
            stopped.timedOut = true;
            stopped.err = QStringLiteral("Stopped after %1 without an answer.").arg(limitText(limit));
            if (watch && watch->onTimedOut)
                watch->onTimedOut(commandLine, limit);
        }
        return stopped;
    }
    ShellResult result;
    result.code = process.exitCode();
    // A crashed shell must not carry code 0, or callers that test for it, such as mountDisk and
    // ejectDisk, would take the crash for success.
    if (process.exitStatus() == QProcess::CrashExit && result.code == 0)
        result.code = 1;
    result.out = decodeUtf8(process.readAllStandardOutput());
    result.err = decodeUtf8(process.readAllStandardError());
    return result;
}

// The root has to be a dictionary. parseFilesystems expects a list there, which is why it parses
// its answer itself.
std::optional<QVariantMap> plistRoot(const QString &text)
{
    const auto value = Plist::parse(text.toUtf8());
    if (!value || value->typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return value->toMap();
}

QString shellQuote(const QString &word)
{
    // Anchored on the whole text: a bare "$" would also match before a final line break.
    static const QRegularExpression plain(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_./-]+")));
    // An empty word does not match, so it becomes a pair of quotes and stays an argument of its
    // own.
    if (plain.match(word).hasMatch())
        return word;
    QString quoted = word;
    // Nothing can be escaped inside single quotes, so a quote in the word closes the string, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// ---- drive discovery ------------------------------------------------------

USBDrive driveFromInfo(const QString &id, const QVariantMap &info)
{
    // Cuts spaces and tabs at the two ends; those inside the media name stay.
    static const QRegularExpression edgeBlanks(QStringLiteral("\\A[ \\t]+|[ \\t]+\\z"));
    const QString volumeName = Plist::string(info, kVolumeName);
    QString media = Plist::string(info, QStringLiteral("MediaName"), QStringLiteral("Unknown Drive"));
    media.remove(edgeBlanks);
    USBDrive drive;
    drive.node = id;
    drive.media = media;
    drive.display = volumeName.isEmpty() ? QLatin1Char('[') + media + QLatin1Char(']') : volumeName;
    // An unknown size becomes 0, which spaceNeed, if given it, turns into no room for files.
    drive.sizeBytes = Plist::integer(info, QStringLiteral("Size")).value_or(0);
    drive.proto = Plist::string(info, QStringLiteral("BusProtocol"), QStringLiteral("USB"));
    drive.eligible = true;
    // Where the tool gives no identity, sameDisk is left with name and size to compare.
    drive.identity = Plist::string(info, DiskRules::kIdentityKey);
    drive.port = Plist::string(info, DiskRules::kPortKey);
    drive.serial = Plist::string(info, DiskRules::kSerialKey);
    return drive;
}

QList<USBDrive> scanDrives()
{
    return listDrives().drives;
}

// The cost grows by one info command per listed disk, and a slow tool can hold up the caller for
// as long as runShell allows each of them.
DriveScan listDrives(bool withInternal)
{
    QList<USBDrive> drives;
    const ShellResult listing = runShell(QStringLiteral("diskutil list -plist external physical"));
    const auto root = plistRoot(listing.out);
    if (!root) {
        // A cancel is no fault of the tool's.
        if (listing.cancelled)
            return {};
        // The problem must not stay empty after a failed listing, because an empty one tells
        // callers that the tool did answer.
        QString why = listing.err.trimmed();
        if (why.isEmpty())
            why = QStringLiteral("the disk tool gave no list of drives (exit status %1)").arg(listing.code);
        return {{}, why};
    }
    const auto entries = Plist::dicts(*root, kAllDisks);
    if (!entries)
        return drives;
    for (const QVariantMap &entry : *entries) {
        const QString id = Plist::string(entry, kDeviceIdentifier);
        if (id.isEmpty())
            continue;
        const auto info = infoOf(id);
        if (!info)
            continue;
        // A drive marked internal is dropped, or, when asked for, returned with the reason it may
        // not be used.
        if (!Plist::boolean(*info, QStringLiteral("Internal")).value_or(false)) {
            drives.append(driveFromInfo(id, *info));
        } else if (withInternal) {
            USBDrive drive = driveFromInfo(id, *info);
            drive.eligible = false;
            drive.excludeReason = QStringLiteral("the disk tool counts it as internal or part of this system");
            drives.append(drive);
        }
    }
    return drives;
}

std::optional<USBDrive> driveAt(const QString &node)
{
    const auto info = infoOf(node);
    // A query by path can succeed with some other identifier in its answer; such a result is not
    // the disk that node names.
    if (!info || Plist::string(*info, kDeviceIdentifier, node) != node)
        return std::nullopt;
    return driveFromInfo(node, *info);
}

std::optional<QString> filesystemType(const QString &mountPath)
{
    // The path travels as one quoted word, so it needs no stripping of quote characters.
    const auto info = infoOf(mountPath);
    if (!info)
        return std::nullopt;
    const auto type = Plist::optString(*info, kFilesystemType);
    if (!type)
        return std::nullopt;
    return type->toLower();
}

QString describeDisk(const QString &node)
{
    QStringList lines;
    // An unreadable identifier gets a line of its own and the walk goes on, so one bad partition
    // does not hide the others.
    const bool listed = forEachListedInfo(node, [&](const QString &id, const std::optional<QVariantMap> &info) {
        if (!info) {
            lines.append(QStringLiteral("  /dev/") + id + QStringLiteral(": unreadable"));
            return false;
        }
        const QString mount = Plist::string(*info, kMountPoint);
        lines.append(QStringLiteral("  /dev/") + id + QStringLiteral(": fs=")
                     + Plist::string(*info, kFilesystemType, QStringLiteral("?")) + QStringLiteral(" name='")
                     + Plist::string(*info, kVolumeName, QStringLiteral("?")) + QStringLiteral("' mounted=")
                     + (mount.isEmpty() ? QStringLiteral("NO") : mount));
        return false;
    });
    if (!listed)
        return QStringLiteral("  /dev/") + node + QStringLiteral(": no diskutil info available");
    if (lines.isEmpty())
        return QStringLiteral("  /dev/") + node + QStringLiteral(": no partitions seen");
    return lines.join(QLatin1Char('\n'));
}

namespace {

// Where a path leads once links are resolved; the cleaned absolute path when it does not exist.
QString resolvedPath(const QString &path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

// Compares text, so both paths should be resolved beforehand. With the folder /Volumes/USB,
// /Volumes/USB/a is below it and /Volumes/USB2 is not.
bool isAtOrBelow(const QString &path, const QString &folder)
{
    if (path == folder)
        return true;
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    return path.startsWith(prefix);
}

// The device of the filesystem mounted at `mount`, when a filesystem is mounted
// there (a plain folder, as on the simulated bay, shares its parent's device).
std::optional<dev_t> mountedDevice(const QString &mount)
{
    struct stat here {};
    struct stat parent {};
    const QByteArray m = QFile::encodeName(mount);
    // Appending /.. asks for the folder that the mount point sits in. For / that is / itself, so
    // the root yields nothing.
    if (::stat(m.constData(), &here) != 0 || ::stat((m + "/..").constData(), &parent) != 0)
        return std::nullopt;
    if (here.st_dev == parent.st_dev)
        return std::nullopt;
    return here.st_dev;
}

} // namespace

// The first disk in the caller's order that holds the path wins. Its volumes are tried in turn, by
// resolved path and then by device number.
std::optional<QString> diskHolding(const QString &path, const QStringList &disks)
{
    const QString target = resolvedPath(path);
    struct stat st {};
    // When the target cannot be examined the comparison by path still runs, but the device test
    // must be skipped, as st holds no device then.
    const bool haveDevice = ::stat(QFile::encodeName(target).constData(), &st) == 0;
    auto holds = [&](const QString &, const std::optional<QVariantMap> &info) {
        const QString mount = info ? Plist::string(*info, kMountPoint) : QString();
        if (!isRealMount(mount))
            return false;
        if (isAtOrBelow(target, resolvedPath(mount)))
            return true;
        const auto dev = haveDevice ? mountedDevice(mount) : std::nullopt;
        return dev && *dev == st.st_dev;
    };
    for (const QString &disk : disks) {
        bool held = false;
        // Here held carries the finding, because the walk returns true for any readable listing.
        // The fallback asks about the disk alone when it could not be listed.
        if (!forEachListedInfo(disk, [&](const QString &id, const std::optional<QVariantMap> &info) {
                held = holds(id, info);
                return held;
            }))
            held = holds(disk, infoOf(disk));
        if (held)
            return disk;
    }
    return std::nullopt;
}

// The drive found stays in the list with a reason instead of being removed. Without a path or
// drives no command is run.
void excludeDriveHolding(QList<USBDrive> &drives, const QString &path)
{
    if (path.isEmpty() || drives.isEmpty())
        return;
    QStringList nodes;
    for (const USBDrive &d : std::as_const(drives))
        nodes << d.node;
    const auto holder = diskHolding(path, nodes);
    if (!holder)
        return;
    for (USBDrive &d : drives) {
        if (d.node == *holder) {
            d.eligible = false;
            d.excludeReason = QStringLiteral("Holds the source folder");
        }
    }
}

// ---- volume operations ----------------------------------------------------

std::optional<QString> findMount(const QString &disk, const QString &label, const QString &expectedFs, double timeout,
                                 const CancelQuery &shouldCancel, double pollInterval)
{
    // Polls one disk until a volume on it is mounted with the expected type or the given label.
    // Either will do because the search is bound to this disk, where scanMountAnywhere demands
    // both.
    QElapsedTimer clock;
    clock.start();
    const auto beforeDeadline = [&] { return clock.nsecsElapsed() < static_cast<qint64>(timeout * 1e9); };
    // A timeout of 0 or less returns before any command is run. Later the deadline is looked at
    // after a whole round, so the call may outlast its timeout.
    if (!beforeDeadline())
        return std::nullopt;

    for (;;) {
        if (shouldCancel && shouldCancel())
            return std::nullopt;

        // The whole disk is tried first, as a filesystem may sit on it without a partition table.
        // The listed identifiers follow, leaving out the disk itself.
        QStringList candidates{disk};
        const auto root = plistRoot(runShell(diskutil(QStringLiteral("list -plist"), disk)).out);
        if (const auto entries = root ? Plist::dicts(*root, kAllDisks) : std::nullopt) {
            const auto add = [&](const QVariantMap &dict) {
                const QString id = Plist::string(dict, kDeviceIdentifier);
                if (!id.isEmpty() && id != disk)
                    candidates.append(id);
            };
            for (const QVariantMap &entry : *entries) {
                for (const QVariantMap &part : Plist::dicts(entry, kPartitions).value_or(QList<QVariantMap>()))
                    add(part);
                add(entry);
            }
        }

        for (const QString &candidate : candidates) {
            const auto info = infoOf(candidate);
            if (!info)
                continue;
            const VolumeFacts v = volumeFacts(*info);
            if (isRealMount(v.mount) && (sameText(v.type, expectedFs) || sameText(v.name, label)))
                return v.mount;
        }

        sleepSeconds(pollInterval);
        if (!beforeDeadline())
            return std::nullopt;
    }
}

std::optional<QString> scanMountAnywhere(const QString &label, const QString &expectedFs,
                                         const QSet<QString> &excluding, const QString &onDisk)
{
    // Goes through the disks in the order of the listing and returns the first mount point that
    // passes all the tests. An empty onDisk lifts the tie to one disk.
    const auto root = plistRoot(runShell(QStringLiteral("diskutil list -plist")).out);
    const auto entries = root ? Plist::dicts(*root, kAllDisks) : std::nullopt;
    if (!entries)
        return std::nullopt;

    QStringList identifiers;
    for (const QVariantMap &entry : *entries)
        collectIdentifiers(entry, identifiers);

    // Compares with sameText instead of a set lookup, which would miss a mount point whose accents
    // are composed in one spelling and decomposed in the other.
    const auto excluded = [&](const QString &mount) {
        for (const QString &taken : excluding) {
            if (sameText(taken, mount))
                return true;
        }
        return false;
    };

    for (const QString &id : identifiers) {
        const auto info = infoOf(id);
        if (!info)
            continue;
        const VolumeFacts v = volumeFacts(*info);
        if (!isRealMount(v.mount) || !sameText(v.name, label) || !sameText(v.type, expectedFs) || excluded(v.mount))
            continue;
        // Comes after the cheap tests because livesOn may run further commands.
        if (!onDisk.isEmpty() && !livesOn(*info, onDisk))
            continue;
        return v.mount;
    }
    return std::nullopt;
}

MountResult mountDisk(const QString &node)
{
    // Joins both output streams, so an explanation is kept whichever one the tool used, and cuts
    // the text between whole characters.
    const ShellResult r = runShell(diskutil(QStringLiteral("mountDisk"), node), kMountLimit);
    return {r.code == 0, firstCharacters((r.out + r.err).trimmed(), 300)};
}

std::optional<QString> ejectDisk(const QString &node, double retryPause)
{
    // From gentle to forceful: two ejects, a plain unmount, then a forced one. The result is the
    // command that worked, by which a caller can tell an ejected disk from one merely unmounted.
    const QStringList attempts{
        diskutil(QStringLiteral("eject"), node),
        diskutil(QStringLiteral("eject"), node),
        diskutil(QStringLiteral("unmountDisk"), node),
        diskutil(QStringLiteral("unmountDisk force"), node),
    };
    for (const QString &command : attempts) {
        const ShellResult r = runShell(command, kEjectLimit);
        if (r.code == 0)
            return command;
        // A cancel must end the series here and not lead on to the forced unmount.
        if (r.cancelled || watchCancels())
            return std::nullopt;
        sleepSeconds(retryPause);
    }
    return std::nullopt;
}

// ---- files and texts ------------------------------------------------------

namespace {

// Walks two paths side by side: the location as the caller spelled it, from which a file is later
// read, and the canonical one, from which its place on the target is cut. One object serves one
// source, since its index and set are not cleared.
struct IndexWalk {
    QString rootPrefix; // canonical source folder followed by "/"
    FileIndex index;
    QSet<QString> listed; // a link to a file of the source resolves to that file's path

    // One dotted part hides the whole path, so .git/config and a/.b/c are both hidden.
    static bool isHiddenRel(const QString &rel)
    {
        for (QStringView part : QStringView(rel).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            if (part.startsWith(QLatin1Char('.')))
                return true;
        }
        return false;
    }

    // A hidden entry is counted and dropped before the set is touched, so a hidden link to a
    // visible file does not keep that file out of the index.
    void add(const QString &full, const QString &rel, qint64 size, bool hiddenAttribute)
    {
        if (hiddenAttribute || isHiddenRel(rel)) {
            ++index.hidden;
            return;
        }
        if (listed.contains(rel))
            return; // the first entry in walk order stands for the file
        listed.insert(rel);
        index.bytes += size;
        index.files.append({full, rel, size});
    }

    // Depth first, in directory order; links are never followed into.
    void walk(const QString &dirPath, const QString &canonicalDir)
    {
        // An empty dirPath stands for the root, so that adding a slash and a name gives /name and
        // not //name. Hidden entries are asked for because add has to count them.
        QDirIterator it(dirPath.isEmpty() ? QStringLiteral("/") : dirPath, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            // A cancel leaves a partial index that looks like a finished one, so callers have to
            // ask cancelRequested() before relying on it.
            if (watchCancels())
                return;
            it.next();
            const QFileInfo entry = it.fileInfo();
            const QString location = dirPath + QLatin1Char('/') + it.fileName();
            if (entry.isSymLink()) {
                // Only a link that ends at a regular file inside the source counts.
                const QFileInfo target(entry.canonicalFilePath());
                const QString resolved = target.filePath();
                if (resolved.isEmpty() || !target.isFile() || target.isSymLink())
                    continue;
                // The prefix ends in a slash, so with the source /data/src a target /data/src2/a
                // is outside. A link leading out is passed over and not counted.
                if (!resolved.startsWith(rootPrefix))
                    continue;
                // The file is read through the link but takes its target's place: a link to
                // docs/a.txt is listed as docs/a.txt, and whichever of the two the walk meets
                // first is kept.
                add(location, resolved.mid(rootPrefix.size()), target.size(), entry.isHidden());
            } else if (entry.isDir()) {
                // Hidden folders are entered too, and their files add to the hidden count one by
                // one.
                walk(location, canonicalDir + QLatin1Char('/') + it.fileName());
            } else if (entry.isFile()) {
                const QString resolved = canonicalDir + QLatin1Char('/') + it.fileName();
                add(location, resolved.mid(rootPrefix.size()), entry.size(), entry.isHidden());
            }
            // FIFOs, sockets and devices are never payload: reading one could block for ever.
        }
    }
};

} // namespace

FileIndex indexFiles(const QString &src)
{
    IndexWalk walk;
    const QFileInfo source(src);
    // A missing source, or one that is no folder, gives the same empty index as a folder without
    // files.
    const QString root = source.canonicalFilePath();
    if (root.isEmpty() || !QFileInfo(root).isDir())
        return {};
    // Locations handed to the copy must not depend on the working directory.
    QString start = source.isRelative() ? QDir::currentPath() + QLatin1Char('/') + src : src;
    while (start.size() > 1 && start.endsWith(QLatin1Char('/')))
        start.chop(1);
    // For the source / the canonical start is empty and the prefix is /; for /data/src the prefix
    // becomes /data/src/.
    const QString canonicalStart = root == QStringLiteral("/") ? QString() : root;
    walk.rootPrefix = canonicalStart + QLatin1Char('/');
    walk.walk(start == QStringLiteral("/") ? QString() : start, canonicalStart);
    return walk.index;
}

namespace {

// A file descriptor closed on every way out.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // The object moved from is left at -1, so the descriptor is closed once.
    Fd(Fd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other) {
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    // Two owners would close the same number twice, the second time perhaps hitting a file opened
    // since.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

QString systemReason(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// XXH3-128 fed piece by piece.
class Hasher {
public:
    Hasher() : m_state(XXH3_createState())
    {
        // The library reports a failed allocation as null. Throwing here lets the other methods
        // use the state without a check.
        if (!m_state)
            throw std::bad_alloc();
        XXH3_128bits_reset(m_state);
    }
    ~Hasher() { XXH3_freeState(m_state); }
    Hasher(const Hasher &) = delete;
    Hasher &operator=(const Hasher &) = delete;
    void add(const char *data, size_t n) { XXH3_128bits_update(m_state, data, n); }
    [[nodiscard]] ContentHash result() const
    {
        const XXH128_hash_t h = XXH3_128bits_digest(m_state);
        return {h.low64, h.high64};
    }

private:
    XXH3_state_t *m_state;
};

QString below(const QString &folder, const QString &name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// The components of a path inside a volume; nothing when it could lead out of it.
std::optional<QStringList> partsOf(const QString &rel)
{
    // Empty parts vanish, so /a//b gives a and b, while a path without parts is refused. This
    // check is of text alone; openFolders is what keeps links from leading out.
    const QStringList parts = rel.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty() || parts.contains(QStringLiteral("..")) || parts.contains(QStringLiteral(".")))
        return std::nullopt;
    return parts;
}

// Opens the folders `parts` below rootFd one by one, making the missing ones
// when asked; a link is never followed, so nothing leaves the root's filesystem.
Fd openFolders(int rootFd, const QStringList &parts, const QString &shownRoot, bool create)
{
    // Works on a duplicate, because dir is replaced and closed as the descent goes on, while the
    // caller's root descriptor must stay open.
    Fd dir(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    if (dir.get() < 0)
        throw CopyError(QStringLiteral("Could not open folder %1: %2").arg(shownRoot, systemReason(errno)));
    QString shown = shownRoot;
    for (const QString &part : parts) {
        shown = below(shown, part);
        const QByteArray name = QFile::encodeName(part);
        // EEXIST is no error, as an earlier file may have made the folder. If something else has
        // the name, the open with O_DIRECTORY refuses it.
        if (create && ::mkdirat(dir.get(), name.constData(), 0777) != 0 && errno != EEXIST)
            throw CopyError(QStringLiteral("Could not create folder %1: %2").arg(shown, systemReason(errno)));
        // Opens one name relative to the folder already held, so O_NOFOLLOW covers each part in
        // turn. With a whole path it would guard the last part alone.
        Fd next(::openat(dir.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0)
            throw CopyError(QStringLiteral("Could not create folder %1: %2").arg(shown, systemReason(errno)));
        dir = std::move(next);
    }
    return dir;
}

void copyInto(const QString &from, int rootFd, const QString &shownRoot, const QString &rel,
              const CancelQuery &isCancelled, const std::function<void(qint64)> &onChunk, ContentHash *hash = nullptr)
{
    // Serves both forms of copyFileChunked. Folders are made first, an existing leaf is removed,
    // and the new file is created and filled chunk by chunk. Failures throw CopyError and a cancel
    // throws CopyCancelled; a file cut short is left for the caller to remove.
    auto parts = partsOf(rel);
    if (!parts)
        throw CopyError(QStringLiteral("Could not copy to %1: not a path inside the volume").arg(below(shownRoot, rel)));
    const QString leaf = parts->takeLast();
    const Fd dir = openFolders(rootFd, *parts, shownRoot, true);
    const QString to = below(shownRoot, parts->isEmpty() ? leaf : parts->join(QLatin1Char('/')) + QLatin1Char('/') + leaf);
    const QByteArray leafName = QFile::encodeName(leaf);

    struct stat existing {};
    if (::fstatat(dir.get(), leafName.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        // A folder there holds files already copied: it is never removed to make room.
        if (S_ISDIR(existing.st_mode))
            throw CopyError(QStringLiteral("Could not replace %1: %2").arg(to, systemReason(EISDIR)));
        // A link goes, not what it points at.
        if (::unlinkat(dir.get(), leafName.constData(), 0) != 0)
            throw CopyError(QStringLiteral("Could not remove existing %1: %2").arg(to, systemReason(errno)));
    } else if (errno != ENOENT) {
        throw CopyError(QStringLiteral("Could not open %1 for writing: %2").arg(to, systemReason(errno)));
    }

    // Declared in this order so that every way out closes the destination first.
    Fd in;
    // O_EXCL makes the open fail if something took the name since the check above, rather than
    // write into it.
    Fd out(::openat(dir.get(), leafName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.get() < 0)
        throw CopyError(QStringLiteral("Could not open %1 for writing: %2").arg(to, systemReason(errno)));
    in = Fd(::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        throw CopyError(QStringLiteral("Could not open %1: %2").arg(from, systemReason(errno)));

    // A chunk is the unit of progress and of cancelling. Its bytes pass through
    // a smaller buffer that stays in the processor's cache: a whole chunk at
    // once was a third slower than cp.
    constexpr qint64 kBufferBytes = 1 << 20;
    QByteArray buffer(kBufferBytes, Qt::Uninitialized);
    std::optional<Hasher> hasher;
    if (hash)
        hasher.emplace();
    for (;;) {
        // Asked once per chunk and before reading, so a cancel waits for at most one chunk to be
        // read and written.
        if (isCancelled && isCancelled())
            throw CopyCancelled();
        // Counts one chunk across several reads of at most 1 MiB, the last of them cut to what the
        // chunk still lacks. A short read just leads to another turn.
        qint64 got = 0;
        while (got < kCopyChunkBytes) {
            const ssize_t n = ::read(in.get(), buffer.data(), size_t(qMin(kBufferBytes, kCopyChunkBytes - got)));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw CopyError(QStringLiteral("Could not read %1: %2").arg(from, systemReason(errno)));
            }
            if (n == 0)
                break;
            // Hashes the bytes as they came from the source, so a comparison with readBackFile's
            // hash shows whether the volume returns the same content.
            if (hasher)
                hasher->add(buffer.constData(), size_t(n));
            // A write may take less than it is offered; the rest is then offered again from where
            // it stopped.
            for (ssize_t written = 0; written < n;) {
                const ssize_t w = ::write(out.get(), buffer.constData() + written, size_t(n - written));
                if (w < 0 && errno == EINTR)
                    continue;
                // A write of 0 bytes sets no errno and could repeat for ever, so it ends the copy
                // as a full disk.
                if (w <= 0)
                    throw CopyError(QStringLiteral("Could not write %1: %2").arg(to, systemReason(w < 0 ? errno : ENOSPC)));
                written += w;
            }
            got += n;
        }
        // A chunk without bytes is the end of the file. An empty file ends here at once: it is
        // created, but onChunk is not called.
        if (got == 0)
            break;
        if (onChunk)
            onChunk(got);
    }
    // Set after the last byte, so an exception leaves the caller's hash as it was.
    if (hasher)
        *hash = hasher->result();
}

} // namespace

void copyFileChunked(const QString &from, const QString &to, const CancelQuery &isCancelled,
                     const std::function<void(qint64)> &onChunk)
{
    // For a plain path: missing parent folders are created and links among them are followed,
    // unlike below a VolumeRoot. The parent then serves copyInto as its root, with the file name
    // as the whole relative path.
    std::error_code ec;
    const QFileInfo target(to);
    const QString parent = target.absolutePath();
    std::filesystem::create_directories(fsPath(parent), ec);
    if (ec)
        throw CopyError(QStringLiteral("Could not create folder %1: %2").arg(parent, reasonOf(ec)));
    const Fd dir(::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        throw CopyError(QStringLiteral("Could not open folder %1: %2").arg(parent, systemReason(errno)));
    copyInto(from, dir.get(), parent, target.fileName(), isCancelled, onChunk);
}

std::unique_ptr<VolumeRoot> VolumeRoot::open(const QString &mountPath, QString *error)
{
    // Notes the device and inode as seen through this descriptor. Later copies start from it and
    // not from the path, so they stay on this volume even if the path comes to lead elsewhere.
    Fd fd(::open(QFile::encodeName(mountPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        if (error)
            *error = systemReason(errno);
        return nullptr;
    }
    // Ownership of the descriptor passes to the object; had fd kept it as well, it would be closed
    // on return.
    return std::unique_ptr<VolumeRoot>(new VolumeRoot(fd.release(), mountPath, st.st_dev, st.st_ino));
}

VolumeRoot::VolumeRoot(int fd, QString mountPath, quint64 device, quint64 inode)
    : m_fd(fd), m_mountPath(std::move(mountPath)), m_device(device), m_inode(inode)
{
}

VolumeRoot::~VolumeRoot()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::optional<QString> VolumeRoot::flush() const
{
    // Covers the whole filesystem that the descriptor is on, so one call after the last file is
    // enough.
    if (::syncfs(m_fd) == 0)
        return std::nullopt;
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool VolumeRoot::stillAtMountPoint() const
{
    struct stat st {};
    if (m_fd < 0 || ::stat(QFile::encodeName(m_mountPath).constData(), &st) != 0)
        return false;
    // After an unmount the path may lead to the bare folder or to another volume, although the
    // descriptor still works. The numbers noted at open tell them apart.
    return quint64(st.st_dev) == m_device && quint64(st.st_ino) == m_inode;
}

void copyFileChunked(const QString &from, const VolumeRoot &root, const QString &rel, const CancelQuery &isCancelled,
                     const std::function<void(qint64)> &onChunk, ContentHash *hash)
{
    if (root.fd() < 0)
        throw CopyError(QStringLiteral("Could not open folder %1").arg(root.mountPath()));
    copyInto(from, root.fd(), root.mountPath(), rel, isCancelled, onChunk, hash);
}

// Failures are reported in the result and not thrown, unlike in the copy. The hash is set at the
// very end, so it counts only with an empty error and no cancel; after a stop the size covers just
// the part read.
ReadBack readBackFile(const VolumeRoot &root, const QString &rel, const CancelQuery &isCancelled,
                      const std::function<void(qint64)> &onChunk)
{
    ReadBack result;
    auto parts = partsOf(rel);
    if (!parts || root.fd() < 0) {
        result.error = systemReason(EINVAL);
        return result;
    }
    const QByteArray leaf = QFile::encodeName(parts->takeLast());
    Fd dir;
    try {
        // Passing false means that nothing is created on the way, so a missing folder is an error
        // here.
        dir = openFolders(root.fd(), *parts, root.mountPath(), false);
    } catch (const CopyError &e) {
        result.error = e.message();
        return result;
    }
    const Fd in(::openat(dir.get(), leaf.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0) {
        result.error = systemReason(errno);
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.error = systemReason(EISDIR);
        return result;
    }
    // Clean pages of a flushed file go; what is read next comes from the drive.
    (void)::posix_fadvise(in.get(), 0, 0, POSIX_FADV_DONTNEED);
    (void)::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    constexpr qint64 kBufferBytes = 1 << 20;
    QByteArray buffer(kBufferBytes, Qt::Uninitialized);
    Hasher hasher;
    for (;;) {
        if (isCancelled && isCancelled()) {
            result.cancelled = true;
            return result;
        }
        // Fills chunks as copyInto does, so a file of the same length makes the same onChunk calls
        // on the way back.
        qint64 got = 0;
        while (got < kCopyChunkBytes) {
            const ssize_t n = ::read(in.get(), buffer.data(), size_t(qMin(kBufferBytes, kCopyChunkBytes - got)));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                result.error = systemReason(errno);
                return result;
            }
            if (n == 0)
                break;
            hasher.add(buffer.constData(), size_t(n));
            got += n;
        }
        if (got == 0)
            break;
        result.size += got;
        if (onChunk)
            onChunk(got);
    }
    // What was read back need not stay in memory.
    (void)::posix_fadvise(in.get(), 0, 0, POSIX_FADV_DONTNEED);
    result.hash = hasher.result();
    return result;
}

// False covers all failures alike, a file already missing included. A folder is not removed, as
// unlinkat gets no AT_REMOVEDIR, and a link goes without its target.
bool removeFile(const VolumeRoot &root, const QString &rel)
{
    auto parts = partsOf(rel);
    if (!parts || root.fd() < 0)
        return false;
    const QByteArray leaf = QFile::encodeName(parts->takeLast());
    try {
        const Fd dir = openFolders(root.fd(), *parts, root.mountPath(), false);
        return ::unlinkat(dir.get(), leaf.constData(), 0) == 0;
    } catch (const CopyError &) {
        return false;
    }
}

// Counts graphemes, so a letter and its combining accent are not cut apart: 2 characters of e,
// U+0301, x, y are e, U+0301, x. A shorter text comes back whole.
QString firstCharacters(const QString &text, int n)
{
    if (n <= 0)
        return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1) {
        if (++count == n)
            return text.left(finder.position());
    }
    return text;
}

// Counts boundaries back from the end; the n-th one is where the result starts, so accents stay
// with their letters here too.
QString lastCharacters(const QString &text, int n)
{
    if (n <= 0)
        return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    int count = 0;
    while (finder.toPreviousBoundary() != -1) {
        if (++count == n)
            return text.mid(finder.position());
    }
    return text;
}

namespace {

// Marks are let through because an accent may come as a character of its own; dropping them would
// turn e plus U+0301 into a bare e.
bool isLabelCharacter(char32_t ch)
{
    if (ch == U'_' || ch == U'-')
        return true;
    switch (QChar::category(ch)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}

} // namespace

namespace {

// A name as a case-insensitive filesystem compares it: canonically composed
// and case-folded, so "café" composed and decomposed, or "Docs" and "docs", are one.
QString nameKey(const QString &path)
{
    return path.normalized(QString::NormalizationForm_D).toCaseFolded().normalized(QString::NormalizationForm_C);
}

// Characters FAT32 and exFAT cannot hold in a name ("/" separates the path).
bool hasFatForbiddenChar(const QString &rel)
{
    static const QString forbidden = QStringLiteral("\"*:<>?\\|");
    // Testing UTF-16 units is enough, since the halves of a surrogate pair lie far above the
    // characters looked for.
    return std::any_of(rel.cbegin(), rel.cend(), [](QChar c) { return c.unicode() < 0x20 || forbidden.contains(c); });
}

} // namespace

// Returns the first problem in index order. The clash test applies to all targets, the size test
// to FAT32 and the character test to both FAT kinds.
std::optional<QString> payloadProblem(const FileIndex &index, TargetFilesystem fs)
{
    const QString fsName = fs.displayName();
    const bool fat32 = fs == TargetFilesystem::fat32;
    const bool fatNames = fat32 || fs == TargetFilesystem::exFAT;
    // Path (and every folder on it) as a case-insensitive filesystem sees it,
    // with its first spelling and whether that was a folder.
    struct Seen {
        QString path;
        bool folder;
    };
    QHash<QString, Seen> byKey;
    byKey.reserve(index.files.size());
    for (const auto &file : index.files) {
        if (fat32 && file.size > kFat32MaxFileBytes) {
            return file.rel + QStringLiteral(" is ") + formatBytes(file.size)
                   + QStringLiteral(" — too large for MS-DOS (FAT32), which stores at most 4 GB per file.");
        }
        const QStringList parts = file.rel.split(QLatin1Char('/'));
        QString path;
        // Enters each leading part of the path and not just the file, so that a file notes meets
        // the folder of Notes/x.txt. In a/b/c.txt, a and a/b count as folders and the whole as a
        // file.
        for (qsizetype k = 0; k < parts.size(); ++k) {
            path = k == 0 ? parts[k] : path + QLatin1Char('/') + parts[k];
            const bool folder = k + 1 < parts.size();
            const QString key = nameKey(path);
            const auto earlier = byKey.constFind(key);
            if (earlier == byKey.cend()) {
                byKey.insert(key, {path, folder});
                continue;
            }
            // Two folders that differ in case merge into one, and nothing is lost.
            if (folder && earlier->folder)
                continue;
            // The same file listed twice is no clash, but one spelling used for both a file and a
            // folder is, and falls through.
            if (earlier->path == path && earlier->folder == folder)
                continue;
            // Docs/a.txt and docs/A.txt end here: their folders merged, but both files have the
            // key docs/a.txt.
            return earlier->path + QStringLiteral(" and ") + path + QStringLiteral(" differ only in letter case; ") + fsName
                   + QStringLiteral(" would keep only one of them.");
        }
        if (fatNames && hasFatForbiddenChar(file.rel)) {
            return file.rel + QStringLiteral(" has a name that ") + fsName
                   + QStringLiteral(" cannot store (it holds one of \" * : < > ? \\ | or a control character).");
        }
    }
    return std::nullopt;
}

namespace {

constexpr qint64 kKiB = 1024;
constexpr qint64 kMiB = 1024 * kKiB;
constexpr qint64 kGiB = 1024 * kMiB;

// Needs n of 0 or more and a positive unit. With 4096, 5000 gives 8192, 8192 stays and 0 stays 0.
qint64 roundUp(qint64 n, qint64 unit) { return (n + unit - 1) / unit * unit; }

// Bytes between the start of the disk and the end of the one data partition.
qint64 partitionBytes(qint64 diskBytes)
{
    // A GUID map aligned to 1 MiB, with its backup at the end of the disk.
    qint64 mapBytes = 2 * kMiB;
#ifdef Q_OS_MACOS
    mapBytes += 200 * kMiB; // the EFI partition the platform's tool adds first
#endif
    // A disk smaller than the map gives 0, not a negative size for the later sums to carry on.
    return std::max<qint64>(0, diskBytes - mapBytes);
}

// The allocation unit the formatters used here pick by default for a volume
// of this size (exfatprogs, dosfstools; 4 KiB blocks for the Apple formats).
qint64 unitFor(TargetFilesystem fs, qint64 volumeBytes)
{
    switch (fs.value()) {
    case TargetFilesystem::exFAT:
        // A size on a bound belongs to the larger class: exactly 32 GiB gets 128 KiB units.
        return volumeBytes < 256 * kMiB ? 4 * kKiB : volumeBytes < 32 * kGiB ? 32 * kKiB : 128 * kKiB;
    case TargetFilesystem::fat32:
        // Small volumes may be made FAT16, with larger clusters: count those.
        return volumeBytes < 512 * kMiB ? 8 * kKiB
             : volumeBytes < 8 * kGiB  ? 4 * kKiB
             : volumeBytes < 16 * kGiB ? 8 * kKiB
             : volumeBytes < 32 * kGiB ? 16 * kKiB
                                       : 32 * kKiB;
    case TargetFilesystem::apfs:
    case TargetFilesystem::hfsPlus:
        break;
    }
    return 4 * kKiB;
}

// What the filesystem keeps for itself on a partition of this size.
qint64 structureBytes(TargetFilesystem fs, qint64 volumeBytes, qint64 unit)
{
    // For 1 GiB of exFAT with 32 KiB units there are 32768 units. The FAT's 131080 bytes round up
    // to 1 MiB, and the bitmap and the table take one unit each, so with the first MiB 2 MiB and
    // 64 KiB are kept.
    const qint64 units = volumeBytes / unit;
    switch (fs.value()) {
    case TargetFilesystem::exFAT:
        // Boot regions and the FAT, each area aligned to 1 MiB; then the
        // allocation bitmap and the up-case table in the cluster heap.
        return kMiB + roundUp(4 * (units + 2), kMiB) + roundUp((units + 7) / 8, unit) + roundUp(5836, unit);
    // Four bytes per cluster plus two reserved entries: 1 GiB in 4 KiB clusters has 262144, so one
    // FAT takes 1048584 bytes, rounded up to 1049088.
    case TargetFilesystem::fat32:
        // Reserved sectors and alignment, then two copies of the FAT.
        return kMiB + 2 * roundUp(4 * (units + 2), 512);
    case TargetFilesystem::apfs:
    case TargetFilesystem::hfsPlus:
        break;
    }
    // Journal, catalogue and allocation maps: an allowance, not a count.
    return 16 * kMiB + volumeBytes / 200;
}

} // namespace

// The message names the unit because many small files can need far more than their sizes add up
// to.
std::optional<QString> spaceProblem(const FileIndex &index, TargetFilesystem fs, qint64 diskBytes, const QString &node)
{
    const SpaceNeed need = spaceNeed(index, fs, diskBytes);
    if (need.fits())
        return std::nullopt;
    return QStringLiteral("Payload needs ") + formatBytes(need.needed) + QStringLiteral(" on a fresh ") + fs.displayName()
           + QStringLiteral(" volume on /dev/") + node + QStringLiteral(" (every file rounded up to ")
           + formatBytes(need.unitBytes) + QStringLiteral(", folders included), which leaves ") + formatBytes(need.room)
           + QStringLiteral(" for files.");
}

// Takes the map and the filesystem's structures off the disk's size, then adds up files and
// folders in whole units. One file docs/a.txt of 1 byte on exFAT with 32 KiB units needs 96 KiB: a
// unit each for the file, for docs and for the root.
SpaceNeed spaceNeed(const FileIndex &index, TargetFilesystem fs, qint64 diskBytes)
{
    SpaceNeed need;
    const qint64 volume = partitionBytes(diskBytes);
    need.unitBytes = unitFor(fs, volume);
    need.room = std::max<qint64>(0, volume - structureBytes(fs, volume, need.unitBytes));

    // Every folder (the root too) holds one entry per child: 32-byte records,
    // one more for each 13 (FAT) or 15 (exFAT) characters of the name.
    const qint64 perRecord = fs == TargetFilesystem::fat32 ? 13 : 15;
    QHash<QString, qint64> folderBytes;
    QSet<QString> counted;
    const auto addEntry = [&](const QString &path) {
        // A folder comes up again for further files below it but has one entry in its parent.
        if (counted.contains(path))
            return;
        counted.insert(path);
        // Without a slash this is -1: the parent is then the root, whose key is the empty string,
        // and the length works out as the full size of the path.
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        const QString parent = slash < 0 ? QString() : path.left(slash);
        const qint64 nameLength = path.size() - slash - 1;
        // Two records for the entry plus those for its name. A name of 14 characters takes 128
        // bytes on FAT32, with two name records, and 96 on exFAT, with one.
        folderBytes[parent] += 32 * (2 + (nameLength + perRecord - 1) / perRecord);
    };
    folderBytes.insert(QString(), 0);
    for (const IndexedFile &file : index.files) {
        need.needed += roundUp(file.size, need.unitBytes);
        addEntry(file.rel);
        // Goes through the folders from the top: a/b/c.txt gives a, then a/b.
        for (qsizetype at = file.rel.indexOf(QLatin1Char('/')); at > 0; at = file.rel.indexOf(QLatin1Char('/'), at + 1)) {
            const QString folder = file.rel.left(at);
            if (!folderBytes.contains(folder))
                folderBytes.insert(folder, 0);
            addEntry(folder);
        }
    }
    // The max gives one unit to a folder whose records add up to 0, as with the root of an empty
    // index, where roundUp alone would give 0.
    for (const qint64 bytes : std::as_const(folderBytes))
        need.needed += std::max(need.unitBytes, roundUp(bytes, need.unitBytes));
    return need;
}

// Cuts to 11 characters for all filesystems, whatever their own limits, and falls back to a fixed
// name when nothing is left.
QString sanitizeLabel(const QString &typed)
{
    QString kept;
    for (char32_t ch : typed.toUcs4()) {
        if (isLabelCharacter(ch))
            kept.append(QString::fromUcs4(&ch, 1));
    }
    kept = firstCharacters(kept, 11);
    return kept.isEmpty() ? QStringLiteral("USB_DRIVE") : kept;
}

QString finalLabel(const QString &typed, TargetFilesystem fs)
{
    QString label = sanitizeLabel(typed.trimmed());
    if (fs == TargetFilesystem::fat32) {
        // Upper case may lengthen it ("ß" becomes "SS"); an accented letter
        // FAT's formatter cannot write keeps its base letter ("É" becomes "E"),
        // anything else it cannot write is left out, so the preview shows what
        // the volume gets.
        QString writable;
        // Composing joins a letter with its accent, so É arrives as one code point and is judged
        // as a whole.
        for (char32_t ch : label.toUpper().normalized(QString::NormalizationForm_C).toUcs4()) {
            if (DiskRules::fatCanWrite(ch)) {
                writable.append(QString::fromUcs4(&ch, 1));
                continue;
            }
            // É splits into E and a non-spacing mark, so E is kept. Ø has no such decomposition,
            // so there is one part and the letter is dropped.
            const auto parts = QString::fromUcs4(&ch, 1).normalized(QString::NormalizationForm_D).toUcs4();
            const bool accented = parts.size() > 1 && DiskRules::fatCanWrite(parts.first())
                                  && std::all_of(parts.cbegin() + 1, parts.cend(), [](char32_t c) {
                                         return QChar::category(c) == QChar::Mark_NonSpacing;
                                     });
            if (accented)
                writable.append(QChar(char16_t(parts.first())));
        }
        label = writable;
    }
    // The cut to 11 characters may not be enough: ßßßßßß passes it with 6 letters but becomes 12
    // times S, one more than FAT32 takes.
    const qsizetype limit = DiskRules::volumeNameLimit(fs);
    if (!label.isEmpty() && DiskRules::volumeNameLength(label, fs) <= limit)
        return label;
    // Whole characters only, so the preview shows exactly what the volume gets.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, label);
    // Keeps the last boundary whose text is within the limit, measured in the filesystem's own
    // units. It stays 0 for an empty label, which then gets the fixed name.
    qsizetype fits = 0;
    while (finder.toNextBoundary() != -1 && DiskRules::volumeNameLength(label.left(finder.position()), fs) <= limit)
        fits = finder.position();
    return fits > 0 ? label.left(fits) : QStringLiteral("USB_DRIVE");
}

// Judges the label as it is, where finalLabel repairs one, and returns the text of the first test
// that fails.
std::optional<QString> labelProblem(const QString &label, TargetFilesystem fs)
{
    const QString quoted = QLatin1Char('\'') + label + QLatin1Char('\'');
    if (label.isEmpty())
        return QStringLiteral("The volume label is empty.");
    const auto chars = label.toUcs4();
    if (!std::all_of(chars.cbegin(), chars.cend(), isLabelCharacter))
        return QStringLiteral("The label ") + quoted
            + QStringLiteral(" holds characters other than letters, digits, \"_\" and \"-\".");
    if (fs == TargetFilesystem::fat32 && !std::all_of(chars.cbegin(), chars.cend(), DiskRules::fatCanWrite))
        return QStringLiteral("The label ") + quoted + QStringLiteral(" holds characters ") + fs.displayName()
            + QStringLiteral(" cannot store.");
    const qsizetype limit = DiskRules::volumeNameLimit(fs);
    // Counts stored units and not characters: on exFAT a letter beyond U+FFFF takes two of the 11,
    // so six such letters are refused.
    if (const qsizetype n = DiskRules::volumeNameLength(label, fs); n > limit)
        return QStringLiteral("The label %1 takes %2 %3; %4 volume names hold at most %5.")
            .arg(quoted)
            .arg(n)
            .arg(DiskRules::volumeNameUnit(fs), fs.displayName())
            .arg(limit);
    return std::nullopt;
}

// printf's "%.Nf" in the C locale, whatever locale the application runs in:
// halves round to even, as printf does, where QString::asprintf rounds them up.
QString formatFixed(double value, int decimals)
{
    // No terminator is written, so the length comes from res.ptr, and the text has to fit in 64
    // characters. A value of 2.5 without decimals gives 2.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    return QString::fromLatin1(buf, res.ptr - buf);
}

// An i in the unit makes it binary: 1.5 GB is 1,500,000,000 and 4 KiB or 4Ki is 4096. A bare
// number or B means bytes, and a sign or a comma does not match.
std::optional<qint64> parseSize(const QString &text)
{
    static const QRegularExpression re(QStringLiteral("^\\s*(\\d+(?:\\.\\d+)?)\\s*([KMGT]i?B?|B)?\\s*$"),
                                       QRegularExpression::CaseInsensitiveOption);
    const auto m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    double n = m.captured(1).toDouble();
    const QString unit = m.captured(2).toUpper();
    if (!unit.isEmpty() && unit != u"B") {
        const double base = unit.contains(QLatin1Char('I')) ? 1024.0 : 1000.0;
        // The place in KMGT gives the power: K is 0 + 1 and T is 3 + 1.
        const int power = int(QStringLiteral("KMGT").indexOf(unit.at(0))) + 1;
        for (int i = 0; i < power; ++i)
            n *= base;
    }
    // The bound stays below the largest qint64, about 9.22e18, since converting a double beyond
    // that is undefined. Fractions of a byte are cut off.
    if (n < 0 || n > 9.0e18)
        return std::nullopt;
    return qint64(n);
}

// Divides by powers of 1024 although it writes GB, MB and KB, so parseSize does not reverse it:
// 1,500,000,000 prints as 1.4 GB.
QString formatBytes(qint64 n)
{
    const double d = static_cast<double>(n);
    if (n >= 1073741824LL)
        return formatFixed(d / 1073741824.0, 1) + QStringLiteral(" GB");
    // The bounds are tested before rounding, so 1048575 prints as 1024 KB and not as 1 MB.
    if (n >= 1048576LL)
        return formatFixed(d / 1048576.0, 0) + QStringLiteral(" MB");
    if (n >= 1024LL)
        return formatFixed(d / 1024.0, 0) + QStringLiteral(" KB");
    return QString::number(n) + QStringLiteral(" B");
}

// An accent may be composed in one text and decomposed in the other, but case counts: Docs and
// docs differ.
bool sameText(const QString &a, const QString &b)
{
    return a == b || a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

// ---- filesystems this computer can create ---------------------------------

QList<FilesystemSupport> parseFilesystems(const ShellResult &answer)
{
    QList<FilesystemSupport> result;
    // A failed command, or a root that is no list, leaves nothing to judge by, and the filesystems
    // are then all reported as creatable.
    const auto root = answer.code == 0 ? Plist::parse(answer.out.toUtf8()) : std::nullopt;
    const bool listed = root && root->typeId() == QMetaType::QVariantList;
    QList<QVariantMap> entries;
    if (listed) {
        for (const QVariant &v : root->toList()) {
            if (v.typeId() == QMetaType::QVariantMap)
                entries.append(v.toMap());
        }
    }
    const QString cannot = QStringLiteral("Cannot be created on this computer.");
    for (const TargetFilesystem fs : TargetFilesystem::allCases()) {
        FilesystemSupport support{fs, true, QString()};
        if (listed) {
            const auto match = std::find_if(entries.cbegin(), entries.cend(), [&](const QVariantMap &e) {
                return Plist::string(e, QStringLiteral("Personality")).trimmed().compare(fs.eraseFormat(), Qt::CaseInsensitive) == 0;
            });
            // Missing from a readable listing means not creatable, while an entry without the
            // Available key counts as creatable.
            if (match == entries.cend()) {
                support = {fs, false, cannot};
            } else if (Plist::boolean(*match, QStringLiteral("Available")).value_or(true) == false) {
                const QString why = Plist::string(*match, QStringLiteral("UnavailableReason")).trimmed();
                support = {fs, false, why.isEmpty() ? cannot : why};
            }
        }
        result.append(support);
    }
    return result;
}

QList<FilesystemSupport> listFilesystems()
{
    return parseFilesystems(runShell(QStringLiteral("diskutil listFilesystems -plist")));
}

} // namespace DiskService
