#include "DiagLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTime>

#include <cerrno>

#include <sys/stat.h>

namespace DiagLog {

QString folder()
{
    // A relative XDG_STATE_HOME is invalid by the base-directory rules and is ignored.
    const QString xdg = qEnvironmentVariable("XDG_STATE_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return QDir::cleanPath(xdg);
    const QString home = QDir::homePath();
    if (home.isEmpty())
        return {};
    return home + QStringLiteral("/.local/state");
}

QString filePath()
{
    const QString dir = folder();
    if (dir.isEmpty())
        return {};
    return dir + QLatin1Char('/') + QLatin1String(kFileName);
}

QString timeStamp()
{
    return QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz"));
}

namespace {

// Creates each missing folder of path, private to the user as the XDG rules
// ask; folders that exist keep their mode.
bool makeStateFolder(const QString &path)
{
    const QStringList parts = QDir::cleanPath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString at;
    for (const QString &part : parts) {
        at += QLatin1Char('/') + part;
        const QByteArray native = QFile::encodeName(at);
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return QFileInfo(path).isDir();
}

} // namespace

void write(const QString &message)
{
    const QByteArray line = (timeStamp() + QLatin1Char(' ') + message + QLatin1Char('\n')).toUtf8();
    const QString path = filePath();
    if (path.isEmpty())
        return;

    QFile file(path);
    if (QFileInfo::exists(path)) {
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
            return;
    } else {
        // A fresh account has no state home yet.
        if (!makeStateFolder(QFileInfo(path).path()))
            return;
        // NewOnly: never clobber a file that appeared since the check.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return;
    }
    file.write(line);
    file.close();
}

} // namespace DiagLog
