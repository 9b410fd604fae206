// fitprobe SRC FS DISK_BYTES: what the job's fit check reckons for the visible
// files of SRC on a fresh FS volume of a disk that size, as
// "unit room needed" in bytes. The bed's fit test sizes its payloads with it.
#include "DiskService.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const auto fs = args.size() == 4 ? TargetFilesystem::fromRawValue(args[2]) : std::nullopt;
    bool ok = false;
    const qint64 disk = args.value(3).toLongLong(&ok);
    if (!fs || !ok) {
        std::fputs("usage: fitprobe SRC exFAT|fat32 DISK_BYTES\n", stderr);
        return 2;
    }
    const auto need = DiskService::spaceNeed(DiskService::indexFiles(args[1]), *fs, disk);
    std::printf("%lld %lld %lld\n", static_cast<long long>(need.unitBytes), static_cast<long long>(need.room),
                static_cast<long long>(need.needed));
    return 0;
}
