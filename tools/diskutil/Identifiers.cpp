/*
 * Turns "/dev/rdisk4" into "rdisk4" and "disk4"; a bare "r" yields only itself.
 */
#include "Identifiers.h"

namespace Identifiers {

QStringList candidates(const QString &arg)
{
    QString id = arg;
    if (id.startsWith(u"/dev/"))
        id = id.mid(5);
    QStringList out{id};
    if (id.size() > 1 && id.startsWith(QLatin1Char('r')))
        out.append(id.mid(1));
    return out;
}

} // namespace Identifiers
