/*
 * Implements the Logable entry points. Each one fixes a level and category bits and passes its
 * texts to writeLog(), which asks LogEngineRegistry whether the registered engine takes that pair
 * and only then builds a LogEntry and hands it over.
 */
#include "logable.h"

#include "logclock.h"
#include "logengineregistry.h"
#include "logentry.h"

Logable::Logable(const QString &applicationTag, const QString &componentTag)
    : m_applicationTag(applicationTag), m_componentTag(componentTag)
{
}

void Logable::logError(const QString &message, const QString &text2, const QString &text3,
                       const QDateTime &time) const
{
    writeLog(message, text2, text3, 5, LogEntry::Error, time);
}

void Logable::logStartup(const QString &message, const QString &text2, const QString &text3,
                         const QDateTime &time) const
{
    writeLog(message, text2, text3, 5, LogEntry::Startup, time);
}

void Logable::logStartupError(const QString &message, const QString &text2, const QString &text3,
                              const QDateTime &time) const
{
    // Both bits at once: Error | Startup gives category 6 (2 | 4).
    writeLog(message, text2, text3, 5, LogEntry::Error | LogEntry::Startup, time);
}

void Logable::logDebug(const QString &message, const QString &text2, const QString &text3,
                       const QDateTime &time) const
{
    writeLog(message, text2, text3, 1, LogEntry::Debug, time);
}

void Logable::logUser(const QString &message, const QString &text2, const QString &text3,
                      const QDateTime &time) const
{
    writeLog(message, text2, text3, 1, LogEntry::User, time);
}

bool Logable::isDebugEnabled()
{
    // Asks the same question that writeLog() asks for logDebug(), so the answer matches what a
    // debug entry would meet.
    return LogEngineRegistry::accepts(1, LogEntry::Debug);
}

QString Logable::excerpt(const QString &text, int length)
{
    // For example, excerpt("ab\ncd", 4) keeps "ab\nc" and turns the newline into "?", giving
    // "ab?c".
    QString cut = text.left(length);
    for (QChar &c : cut) {
        if (!c.isPrint())
            c = QLatin1Char('?');
    }
    return cut;
}

void Logable::writeLog(const QString &message, const QString &text2, const QString &text3, int level,
                       int category, const QDateTime &time) const
{
    // A refused entry returns here, before LogClock is read or any text is copied into an entry.
    if (!LogEngineRegistry::accepts(level, category))
        return;
    LogEngineRegistry::log(LogEntry(time.isNull() ? LogClock::now() : time, m_applicationTag, m_componentTag,
                                    message, text2, text3, level, category));
}

void Logable::write(const QString &text)
{
    writeLog(text, QString(), QString(), 3, LogEntry::PlainWrite, QDateTime());
}

void Logable::emptyHook(int) {}
