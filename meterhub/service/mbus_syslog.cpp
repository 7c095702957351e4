#include "mbus_syslog.h"

#include "mbus_alloc.h"
#include "mbus_log.h"
#include "mbus_log_p.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <syslog.h>

/*
 * Design: the queue is a ring of MBUS_SYSLOG_QUEUE_SIZE slots guarded by sLock; each slot owns a
 * tracker block with its text. Lines below warning take the slots up to the reserved ones, lines of
 * warning or higher all of them. Any thread puts lines in; only the writer takes them out, and it
 * calls syslog without the lock, so a syslog call that never returns holds up nobody but the
 * writer. The writer waits on sChanged (monotonic clock, at most one second at a time). Stop:
 * sStopping is set under the lock; the writer writes what is queued, closes syslog, sets
 * sFinished and signals; the stopping thread waits for that up to its limit and otherwise leaves
 * the detached writer where it is stuck.
 */

namespace {

struct QueuedLine
{
    int priority;
    unsigned long millis;
    char *text;
};

constexpr long WRITER_WAIT_NS = 1000000000L;

pthread_mutex_t sLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t sChanged;
QueuedLine sQueue[MBUS_SYSLOG_QUEUE_SIZE];
int sHead = 0;
int sCount = 0;
bool sRunning = false;
bool sStopping = false;
bool sFinished = false;
unsigned long sDroppedBelowWarningSinceNotice = 0;
unsigned long sDroppedWarningSinceNotice = 0;
std::atomic<unsigned long> sDroppedTotal{0};

std::atomic<SyslogFunction> sSyslog{syslog};

/* Every line names the facility itself, so lines logged before openlog() land there as well. */
void writeNow(int priority, unsigned long millis, const char *text)
{
    sSyslog.load()(MBUS_SYSLOG_FACILITY | priority, ".%03lus %s", millis, text);
}

unsigned long nowMillis()
{
    struct timespec now
    {
    };
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<unsigned long>(now.tv_nsec / 1000000);
}

struct timespec deadlineIn(long nanoseconds)
{
    struct timespec when
    {
    };
    clock_gettime(CLOCK_MONOTONIC, &when);
    when.tv_sec += static_cast<time_t>((when.tv_nsec + nanoseconds) / 1000000000L);
    when.tv_nsec = (when.tv_nsec + nanoseconds) % 1000000000L;
    return when;
}

void writeDropNotice(unsigned long belowWarning, unsigned long warning)
{
    char text[200];
    snprintf(text, sizeof text,
             "%s: %lu Log-Zeilen verworfen (%lu unterhalb WARNING, %lu WARNING oder höher) - Syslog hat sie "
             "nicht rechtzeitig angenommen.\n",
             "mbusServerLogD", belowWarning + warning, belowWarning, warning);
    writeNow(LOG_ERR, nowMillis(), text);
}

/* Warning, error and the more urgent priorities; the facility bits do not count. */
bool warningOrHigher(int priority)
{
    return LOG_PRI(priority) <= LOG_WARNING;
}

/* Whether the ring has a slot for a line of that priority; the caller holds sLock. */
bool hasPlaceFor(int priority)
{
    const int places = warningOrHigher(priority) ? MBUS_SYSLOG_QUEUE_SIZE
                                                 : MBUS_SYSLOG_QUEUE_SIZE - MBUS_SYSLOG_QUEUE_RESERVED;
    return sCount < places;
}

/* Counts a dropped line by its kind; the caller holds sLock. */
void countDrop(int priority)
{
    ++(warningOrHigher(priority) ? sDroppedWarningSinceNotice : sDroppedBelowWarningSinceNotice);
    ++sDroppedTotal;
}

/* Takes the oldest line out of the ring; the caller holds sLock and sCount is above 0. */
QueuedLine takeLine()
{
    const QueuedLine line = sQueue[sHead];
    sHead = (sHead + 1) % MBUS_SYSLOG_QUEUE_SIZE;
    --sCount;
    return line;
}

void *syslogWriterThread(void *)
{
    pthread_mutex_lock(&sLock);
    for (;;) {
        if (sCount > 0) {
            const QueuedLine line = takeLine();
            pthread_mutex_unlock(&sLock);
            writeNow(line.priority, line.millis, line.text);
            myFree(line.text, "mbus_syslog", __LINE__, "syslogWriterThread", __func__);
            pthread_mutex_lock(&sLock);
            continue;
        }
        if (sDroppedBelowWarningSinceNotice > 0 || sDroppedWarningSinceNotice > 0) {
            const unsigned long belowWarning = sDroppedBelowWarningSinceNotice;
            const unsigned long warning = sDroppedWarningSinceNotice;
            sDroppedBelowWarningSinceNotice = 0;
            sDroppedWarningSinceNotice = 0;
            pthread_mutex_unlock(&sLock);
            writeDropNotice(belowWarning, warning);
            pthread_mutex_lock(&sLock);
            continue;
        }
        if (sStopping)
            break;
        const struct timespec deadline = deadlineIn(WRITER_WAIT_NS);
        pthread_cond_timedwait(&sChanged, &sLock, &deadline);
    }
    pthread_mutex_unlock(&sLock);
    closelog();
    pthread_mutex_lock(&sLock);
    sFinished = true;
    pthread_cond_broadcast(&sChanged);
    pthread_mutex_unlock(&sLock);
    return nullptr;
}

void initCondition()
{
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&sChanged, &attributes);
    pthread_condattr_destroy(&attributes);
}

pthread_once_t sConditionOnce = PTHREAD_ONCE_INIT;

} // namespace

int mbusSyslogStart(void)
{
    pthread_once(&sConditionOnce, initCondition);
    pthread_mutex_lock(&sLock);
    int error = 0;
    if (!sRunning) {
        sStopping = false;
        sFinished = false;
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attributes, MBUS_THREAD_STACK_SIZE);
        pthread_t thread;
        error = pthread_create(&thread, &attributes, syslogWriterThread, nullptr);
        pthread_attr_destroy(&attributes);
        sRunning = error == 0;
    }
    pthread_mutex_unlock(&sLock);
    return error;
}

void mbusSyslogWrite(int priority, unsigned long millis, const char *text)
{
    pthread_mutex_lock(&sLock);
    if (!sRunning || sStopping) {
        pthread_mutex_unlock(&sLock);
        writeNow(priority, millis, text);
        return;
    }
    char *copy = nullptr;
    if (hasPlaceFor(priority)) {
        const size_t size = strlen(text) + 1;
        copy = static_cast<char *>(myAlloc(size, "mbus_syslog", __LINE__, "<genericThread>", __func__));
        if (copy)
            memcpy(copy, text, size);
    }
    if (!copy) {
        countDrop(priority);
        pthread_mutex_unlock(&sLock);
        return;
    }
    sQueue[(sHead + sCount) % MBUS_SYSLOG_QUEUE_SIZE] = {priority, millis, copy};
    ++sCount;
    pthread_cond_signal(&sChanged);
    pthread_mutex_unlock(&sLock);
}

int mbusSyslogStop(int waitMs)
{
    pthread_mutex_lock(&sLock);
    if (!sRunning) {
        pthread_mutex_unlock(&sLock);
        closelog();
        return 1;
    }
    sStopping = true;
    pthread_cond_broadcast(&sChanged);
    const struct timespec deadline = deadlineIn(static_cast<long>(waitMs) * 1000000L);
    int waited = 0;
    while (!sFinished && waited != ETIMEDOUT)
        waited = pthread_cond_timedwait(&sChanged, &sLock, &deadline);
    const int ended = sFinished ? 1 : 0;
    sRunning = false;
    pthread_mutex_unlock(&sLock);
    return ended;
}

unsigned long mbusSyslogDropped(void)
{
    return sDroppedTotal.load();
}

void setSyslogFunction(SyslogFunction function)
{
    sSyslog.store(function ? function : syslog);
}
