#ifndef SYSLOGWRITER_H
#define SYSLOGWRITER_H

#include <QByteArray>

#include <functional>
#include <memory>

/*
 * Hands syslog lines to one thread of its own through a bounded queue, so that no caller ever waits
 * for syslog: when syslog cannot take a line, the C library writes it to the console in the calling
 * thread (LOG_CONS), and a syslog socket that nobody reads blocks the sender for good.
 *
 * The last places of the queue are kept for lines of warning or higher priority, so that a flood
 * of debug lines cannot crowd out the error that comes with it. A line that finds no place for its
 * priority is dropped and counted by its kind; once the writer has emptied the queue, it writes one
 * line that names the counts (made by the notice function given).
 *
 * The writer thread owns the syslog connection from start() on: it calls closelog() itself when it
 * stops. A writer stuck in syslog at stop() is left behind (the process is ending); it touches no
 * state of the object, which may then be destroyed.
 */
class SyslogWriter
{
public:
    /* The priority and text of the line that reports a number of dropped lines. */
    struct Notice
    {
        int priority = 0;
        QByteArray text;
    };
    /* Lines dropped, by kind: below warning (notice, info, debug), and warning or higher. */
    struct Dropped
    {
        quint64 belowWarning = 0;
        quint64 warningOrHigher = 0;
    };
    using DropNotice = std::function<Notice(const Dropped &dropped)>;
    /* Where the writer hands a line; syslog(3) unless a test gives its own. */
    using Sink = std::function<void(int priority, const QByteArray &text)>;

    /* Up to capacity lines wait, the last `reserved` places of them only for lines of warning or
     * higher priority. */
    SyslogWriter(int capacity, int reserved, DropNotice dropNotice, Sink sink = Sink());
    /* stop() with its default wait. */
    ~SyslogWriter();

    SyslogWriter(const SyslogWriter &) = delete;
    SyslogWriter &operator=(const SyslogWriter &) = delete;

    /* Starts the writer thread; nothing when it runs already. */
    void start();
    /* Queues one line; never blocks. False when the queue had no place for a line of that priority
     * and the line is dropped. */
    bool post(int priority, const QByteArray &text);
    /*
     * True when the queue has no place for a line of that priority: the line a caller is about to
     * build is counted as dropped there and then, as post() would count it, so that it need not be
     * built at all.
     */
    bool dropIfFull(int priority);
    /*
     * Lets the writer write what is queued and close the syslog connection, waiting for that at
     * most waitMs. True when the writer has ended in time (or never ran).
     */
    bool stop(int waitMs = 2000);
    /* Lines dropped since construction, of both kinds. */
    quint64 droppedTotal() const;

private:
    struct State;
    static void run(const std::shared_ptr<State> &state);
    static bool countDropIfFull(State &state, int priority);

    std::shared_ptr<State> m_state;
};

#endif // SYSLOGWRITER_H
