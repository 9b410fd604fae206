#include "DiagLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTime>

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
        // NewOnly: never clobber a file that appeared since the check. QFile
        // creates no folders, so a missing state home loses the line.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return;
    }
    file.write(line);
    file.close();
}

} // namespace DiagLog
