#pragma once

#include "Shell.h"
#include "Types.h"

#include <QList>
#include <QString>

// Which filesystems this computer can create, as the disk tool reports it.
namespace DiskService {

struct FilesystemSupport {
    TargetFilesystem filesystem;
    bool available = true;
    QString reason; // one short sentence for the user; empty while available
};

// One entry per TargetFilesystem, in their order, from the answer of
// `diskutil listFilesystems -plist`. A filesystem the answer does not list
// cannot be created; a listed one without "Available" can. An answer that is
// not a list at all (failed command, older tool) blocks nothing: the erase
// itself then reports what it cannot do.
[[nodiscard]] QList<FilesystemSupport> parseFilesystems(const ShellResult &answer);
[[nodiscard]] QList<FilesystemSupport> listFilesystems();

} // namespace DiskService
