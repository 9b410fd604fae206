/*
 * Puts the program's own tool folder first on this process's PATH, which child processes started
 * afterwards inherit by default.
 */
#include "ToolPath.h"

#include <QDir>
#include <QStringList>

namespace ToolPath {

QString toolDir(const QString &appDir)
{
    return QDir::cleanPath(appDir + QStringLiteral("/../libexec/quillmere"));
}

QString prependToPath(const QString &appDir)
{
    const QString dir = toolDir(appDir);
    const QString path = qEnvironmentVariable("PATH");
    QStringList parts = path.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (parts.value(0) == dir)
        return dir;
    // Removing a later copy first turns /a:dir:/b into dir:/a:/b, so dir is listed once.
    parts.removeAll(dir);
    parts.prepend(dir);
    qputenv("PATH", parts.join(QLatin1Char(':')).toLocal8Bit());
    return dir;
}

} // namespace ToolPath
