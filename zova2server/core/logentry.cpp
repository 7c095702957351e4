/*
 * A plain value type: the constructor copies every field as given, and the helpers only read them,
 * except qualifyComponent(), which rewrites the component tag.
 */
#include "logentry.h"

LogEntry::LogEntry(const QDateTime &time, const QString &applicationTag, const QString &componentTag,
                   const QString &message, const QString &text2, const QString &text3, int level,
                   int category)
    : time(time), applicationTag(applicationTag), componentTag(componentTag), message(message), text2(text2),
      text3(text3), level(level), category(category)
{
}

void LogEntry::qualifyComponent()
{
    // Tags "zova2" and "DB_ZOVAMX" give "zova2/DB_ZOVAMX"; a second call prefixes the application
    // tag again.
    componentTag = QStringLiteral("%1/%2").arg(applicationTag, componentTag);
}

bool LogEntry::isNull() const
{
    return level == 0 || category == 0;
}

QString LogEntry::toString() const
{
    // text2 comes before message in the line.
    return time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")) + QStringLiteral("; ") + componentTag +
           QStringLiteral("; ") + QString::number(level) + QStringLiteral("; ") + QString::number(category) +
           QStringLiteral("; ") + text2 + QStringLiteral("; ") + message + QStringLiteral("; ") + text3;
}
