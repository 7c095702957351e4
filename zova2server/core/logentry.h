#ifndef LOGENTRY_H
#define LOGENTRY_H

#include <QDateTime>
#include <QString>

/* One log record on its way from a Logable to the registered log engine. */
class LogEntry
{
public:
    /* Category bits; an entry may carry several. */
    enum Category { PlainWrite = 1, Error = 2, Startup = 4, User = 8, Debug = 16 };

    LogEntry(const QDateTime &time, const QString &applicationTag, const QString &componentTag,
             const QString &message, const QString &text2, const QString &text3, int level, int category);

    /* Replaces the component tag by "application/component". */
    void qualifyComponent();
    /* True when the level or the category is 0. */
    bool isNull() const;
    /* "yyyy-MM-dd hh:mm:ss.zzz; component; level; category; text2; message; text3" */
    QString toString() const;

    QDateTime time;
    QString applicationTag;
    QString componentTag;
    QString message;
    QString text2;
    QString text3;
    int level = 0;
    int category = 0;
};

#endif // LOGENTRY_H
