#ifndef LOGCLOCK_H
#define LOGCLOCK_H

#include <QDateTime>

/*
 * The time stamp of log entries: the current local time. The offset from UTC is asked of the
 * time-zone rules at most once per second of the clock, so a burst of entries does not look at the
 * time-zone file for each one, and a changed zone or a daylight-saving switch shows within a second.
 * The result carries that offset (Qt::OffsetFromUTC) and shows the local wall-clock time.
 * Callable from any thread.
 */
namespace LogClock {

QDateTime now();

} // namespace LogClock

#endif // LOGCLOCK_H
