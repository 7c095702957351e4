#ifndef LOGABLE_H
#define LOGABLE_H

#include <QDateTime>
#include <QString>

/* Polymorphic root of Logable; it carries type information only. */
class StringWriter
{
public:
    virtual ~StringWriter() = default;
};

/*
 * Mix-in that gives an object its application and component tags and the log entry points.
 * Entries go to the registered log engine, which decides by level and category bits whether it
 * writes them; that is asked first, so an entry it would not write is neither built nor
 * time-stamped. A null time stands for the moment the entry is built (LogClock). Callers that
 * format their message ask isDebugEnabled() before they do. Callable from any thread.
 */
class Logable : public StringWriter
{
public:
    Logable(const QString &applicationTag, const QString &componentTag);
    ~Logable() override = default;

    /* Level 5, category error. */
    void logError(const QString &message, const QString &text2 = QString(), const QString &text3 = QString(),
                  const QDateTime &time = QDateTime()) const;
    /* Level 5, category startup. */
    void logStartup(const QString &message, const QString &text2 = QString(),
                    const QString &text3 = QString(), const QDateTime &time = QDateTime()) const;
    /* Level 5, categories error and startup. */
    void logStartupError(const QString &message, const QString &text2 = QString(),
                         const QString &text3 = QString(), const QDateTime &time = QDateTime()) const;
    /* Level 1, category debug. */
    void logDebug(const QString &message, const QString &text2 = QString(), const QString &text3 = QString(),
                  const QDateTime &time = QDateTime()) const;
    /* Level 1, category user. */
    void logUser(const QString &message, const QString &text2 = QString(), const QString &text3 = QString(),
                 const QDateTime &time = QDateTime()) const;
    /* True when a debug entry would be written. */
    static bool isDebugEnabled();
    /* The first length characters of an outside text for a log line, non-printable ones as "?". */
    static QString excerpt(const QString &text, int length = 32);
    /* The common step behind the entry points. */
    void writeLog(const QString &message, const QString &text2, const QString &text3, int level, int category,
                  const QDateTime &time) const;

    /* Level 3, category 1 (plain write); the syslog engine writes nothing for it. */
    virtual void write(const QString &text);
    /* Does nothing. */
    virtual void emptyHook(int value);

    QString applicationTag() const { return m_applicationTag; }
    QString componentTag() const { return m_componentTag; }

private:
    QString m_applicationTag;
    QString m_componentTag;
};

#endif // LOGABLE_H
