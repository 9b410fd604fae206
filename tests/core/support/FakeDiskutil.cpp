#include "FakeDiskutil.h"

#include "PlistXml.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <stdexcept>

namespace {

// Throws on a failed open or a short write, so a test stops at its setup instead of running on
// half an answer.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        throw std::runtime_error(("cannot write " + path).toStdString());
}

} // namespace

QString fixturePath(const QString &name)
{
    return QStringLiteral(QM_CORE_FIXTURES) + QLatin1Char('/') + name;
}

FakeDiskutil::FakeDiskutil()
{
    if (!m_dir.isValid())
        throw std::runtime_error("no temporary directory");
    const QString script = m_dir.filePath(QStringLiteral("diskutil"));
    if (!QFile::copy(fixturePath(QStringLiteral("diskutil")), script))
        throw std::runtime_error("cannot copy the diskutil stand-in");
    // The PATH lookup needs an executable file, whatever mode the copied fixture had.
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                      | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    // Opening a file for writing does not create its directory, so this must exist before the
    // first `answer()`.
    QDir(m_dir.path()).mkpath(QStringLiteral("answers"));
    m_oldPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(m_dir.path()) + ':' + m_oldPath);
}

FakeDiskutil::~FakeDiskutil()
{
    qputenv("PATH", m_oldPath);
}

void FakeDiskutil::answer(const QStringList &args, const QByteArray &out, int code, const QByteArray &err, int nth)
{
    // Hashing gives a file name free of slashes and spaces. Arguments are joined by single spaces
    // first, so {"a b"} and {"a", "b"} share one answer.
    const QByteArray key = QCryptographicHash::hash(args.join(QLatin1Char(' ')).toUtf8(), QCryptographicHash::Sha1)
                               .toHex();
    QString base = m_dir.filePath(QStringLiteral("answers/") + QString::fromLatin1(key));
    // With nth = 2 the files are `<hash>.2.out`, `.err` and `.code`; with 0 the number is left
    // out.
    if (nth > 0)
        base += QLatin1Char('.') + QString::number(nth);
    writeFile(base + QStringLiteral(".out"), out);
    writeFile(base + QStringLiteral(".err"), err);
    writeFile(base + QStringLiteral(".code"), QByteArray::number(code));
}

void FakeDiskutil::answerPlist(const QStringList &args, const QVariant &plist, int nth)
{
    answer(args, plistXml(plist), 0, {}, nth);
}

void FakeDiskutil::answerFixture(const QStringList &args, const QString &fixture)
{
    QFile f(fixturePath(fixture));
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error(("missing fixture " + fixture).toStdString());
    answer(args, f.readAll());
}

void FakeDiskutil::info(const QString &id, const QVariantMap &dict, int nth)
{
    answerPlist({QStringLiteral("info"), QStringLiteral("-plist"), id}, dict, nth);
}

QList<QStringList> FakeDiskutil::calls() const
{
    QList<QStringList> out;
    // Numbering starts at 1 and the first number that cannot be opened ends the list.
    for (int n = 1;; ++n) {
        QFile f(m_dir.filePath(QStringLiteral("calls/") + QString::number(n)));
        if (!f.open(QIODevice::ReadOnly))
            break;
        // "info\0-plist\0disk4\0" splits into four parts, the last one empty.
        QList<QByteArray> parts = f.readAll().split('\0');
        parts.removeLast(); // every argument ends in NUL
        QStringList args;
        for (const QByteArray &p : parts)
            args << QString::fromUtf8(p);
        out << args;
    }
    return out;
}

QStringList FakeDiskutil::callLines() const
{
    QStringList lines;
    for (const QStringList &args : calls())
        lines << args.join(QLatin1Char(' '));
    return lines;
}

QVariantMap diskEntry(const QString &id, const QStringList &partitions)
{
    QVariantList parts;
    for (const QString &p : partitions)
        parts << QVariantMap{{QStringLiteral("DeviceIdentifier"), p}, {QStringLiteral("Content"), QStringLiteral("Microsoft Basic Data")}};
    // The size is about 16 GB, too large for a 32-bit integer.
    return {{QStringLiteral("Content"), QStringLiteral("GUID_partition_scheme")},
            {QStringLiteral("DeviceIdentifier"), id},
            {QStringLiteral("Size"), qint64(16008609792)},
            {QStringLiteral("Partitions"), parts}};
}

QStringList infoArgs(const QString &id)
{
    return {QStringLiteral("info"), QStringLiteral("-plist"), id};
}

QStringList listArgs(const QString &id)
{
    return {QStringLiteral("list"), QStringLiteral("-plist"), id};
}

QVariantMap listing(const QVariantList &entries)
{
    return {{QStringLiteral("AllDisksAndPartitions"), entries}};
}
