// quillmere-mkhfs TARGET --label LABEL
// quillmere-mkhfs --fd N --label LABEL
// Writes an empty HFS+ volume, without a journal, over the whole of TARGET (a
// block device or a file of the volume's size), or of the device open as
// descriptor N: the disk tool hands over one that udisks opened for the
// desktop user, who may not open the device by name.
#include "DiskRules.h"
#include "HfsVolume.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Returns the exit status 1, so main can report a problem and leave in one statement.
int fail(const QString &what)
{
    QTextStream(stderr) << "quillmere-mkhfs: " << what << '\n';
    return 1;
}

// Reads errno, so it has to run before another call can overwrite the value of the one that
// failed.
QString lastError() { return QString::fromLocal8Bit(std::strerror(errno)); }

// Writes at explicit offsets and leaves the descriptor's own file position alone. A short write
// moves all three counters on and the loop goes round again; a return of 0 counts as failure, as
// it would otherwise loop forever.
bool writeAll(int fd, quint64 offset, const char *data, quint64 size)
{
    while (size > 0) {
        // One call asks for at most 1 GiB, so its result fits ssize_t.
        const ssize_t n = ::pwrite(fd, data, size_t(std::min<quint64>(size, 1 << 30)), off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        // EINTR was handled above, so a negative result here is a real error.
        if (n <= 0)
            return false;
        data += n;
        offset += quint64(n);
        size -= quint64(n);
    }
    return true;
}

bool writeRegion(int fd, const Hfs::Region &r)
{
    if (!writeAll(fd, r.offset, r.bytes.constData(), quint64(r.bytes.size())))
        return false;
    // One shared 1 MiB block serves every run of zeros, however long: 2.5 MiB goes out as 1, 1 and
    // 0.5 MiB.
    static const QByteArray zeros(1 << 20, '\0');
    quint64 at = r.offset + quint64(r.bytes.size());
    for (quint64 left = r.zeros; left > 0;) {
        const quint64 n = std::min<quint64>(left, quint64(zeros.size()));
        if (!writeAll(fd, at, zeros.constData(), n))
            return false;
        at += n;
        left -= n;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quillmere-mkhfs"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Writes an empty HFS+ volume (no journal) over a whole device or file."));
    parser.addHelpOption();
    const QCommandLineOption labelOpt(QStringLiteral("label"), QStringLiteral("The volume's name."), QStringLiteral("LABEL"));
    const QCommandLineOption fdOpt(QStringLiteral("fd"), QStringLiteral("Write through this open descriptor instead of TARGET."),
                                   QStringLiteral("N"));
    parser.addOptions({labelOpt, fdOpt});
    parser.addPositionalArgument(QStringLiteral("TARGET"), QStringLiteral("A block device or a file of the volume's size."));
    // Ends the process itself on --help or an unknown option.
    parser.process(app);

    const QStringList targets = parser.positionalArguments();
    // With --fd a TARGET is refused; without it exactly one is required.
    if (!parser.isSet(labelOpt) || targets.size() != (parser.isSet(fdOpt) ? 0 : 1))
        return fail(QStringLiteral("usage: quillmere-mkhfs TARGET --label LABEL, or --fd N --label LABEL"));
    const QString label = parser.value(labelOpt);
    if (label.isEmpty())
        return fail(QStringLiteral("the label is empty"));
    if (const auto problem = DiskRules::volumeNameProblem(label, TargetFilesystem::hfsPlus))
        return fail(*problem);

    int fd = -1;
    QString target;
    if (parser.isSet(fdOpt)) {
        bool ok = false;
        fd = parser.value(fdOpt).toInt(&ok);
        target = QStringLiteral("descriptor %1").arg(parser.value(fdOpt));
        // A failed toInt yields 0, which is standard input, so ok must be tested as well as the
        // sign. F_GETFL fails on a descriptor that isn't open.
        if (!ok || fd < 0 || ::fcntl(fd, F_GETFL) < 0)
            return fail(QStringLiteral("%1 is not open").arg(target));
        // O_RDONLY is 0 and can't be tested as a flag bit, hence the mask and comparison.
        if ((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY)
            return fail(QStringLiteral("%1 is open for reading only").arg(target));
    } else {
        target = targets.first();
        // Without O_CREAT a mistyped path fails instead of making a file, and without O_TRUNC a
        // file keeps the size read below.
        fd = ::open(QFile::encodeName(target).constData(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return fail(QStringLiteral("cannot open %1: %2").arg(target, lastError()));
    }

    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(QStringLiteral("cannot read %1: %2").arg(target, lastError()));
    quint64 size = 0;
    // st_size doesn't give a block device's capacity, so the kernel is asked for it in bytes.
    if (S_ISBLK(st.st_mode)) {
        if (::ioctl(fd, BLKGETSIZE64, &size) != 0)
            return fail(QStringLiteral("cannot read the size of %1: %2").arg(target, lastError()));
    } else if (S_ISREG(st.st_mode)) {
        size = quint64(st.st_size);
    } else {
        return fail(QStringLiteral("%1 is neither a block device nor a file").arg(target));
    }

    QString error;
    // Planned before the first write, so a target of unsuitable size is left untouched. A 1 MiB
    // file gives 256 blocks of 4096 bytes, 225 of them free.
    const auto layout = Hfs::plan(size, &error);
    if (!layout)
        return fail(error);
    Hfs::Identity id;
    id.label = label;
    // The real user and group running the tool come to own the root folder.
    id.ownerId = ::getuid();
    id.groupId = ::getgid();
    id.created = QDateTime::currentDateTimeUtc();
    const quint64 uuid = QRandomGenerator::system()->generate64();
    id.volumeUuid = QByteArray(reinterpret_cast<const char *>(&uuid), sizeof uuid);

    for (const Hfs::Region &r : Hfs::build(*layout, id)) {
        if (!writeRegion(fd, r))
            return fail(QStringLiteral("writing %1 at byte %2 failed: %3").arg(target).arg(r.offset).arg(lastError()));
    }
    // pwrite may only have reached the page cache; a device error can first show here, so success
    // is reported afterwards.
    if (::fsync(fd) != 0)
        return fail(QStringLiteral("flushing %1 failed: %2").arg(target, lastError()));
    QTextStream(stdout) << QStringLiteral("Created HFS+ volume \"%1\" on %2: %3 blocks of %4 bytes, %5 free\n")
                               .arg(label, target)
                               .arg(layout->totalBlocks)
                               .arg(layout->blockSize)
                               .arg(layout->freeBlocks);
    return 0;
}
