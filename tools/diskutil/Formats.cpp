/*
 * Keeps one constant record per format and finds it by erase name or by reported type. Lookups
 * return copies, so callers can't alter the table. A new format has to be added to all(),
 * fromEraseName() and isKnownType() alike, since each lists the records itself.
 */
#include "Formats.h"

#include "DiskRules.h"

#include <QStringList>

namespace Formats {

namespace {

const Format kExfat{QStringLiteral("exfat"), QStringLiteral("ExFAT"), QStringLiteral("Microsoft Basic Data"),
                    QStringLiteral("Windows_NTFS"), QStringLiteral("ExFAT")};
const Format kMsdos{QStringLiteral("msdos"), QStringLiteral("MS-DOS FAT32"), QStringLiteral("Microsoft Basic Data"),
                    QStringLiteral("DOS_FAT_32"), QStringLiteral("MS-DOS FAT32")};
const Format kApfs{QStringLiteral("apfs"), QStringLiteral("APFS"), QStringLiteral("Apple_APFS"),
                   QStringLiteral("Apple_APFS"), QStringLiteral("APFS")};
const Format kHfs{QStringLiteral("hfs"), QStringLiteral("Mac OS Extended (Journaled)"), QStringLiteral("Apple_HFS"),
                  QStringLiteral("Apple_HFS"), QStringLiteral("HFS+")};

} // namespace

QList<Format> all() { return {kExfat, kMsdos, kApfs, kHfs}; }

std::optional<Format> fromEraseName(const QString &name)
{
    // The names compared below must be lower case: " FAT32 " becomes "fat32" and matches kMsdos.
    const QString n = name.trimmed().toLower();
    if (n == u"exfat")
        return kExfat;
    if (n == u"ms-dos fat32" || n == u"fat32" || n == u"ms-dos")
        return kMsdos;
    if (n == u"apfs")
        return kApfs;
    if (n == u"hfs+" || n == u"jhfs+" || n == u"mac os extended")
        return kHfs;
    return std::nullopt;
}

Format fromType(const QString &type)
{
    for (const Format &f : all()) {
        if (f.type == type)
            return f;
    }
    // An unknown type still gets usable partition types, so callers need no failure path;
    // isKnownType() tells such a record from a real one.
    return Format{type, type, QStringLiteral("Microsoft Basic Data"), QStringLiteral("Windows_NTFS"), type};
}

bool isKnownType(const QString &type)
{
    return QStringList{kExfat.type, kMsdos.type, kApfs.type, kHfs.type}.contains(type);
}

std::optional<QString> labelProblem(const Format &format, const QString &label)
{
    // A type that DiskRules can't map is judged by the APFS naming rules.
    return DiskRules::volumeNameProblem(label, DiskRules::fromPlatformType(format.type).value_or(TargetFilesystem::apfs));
}

} // namespace Formats
