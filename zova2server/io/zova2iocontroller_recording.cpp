/*
 * Periodic analog recording: the record tick that the sub-minute record ranges of the analog points
 * ask for, and the record timer that fires on its boundaries.
 */

#include "zova2iocontroller.h"
#include "zova2iocontroller_p.h"

#include "storage/zova2_db_data.h"

#include <QDateTime>
#include <QMutexLocker>
#include <QTimer>

#include <initializer_list>
#include <numeric>

namespace {
constexpr int kMinuteTickMs = 60000;
} // namespace

int msUntilTickBoundary(const QTime &now, int tick)
{
    const int sinceMidnight = now.isValid() ? now.msecsSinceStartOfDay() : 0;
    return tick - sinceMidnight % tick;
}

/* Every period divides a minute, so the boundaries of the tick include every full minute. */
void ZOVA2IOCOntroller::updateRecordTickInterval()
{
    QMutexLocker locker(&m_mutex);
    int tick = 0;
    for (const ZOVA2IOPointMap *map : {&m_aiPoints, &m_aoPoints}) {
        for (const ZOVA2IOSlotMap &points : *map) {
            for (const ZOVA2IOItemCfg *item : points) {
                if (const int period = subMinuteRecordPeriodMs(item->getRecordRange()))
                    tick = std::gcd(tick, period);
            }
        }
    }
    if (tick == 0)
        tick = kMinuteTickMs;
    if (tick == m_recordTick)
        return;
    m_recordTick = tick;
    if (m_recordTimer && m_recordTimer->isActive())
        m_recordTimer->start(msUntilTickBoundary(QTime::currentTime(), tick));
}

int ZOVA2IOCOntroller::getRecordTick() const
{
    QMutexLocker locker(&m_mutex);
    return m_recordTick;
}

void ZOVA2IOCOntroller::onAIORecordTick() {}

void ZOVA2IOCOntroller::saveIOEvent(const QString &type, const QString &address, const QString &valueStr,
                                    const QString &origin, int hand, const QDateTime &time)
{
    if (ZOVA2_DB_DATA *dataDb = m_dataDb)
        dataDb->enqueueIOEvent(type, address, valueStr, origin, quint32(hand), time);
}

void ZOVA2IOCOntroller::setClock(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
}
