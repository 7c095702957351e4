#ifndef MBUS_SYSLOG_H
#define MBUS_SYSLOG_H

/*
 * The way of meterhub's log lines into syslog. Once mbusSyslogStart() has run, a line is only
 * queued, and one writer thread of this module hands the queued lines to syslog: no thread of the
 * service, least of all one that waits for a meter or the Modbus gateway, waits for syslog, which
 * blocks for good when nobody reads its socket. The queue holds MBUS_SYSLOG_QUEUE_SIZE lines, the
 * last MBUS_SYSLOG_QUEUE_RESERVED places of them only for lines of priority warning or higher, so
 * that a flood of debug lines cannot crowd out an error. A line that finds no place for its
 * priority is dropped and counted by its kind, and once the writer has emptied the queue it writes
 * one line with the counts.
 *
 * Before the start and after the stop a line goes to syslog at once, in the calling thread.
 */

/* Lines that may wait for the writer. */
constexpr int MBUS_SYSLOG_QUEUE_SIZE = 1024;
/* The places of the queue that only lines of priority warning or higher take: a quarter of it. */
constexpr int MBUS_SYSLOG_QUEUE_RESERVED = MBUS_SYSLOG_QUEUE_SIZE / 4;

/* Starts the writer thread (detached). 0, or the error of pthread_create. */
int mbusSyslogStart(void);
/* Hands one line (".%03lus %s" with the milliseconds and the text) to syslog with the priority
 * and the facility of meterhub. Never blocks once the writer runs. */
void mbusSyslogWrite(int priority, unsigned long millis, const char *text);
/* Lets the writer write what is queued and close syslog; waits for that at most waitMs. 1 when
 * the writer has ended in time, 0 when it is left behind, stuck in syslog. Without a running
 * writer it closes syslog itself. */
int mbusSyslogStop(int waitMs);
/* Lines dropped since the start of the process, of both kinds. */
unsigned long mbusSyslogDropped(void);

#endif // MBUS_SYSLOG_H
