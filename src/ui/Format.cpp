/*
 * Thin static adapters that give QML the size, place and filesystem texts of other modules, so
 * that rounding and wording are decided elsewhere.
 */
#include "Format.h"

#include "DiskService.h"
#include "PlatformTexts.h"
#include "Types.h"

#include <QVariantMap>

QString Format::bytes(qint64 n) { return DiskService::formatBytes(n); }

QString Format::capacity(qint64 sizeBytes)
{
    return DiskService::driveSize(sizeBytes);
}

QString Format::onThisComputer() { return PlatformText::text(PlatformText::OnYourMac); }
QString Format::chooseFromThisComputer() { return PlatformText::text(PlatformText::ChooseFromYourMac); }
QString Format::nameInFileManager() { return PlatformText::text(PlatformText::NameInFileManager); }

QString Format::filesystemName(const QString &raw)
{
    // An unknown raw value gives no filesystem, hence the empty name.
    const auto fs = TargetFilesystem::fromRawValue(raw);
    return fs ? fs->displayName() : QString();
}

QVariantList Format::filesystems()
{
    QVariantList list;
    // The order is that of allCases(), and each "id" is a raw value that filesystemName() accepts
    // back.
    for (const TargetFilesystem fs : TargetFilesystem::allCases()) {
        list.append(QVariantMap{{QStringLiteral("id"), fs.rawValue()},
                                {QStringLiteral("displayName"), fs.displayName()},
                                {QStringLiteral("summary"), fs.summary()}});
    }
    return list;
}
