#pragma once

#include "DiskBackend.h"

#include <QStringList>

#include <functional>
#include <memory>

// The command lines our disk utility answers, shaped like the platform tool's:
//   list [-plist] [internal|external] [physical|virtual] [disk]
//   info [-plist] <disk | mount path>
//   mountDisk <disk>
//   eject <disk>
//   unmountDisk [force] <disk>
//   eraseDisk <format> <label> GPT <disk | rdisk>
//   probeCapacity [-plist] <disk>   whether the disk holds what it reports
//   listFilesystems [-plist]
//   activity            runs until ended, a line for each disk that comes or goes
namespace Cli {

using BackendFactory = std::function<std::unique_ptr<DiskBackend>(QString *error)>;

// args excludes the program name. The backend is made only once the command
// line has been checked, so a usage error never touches the drives.
int run(const QStringList &args, const BackendFactory &makeBackend, const Printer &p);

[[nodiscard]] QString usage();

} // namespace Cli
