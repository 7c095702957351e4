#include "logclock.h"

#include <QtGlobal>

#include <atomic>

namespace {

/*
 * The second of the clock (since the epoch) and the UTC offset in force then, in one word so that
 * readers in other threads never see the offset of one second with another second. Offsets lie
 * within +-18 h, so 24 bits hold them with their bias.
 */
constexpr int kOffsetBits = 24;
constexpr qint64 kOffsetBias = qint64(1) << (kOffsetBits - 1);
constexpr quint64 kOffsetMask = (quint64(1) << kOffsetBits) - 1;

std::atomic<quint64> s_offsetOfSecond{0};

quint64 pack(qint64 second, int offset)
{
    return (quint64(second) << kOffsetBits) | quint64(offset + kOffsetBias);
}

} // namespace

namespace LogClock {

QDateTime now()
{
    const qint64 msecs = QDateTime::currentMSecsSinceEpoch();
    const qint64 second = msecs / 1000;
    quint64 cached = s_offsetOfSecond.load(std::memory_order_relaxed);
    if (cached >> kOffsetBits != quint64(second)) {
        const int offset = QDateTime::fromMSecsSinceEpoch(msecs, Qt::LocalTime).offsetFromUtc();
        cached = pack(second, offset);
        s_offsetOfSecond.store(cached, std::memory_order_relaxed);
    }
    const int offset = int(qint64(cached & kOffsetMask) - kOffsetBias);
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::OffsetFromUTC, offset);
}

} // namespace LogClock
