/*
 * Puts ZOVA_ROOT, with its trailing slashes stripped, in front of absolute paths, unless it is
 * empty or the path already starts with it plus a slash.
 */
#include "devicepath.h"

#include <QByteArray>
#include <QtGlobal>

QString devicePath(const QString &path)
{
    if (!path.startsWith(QLatin1Char('/')))
        return path;
    QString root = QString::fromLocal8Bit(qgetenv("ZOVA_ROOT"));
    while (root.endsWith(QLatin1Char('/')))
        root.chop(1);
    if (root.isEmpty() || path.startsWith(root + QLatin1Char('/')))
        return path;
    return root + path;
}
