/*
 * Holds the rules on volume names, filesystem names and disk identity as plain functions of their
 * arguments. volumeNameProblem is the centre of the name rules: it checks characters first, then
 * measures the name with volumeNameLength, which for HFS+ goes through hfsStoredName, and compares
 * that with volumeNameLimit. The type functions translate between two vocabularies through one
 * small table, while sameDisk and identifiersOf serve the code that reads disk listings.
 */
#include "DiskRules.h"

#include <QRegularExpression>

#include "Plist.h"

#include <algorithm>

namespace DiskRules {

namespace {

bool isControl(char32_t ch) { return ch < 0x20 || ch == 0x7F; }

} // namespace

// The range test comes before the lookup, so the conversion to QChar meets nothing above 0x7E.
// Spaces and lower-case letters pass.
bool fatCanWrite(char32_t ch)
{
    static const QString forbidden = QStringLiteral("\"*+,./:;<=>?[\\]|");
    // FAT keeps names in code page 850, but Debian's dosfstools 4.2 (mkfs.fat
    // and fatlabel alike) refuses every converted byte past 0x7F, calling it
    // "below 0x20": only printable ASCII ever reaches a stick.
    return ch >= 0x20 && ch < 0x7F && !forbidden.contains(QChar(ch));
}

bool isUsbPortPath(const QString &text)
{
    static const QRegularExpression port(QStringLiteral("^[0-9]+-[0-9]+(\\.[0-9]+)*$"));
    return port.match(text).hasMatch();
}

qsizetype volumeNameLimit(TargetFilesystem fs)
{
    return fs == TargetFilesystem::fat32 || fs == TargetFilesystem::exFAT ? 11 : 255;
}

QString volumeNameUnit(TargetFilesystem fs)
{
    return fs == TargetFilesystem::fat32 ? QStringLiteral("bytes") : QStringLiteral("UTF-16 units");
}

// Text between kept characters is gathered into a run and decomposed together, because
// normalisation also orders neighbouring combining marks and cannot do that one character at a
// time. U+00E9 becomes e plus U+0301, two units, while U+212B lies in a kept span and stays one.
QString hfsStoredName(const QString &name)
{
    auto keptWhole = [](char32_t c) {
        return (c >= 0x2000 && c <= 0x2FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FAFF);
    };
    const auto chars = name.toUcs4();
    QString out, run;
    for (const char32_t c : chars) {
        if (keptWhole(c)) {
            out += run.normalized(QString::NormalizationForm_D, QChar::Unicode_3_2);
            run.clear();
            out += QString::fromUcs4(&c, 1);
        } else {
            run += QString::fromUcs4(&c, 1);
        }
    }
    // The last run has no kept character after it to flush it.
    return out + run.normalized(QString::NormalizationForm_D, QChar::Unicode_3_2);
}

qsizetype volumeNameLength(const QString &name, TargetFilesystem fs)
{
    // FAT's code page takes one byte a character; the others count UTF-16
    // units, HFS+ those of the decomposed name it stores.
    if (fs == TargetFilesystem::fat32)
        return name.toUcs4().size();
    return fs == TargetFilesystem::hfsPlus ? hfsStoredName(name).size() : name.size();
}

// An empty name passes, so a caller that needs one must check for that itself.
std::optional<QString> volumeNameProblem(const QString &name, TargetFilesystem fs)
{
    const auto chars = name.toUcs4();
    if (std::any_of(chars.cbegin(), chars.cend(), isControl))
        return QStringLiteral("a volume name cannot contain control characters");
    if (fs == TargetFilesystem::fat32) {
        const auto bad = std::find_if(chars.cbegin(), chars.cend(), [](char32_t c) { return !fatCanWrite(c); });
        if (bad != chars.cend())
            return QStringLiteral("%1 volume names cannot hold \"%2\"").arg(fs.displayName(), QString::fromUcs4(&*bad, 1));
    }
    if (fs == TargetFilesystem::hfsPlus && name.contains(QLatin1Char(':')))
        return QStringLiteral("%1 volume names cannot hold \":\"").arg(fs.displayName());
    const qsizetype n = volumeNameLength(name, fs);
    const qsizetype limit = volumeNameLimit(fs);
    // A name exactly at the limit fits. On HFS+ 127 letters U+00E9 take 254 units and pass; 128
    // take 256 and do not.
    if (n > limit)
        return QStringLiteral("%1 volume names hold at most %2 %3; \"%4\" takes %5")
            .arg(fs.displayName())
            .arg(limit)
            .arg(volumeNameUnit(fs), name)
            .arg(n);
    return std::nullopt;
}

namespace {

// Linux's names and the platform tool's, where they differ.
struct FsName {
    QStringView linuxName;
    QStringView platformName;
};
constexpr FsName kFsNames[] = {{u"vfat", u"msdos"}, {u"hfsplus", u"hfs"}};

} // namespace

QString platformFsType(const QString &linuxType)
{
    for (const FsName &n : kFsNames) {
        if (linuxType == n.linuxName)
            return n.platformName.toString();
    }
    return linuxType;
}

QString linuxFsType(const QString &platformType)
{
    for (const FsName &n : kFsNames) {
        if (platformType == n.platformName)
            return n.linuxName.toString();
    }
    return platformType;
}

// The comparison is exact, so the type must be spelled as volumeType spells it; hfs is accepted
// besides.
std::optional<TargetFilesystem> fromPlatformType(const QString &platformType)
{
    if (platformType == u"hfs")
        return TargetFilesystem::hfsPlus;
    for (const TargetFilesystem fs : TargetFilesystem::allCases()) {
        if (fs.volumeType() == platformType)
            return fs;
    }
    return std::nullopt;
}

bool sameDisk(const USBDrive &picked, const USBDrive &now)
{
    if (picked.node != now.node)
        return false;
    // When just one side has an identity the disks count as different. Falling back to name and
    // size there could accept another stick of the same kind.
    if (!picked.identity.isEmpty() || !now.identity.isEmpty())
        return picked.identity == now.identity;
    return picked.display == now.display && picked.sizeBytes == now.sizeBytes;
}

// The whole disk comes last, so a search that stops at the first hit sees the volumes before the
// disk itself. Entries without an identifier are dropped.
QStringList identifiersOf(const QVariantMap &listEntry)
{
    QStringList out;
    for (const QString &key : {QStringLiteral("Partitions"), QStringLiteral("APFSVolumes"), kStackedKey}) {
        for (const QVariantMap &part : Plist::dicts(listEntry, key).value_or(QList<QVariantMap>())) {
            const QString id = Plist::string(part, QStringLiteral("DeviceIdentifier"));
            if (!id.isEmpty())
                out.append(id);
        }
    }
    const QString id = Plist::string(listEntry, QStringLiteral("DeviceIdentifier"));
    if (!id.isEmpty())
        out.append(id);
    return out;
}

} // namespace DiskRules
