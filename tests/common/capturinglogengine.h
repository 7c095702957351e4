#ifndef CAPTURINGLOGENGINE_H
#define CAPTURINGLOGENGINE_H

#include "core/logentry.h"
#include "core/zova2logengine.h"

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QVector>

/* A log engine that keeps every entry, for tests; entries may arrive from any thread. */
class CapturingLogEngine : public ZOVA2LogEngine
{
public:
    bool open() override { return true; }
    void close() override {}
    void write(const LogEntry &entry) override
    {
        QMutexLocker locker(&m_lock);
        m_entries.append(entry);
    }

    QVector<LogEntry> entries() const
    {
        QMutexLocker locker(&m_lock);
        return m_entries;
    }

    void clear()
    {
        QMutexLocker locker(&m_lock);
        m_entries.clear();
    }

    /* True when an entry has exactly this message and carries the category bits. */
    bool has(const QString &message, int category) const
    {
        return countWhere(
                   [&](const LogEntry &e) { return e.message == message && (e.category & category); }) > 0;
    }

    /* Entries whose message starts with prefix. */
    int count(const QString &prefix) const
    {
        return countWhere([&](const LogEntry &e) { return e.message.startsWith(prefix); });
    }

    /* Entries whose message starts with prefix and that carry the category bits. */
    int countAtLevel(const QString &prefix, int category) const
    {
        return countWhere(
            [&](const LogEntry &e) { return e.message.startsWith(prefix) && (e.category & category); });
    }

    int errorCount() const
    {
        return countWhere([](const LogEntry &e) { return (e.category & LogEntry::Error) != 0; });
    }

private:
    template <typename Predicate>
    int countWhere(Predicate predicate) const
    {
        QMutexLocker locker(&m_lock);
        int n = 0;
        for (const LogEntry &e : m_entries)
            n += predicate(e) ? 1 : 0;
        return n;
    }

    mutable QMutex m_lock;
    QVector<LogEntry> m_entries;
};

#endif // CAPTURINGLOGENGINE_H
