/*
 * Asks the disk tool about one drive's volumes and changes their mount state, by running command
 * lines and reading their exit code or plist answer. The two searches share a pattern: list
 * identifiers, query each one, and accept a volume only when mount, name and type all fit. Nothing
 * is cached between calls, so an answer holds only for the moment it was given. Failure comes back
 * as a value: an empty optional, a reason text or a false flag.
 */
#include "Volumes.h"

#include "DiskRules.h"
#include "Plist.h"
#include "Texts.h"
#include "ToolQueries.h"

#include <QElapsedTimer>
#include <QThread>

namespace DiskService {

using namespace ToolQueries;

namespace {

// Starts from a copy of the thread's current watch, so its cancel query, time scale and other
// variables carry over; without one, a default watch is used.
CommandWatch watchHeldTo(const USBDrive &drive)
{
    const CommandWatch *current = currentWatch();
    CommandWatch watch = current ? *current : CommandWatch{};
    // A drive with no recorded identity adds no expectation, so commands then run without this
    // drive's check.
    if (!drive.identity.isEmpty())
        watch.environment.insert(kExpectIdentityVariable, drive.identity);
    return watch;
}

} // namespace

// The watch must be complete before the scope takes its address, which the members' declaration
// order ensures.
HeldToDrive::HeldToDrive(const USBDrive &drive) : m_watch(watchHeldTo(drive)), m_scope(&m_watch) {}

std::optional<QString> volumeNotOnDrive(const VolumeRoot &root, const USBDrive &drive)
{
    // The tool is asked by path, so its answer says something about the held folder only if the
    // path still leads there.
    if (!root.stillAtMountPoint())
        return root.mountPath() + QStringLiteral(" no longer leads to the volume that was verified");
    const HeldToDrive held(drive);
    const ShellResult answer = runShell(diskutil(QStringLiteral("info -plist"), root.mountPath()));
    const auto info = answer.code == 0 ? plistRoot(answer.out) : std::nullopt;
    // A failed command and an unreadable answer both count as "not on the drive": doubt never
    // passes as proof.
    if (!info) {
        const QString why = (answer.err + answer.out).trimmed();
        return QStringLiteral("the disk tool does not place ") + root.mountPath() + QStringLiteral(" on /dev/") + drive.node
            + (why.isEmpty() ? QString() : QStringLiteral(" (") + firstCharacters(why, 300) + QLatin1Char(')'));
    }
    // Serves only the message; livesOn makes the decision.
    const QString parent = Plist::string(*info, QStringLiteral("ParentWholeDisk"));
    // An APFS volume's parent is its container, which sits on the drive.
    if (!livesOn(*info, drive.node))
        return root.mountPath() + QStringLiteral(" is on /dev/") + parent + QStringLiteral(", not on /dev/") + drive.node;
    if (const auto device = Plist::integer(*info, DiskRules::kDeviceNumberKey); device && quint64(*device) != root.device())
        return root.mountPath() + QStringLiteral(" is another filesystem than the one held open");
    return std::nullopt;
}

std::optional<QString> findMount(const QString &disk, const QString &label, const QString &expectedFs, double timeout,
                                 const CancelQuery &shouldCancel, double pollInterval)
{
    QElapsedTimer clock;
    clock.start();
    // Compared in nanoseconds, so fractions count: a timeout of 0.5 gives 500,000,000. Zero or
    // less returns before any command runs.
    const auto beforeDeadline = [&] { return clock.nsecsElapsed() < static_cast<qint64>(timeout * 1e9); };
    if (!beforeDeadline())
        return std::nullopt;

    for (;;) {
        if (shouldCancel && shouldCancel())
            return std::nullopt;

        QStringList candidates{disk};
        // The exit code is ignored here; without a readable list, the disk itself is still tried
        // as the only candidate.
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
            // Both, never either: a volume the drive's new owner brought has a type too.
            if (isRealMount(v.mount) && sameText(v.type, expectedFs) && sameText(v.name, label))
                return v.mount;
        }

        // The deadline is tested after the pause, so a positive timeout gets at least one full
        // pass unless cancelled, and a pass already begun is finished even if it overruns.
        pauseUnlessCancelled(pollInterval);
        if (!beforeDeadline())
            return std::nullopt;
    }
}

// The first match in list order wins. When two sticks share a label, passing the first one's mount
// in `excluding` is what lets the second be found.
std::optional<QString> scanMountAnywhere(const QString &label, const QString &expectedFs,
                                         const QSet<QString> &excluding, const QString &onDisk)
{
    const auto root = plistRoot(runShell(QStringLiteral("diskutil list -plist")).out);
    const auto entries = root ? Plist::dicts(*root, kAllDisks) : std::nullopt;
    if (!entries)
        return std::nullopt;

    QStringList identifiers;
    for (const QVariantMap &entry : *entries)
        collectIdentifiers(entry, identifiers);

    // Walks the set instead of using its lookup, so that paths are compared through sameText like
    // names and types.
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
        if (!onDisk.isEmpty() && !livesOn(*info, onDisk))
            continue;
        return v.mount;
    }
    return std::nullopt;
}

// Success means only that the command exited with 0; the caller still has to look for the mount
// point.
MountResult mountDisk(const QString &node)
{
    const ShellResult r = runShell(diskutil(QStringLiteral("mountDisk"), node), kMountLimit);
    return {r.code == 0, firstCharacters((r.out + r.err).trimmed(), 300)};
}

// An empty result covers both a cancel and four failed attempts, so callers must tell them apart
// themselves.
std::optional<QString> ejectDisk(const QString &node, double retryPause)
{
    const QStringList attempts{
        diskutil(QStringLiteral("eject"), node),
        diskutil(QStringLiteral("eject"), node),
        diskutil(QStringLiteral("unmountDisk"), node),
        diskutil(QStringLiteral("unmountDisk force"), node),
    };
    // Gentlest first: force comes last because it can unmount a volume still in use.
    for (const QString &command : attempts) {
        const ShellResult r = runShell(command, kEjectLimit);
        if (r.code == 0)
            return command;
        // Stops here so that a cancel never escalates to the next, harsher command.
        if (r.cancelled || cancelRequested())
            return std::nullopt;
        pauseUnlessCancelled(retryPause);
    }
    return std::nullopt;
}

} // namespace DiskService
