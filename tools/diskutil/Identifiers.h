#pragma once

#include <QString>
#include <QStringList>

// How a command line may name a disk: its identifier (disk4, sdb1), its device
// node (/dev/sdb) or its raw device (rdisk4, /dev/rsdb).
namespace Identifiers {

// What the argument may stand for, best first: the name without "/dev/",
// then, for a name starting with "r", the same without it.
[[nodiscard]] QStringList candidates(const QString &arg);

} // namespace Identifiers
