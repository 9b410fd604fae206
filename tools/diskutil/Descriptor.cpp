/*
 * Compares a descriptor that is already open with the disk that was picked. The tests run in
 * order: block device, device number, then the kernel's disk sequence number when the identity
 * names one. The first mismatch ends the check with its reason.
 */
#include "Descriptor.h"

#include <QRegularExpression>

#include <cerrno>
#include <cstring>

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

// Linux 5.15 and later; older headers lack the name.
#ifndef BLKGETDISKSEQ
#define BLKGETDISKSEQ _IOR(0x12, 128, __u64)
#endif

namespace Descriptor {

namespace {

QString deviceText(quint64 device) { return QStringLiteral("%1:%2").arg(major(device)).arg(minor(device)); }

} // namespace

QString sequenceOf(const QString &identity)
{
    // The comma is required: "diskseq 12, x" gives "12", while "diskseq 12" alone gives "" and so
    // turns off the sequence test in problem().
    static const QRegularExpression seq(QStringLiteral("^diskseq (\\d+),"));
    return seq.match(identity).captured(1);
}

std::optional<QString> problem(int fd, const Expected &expected)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return QStringLiteral("could not be examined once opened: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISBLK(st.st_mode))
        return QStringLiteral("opened as something that is not a block device");
    if (expected.device == 0)
        return QStringLiteral("has no device number to check what was opened against");
    if (quint64(st.st_rdev) != expected.device)
        return QStringLiteral("opened as device %1, not %2 as picked").arg(deviceText(st.st_rdev), deviceText(expected.device));
    const QString want = sequenceOf(expected.identity);
    if (want.isEmpty())
        return std::nullopt;
    // A device number can be reused once a disk is gone; the sequence number tells two attachments
    // under one number apart.
    __u64 seq = 0;
    if (::ioctl(fd, BLKGETDISKSEQ, &seq) != 0)
        return std::nullopt; // a kernel before sequence numbers: the device number stands alone
    if (QString::number(seq) != want)
        return QStringLiteral("opened on disk attachment %1, not %2 as picked").arg(seq).arg(want);
    return std::nullopt;
}

} // namespace Descriptor
