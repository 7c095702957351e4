#ifndef ZOVA2SYSLOGENGINE_H
#define ZOVA2SYSLOGENGINE_H

#include "zova2logengine.h"

#include <QByteArray>
#include <QString>

#include <optional>

/*
 * The log engine of zova2Server: one syslog line (facility LOCAL0) per entry that carries an
 * error, startup, user or debug bit, as "word;application/component;text2;message;text3".
 * The only level filter is syslog's own priority mask (setlogmask), which lets everything pass
 * unless the process narrows it; it is asked before an entry is built.
 */
class ZOVA2SyslogLogEngine : public ZOVA2LogEngine
{
public:
    /* The parts of one syslog line: priority, category word and the four texts, UTF-8. */
    struct SyslogLine
    {
        int priority = -1;
        QByteArray category;
        QByteArray component;
        QByteArray text2;
        QByteArray message;
        QByteArray text3;

        QByteArray joined() const;
    };

    ~ZOVA2SyslogLogEngine() override;

    /* Creates the log folder of LocalConfig when missing (false when it cannot) and opens syslog. */
    bool open() override;
    void close() override;
    /* True for a category with a word whose level's priority syslog's mask lets through. */
    bool accepts(int level, int category) const override;
    void write(const LogEntry &entry) override;

    /* Syslog priority of a level 1..5 (7, 6, 5, 4, 3); -1 for any other level. */
    static int syslogPriority(int level);
    /* The line an entry becomes; empty when the entry carries no category word. */
    static std::optional<SyslogLine> compose(const LogEntry &entry);

    QString logFolder() const { return m_logFolder; }

private:
    QString m_logFolder;
};

#endif // ZOVA2SYSLOGENGINE_H
