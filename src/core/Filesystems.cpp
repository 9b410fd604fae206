/*
 * Works out which target filesystems this computer can create by matching the property list from
 * diskutil against the known cases. The result has one entry per case, in the order of allCases().
 */
#include "Filesystems.h"

#include "Plist.h"

namespace DiskService {

// ---- filesystems this computer can create ---------------------------------

QList<FilesystemSupport> parseFilesystems(const ShellResult &answer)
{
    QList<FilesystemSupport> result;
    const auto root = answer.code == 0 ? Plist::parse(answer.out.toUtf8()) : std::nullopt;
    // A failed command, unreadable output or a top level that is not a list leaves this false, and
    // then all cases are reported as available: only an actual list can rule one out.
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
            if (match == entries.cend()) {
                support = {fs, false, cannot};
            } else if (Plist::boolean(*match, QStringLiteral("Available")).value_or(true) == false) {
                // Reached only when Available is explicitly false; an entry without that key
                // counts as available. The system's own reason is preferred to the general text.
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
