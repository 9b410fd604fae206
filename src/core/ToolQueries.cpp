/*
 * Asks the disk tool about disks and volumes and reads its property lists into plain values. Each
 * question is a command line from diskutil() or a fixed one, run by runShell and parsed by
 * plistRoot; exit codes are not looked at, so an answer counts only if its output holds a
 * dictionary. The listing functions pass identifiers to a callback, and livesOn asks further
 * questions to trace a volume back to its disk. Commands run one after another on the calling
 * thread, under its watch.
 */
#include "ToolQueries.h"

#include "DiskRules.h"
#include "Plist.h"
#include "Shell.h"
#include "Texts.h"

namespace DiskService::ToolQueries {

QString diskutil(const QString &verb, const QString &word)
{
    // Only the word is quoted; the verb goes in as it is, so it can carry options such as "info
    // -plist" but must never hold outside text.
    return QStringLiteral("diskutil ") + verb + QLatin1Char(' ') + shellQuote(word);
}

std::optional<QVariantMap> infoOf(const QString &identifierOrPath)
{
    return plistRoot(runShell(diskutil(QStringLiteral("info -plist"), identifierOrPath)).out);
}

bool isRealMount(const QString &mountPoint)
{
    return !mountPoint.isEmpty() && !sameText(mountPoint, QStringLiteral("/"));
}

VolumeFacts volumeFacts(const QVariantMap &info)
{
    // The order must follow the fields of VolumeFacts: all are strings, so a swap would still
    // compile. A missing key gives "".
    return {Plist::string(info, kMountPoint), Plist::string(info, kFilesystemType).toLower(),
            Plist::string(info, kVolumeName)};
}

void collectIdentifiers(const QVariantMap &entry, QStringList &out)
{
    const QString id = Plist::string(entry, kDeviceIdentifier);
    if (!id.isEmpty())
        out.append(id);
    // A missing array counts as empty, which ends the recursion. A disk4 with two partitions gives
    // disk4, disk4s1, disk4s2, appended to whatever the list already holds.
    for (const QVariantMap &part : Plist::dicts(entry, kPartitions).value_or(QList<QVariantMap>()))
        collectIdentifiers(part, out);
    for (const QVariantMap &vol : Plist::dicts(entry, kApfsVolumes).value_or(QList<QVariantMap>()))
        collectIdentifiers(vol, out);
    for (const QVariantMap &vol : Plist::dicts(entry, DiskRules::kStackedKey).value_or(QList<QVariantMap>()))
        collectIdentifiers(vol, out);
}

// Runs "diskutil list -plist" (with `target`, when given) and hands every
// identifier it names, in DiskRules::identifiersOf order, to `visit` until
bool forEachListed(const QString &target, const std::function<bool(const QString &)> &visit)
{
    const QString command = target.isEmpty() ? QStringLiteral("diskutil list -plist")
                                             : diskutil(QStringLiteral("list -plist"), target);
    const auto root = plistRoot(runShell(command).out);
    const auto entries = root ? Plist::dicts(*root, kAllDisks) : std::nullopt;
    // False means only that the listing was unreadable. A visitor that stopped early and one that
    // saw everything both end in true, so a caller must record a match inside the visitor.
    if (!entries)
        return false;
    for (const QVariantMap &entry : *entries) {
        for (const QString &id : DiskRules::identifiersOf(entry)) {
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
    // Each info command runs just before its visit, so stopping early spares the remaining ones.
    return forEachListed(target, [&](const QString &id) { return visit(id, infoOf(id)); });
}

// A volume belongs to `disk` when the disk is its parent, or when it sits in
bool livesOn(const QVariantMap &volumeInfo, const QString &disk)
{
    const QString parent = Plist::string(volumeInfo, QStringLiteral("ParentWholeDisk"));
    if (parent.isEmpty())
        return false;
    if (sameText(parent, disk))
        return true;
    // An APFS volume names its container's synthesized disk as parent, not the stick: for a volume
    // on disk5 whose store is disk4s2, the store's own parent leads to disk4.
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

} // namespace DiskService::ToolQueries
