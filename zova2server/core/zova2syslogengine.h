#ifndef ZOVA2SYSLOGENGINE_H
#define ZOVA2SYSLOGENGINE_H

#include "syslogwriter.h"
#include "zova2logengine.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <optional>

/*
 * The log engine of zova2Server: one syslog line (facility LOCAL0) per entry that carries an
 * error, startup, user or debug bit, as "word;application/component;text2;message;text3".
 * The only level filter is syslog's priority mask, which lets everything pass unless the process
 * narrows it; it is asked before an entry is built.
 *
 * The calling thread only builds the line: a writer thread of the engine hands it to syslog
 * (SyslogWriter), so a slow or stuck syslog never holds up the I/O, the front ends or the main
 * thread. Lines that find the writer's queue full are dropped and their numbers are logged later;
 * a part of the queue is kept for warnings and errors, so that debug lines are dropped first.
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

    /* Lines that may wait for the writer; a burst beyond them is dropped and counted. */
    static constexpr int kQueueCapacity = 2048;
    /* The places of the queue that only warnings and errors take: a quarter of it. */
    static constexpr int kQueueReservedForWarnings = kQueueCapacity / 4;

    /* Lines go to syslog(3), or to the sink a test gives. */
    explicit ZOVA2SyslogLogEngine(SyslogWriter::Sink sink = SyslogWriter::Sink());
    ~ZOVA2SyslogLogEngine() override;

    /*
     * Creates the log folder of LocalConfig when missing (false when it cannot), opens syslog and
     * starts the writer.
     */
    bool open() override;
    /* Lets the writer write what is queued (waiting up to 2 s) and close syslog. */
    void close() override;
    /* True for a category with a word whose level's priority the mask lets through. */
    bool accepts(int level, int category) const override;
    /* Queues the entry's line for the writer; never blocks. */
    void write(const LogEntry &entry) override;
    /*
     * Sets syslog's priority mask. The engine keeps its own copy, taken at open() and set here,
     * because asking syslog for its mask takes the C library's syslog lock, which a syslog call
     * stuck on its socket holds.
     */
    void setPriorityMask(int mask);
    /* Entries dropped because the writer's queue was full. */
    quint64 droppedEntries() const { return m_writer.droppedTotal(); }

    /* Syslog priority of a level 1..5 (7, 6, 5, 4, 3); -1 for any other level. */
    static int syslogPriority(int level);
    /* The line an entry becomes; empty when the entry carries no category word. */
    static std::optional<SyslogLine> compose(const LogEntry &entry);

    QString logFolder() const { return m_logFolder; }

private:
    QString m_logFolder;
    std::atomic<int> m_priorityMask{0};
    SyslogWriter m_writer;
};

#endif // ZOVA2SYSLOGENGINE_H
