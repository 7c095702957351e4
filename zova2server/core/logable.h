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
 * Entries go to the registered log engine; nothing filters them by level, the engine decides by
 * their category bits. Callable from any thread.
 */
class Logable : public StringWriter
{
public:
    Logable(const QString &applicationTag, const QString &componentTag);
    ~Logable() override = default;

    /* Level 5, category error. */
    void logError(const QString &message, const QString &text2 = QString(), const QString &text3 = QString(),
                  const QDateTime &time = QDateTime::currentDateTime()) const;
    /* Level 5, category startup. */
    void logStartup(const QString &message, const QString &text2 = QString(), const QString &text3 = QString(),
                    const QDateTime &time = QDateTime::currentDateTime()) const;
    /* Level 5, categories error and startup. */
    void logStartupError(const QString &message, const QString &text2 = QString(),
                         const QString &text3 = QString(),
                         const QDateTime &time = QDateTime::currentDateTime()) const;
    /* Level 1, category debug. */
    void logDebug(const QString &message, const QString &text2 = QString(), const QString &text3 = QString(),
                  const QDateTime &time = QDateTime::currentDateTime()) const;
    /* Level 1, category user. */
    void logUser(const QString &message, const QString &text2 = QString(), const QString &text3 = QString(),
                 const QDateTime &time = QDateTime::currentDateTime()) const;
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
