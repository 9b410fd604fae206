#pragma once

#include <QList>
#include <QString>

#include <optional>

// The filesystems our disk utility can create, with the names and partition
// types the platform's tool uses for them.
namespace Formats {

struct Format {
    QString type;        // FilesystemType as reported: exfat, msdos, apfs, hfs
    QString name;        // FilesystemName as reported
    QString gptContent;  // partition type of the volume's partition on a GUID map
    QString mbrContent;  // partition type on a master boot record map
    QString personality; // the name an erase command gives it: ExFAT, MS-DOS FAT32, APFS, HFS+
};

// Every format the tool knows, in the order listFilesystems shows them.
[[nodiscard]] QList<Format> all();

// The format an erase command names: "ExFAT", "MS-DOS FAT32", "APFS", "HFS+",
// matched without regard to case, plus the aliases "FAT32", "MS-DOS",
// "JHFS+" and "Mac OS Extended".
[[nodiscard]] std::optional<Format> fromEraseName(const QString &name);

// The format a volume reports as its FilesystemType (exfat, msdos, apfs, hfs);
// an unknown type gets a record that just repeats it.
[[nodiscard]] Format fromType(const QString &type);

[[nodiscard]] bool isKnownType(const QString &type);

// Why the label cannot be given to a volume of this format, or nothing when it can.
[[nodiscard]] std::optional<QString> labelProblem(const Format &format, const QString &label);

} // namespace Formats
