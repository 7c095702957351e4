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
constexpr uint8_t kLastSlot = 6;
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
        m_recordTimer->start(msUntilTickBoundary(currentTime().time(), tick));
}

int ZOVA2IOCOntroller::getRecordTick() const
{
    QMutexLocker locker(&m_mutex);
    return m_recordTick;
}

QDateTime nearestTickBoundary(const QDateTime &now, int tick, int *nextIntervalMs)
{
    const int sinceBoundary = now.time().msecsSinceStartOfDay() % tick;
    if (sinceBoundary > tick / 2) {
        *nextIntervalMs = 2 * tick - sinceBoundary;
        return now.addMSecs(tick - sinceBoundary);
    }
    *nextIntervalMs = tick - sinceBoundary;
    return now.addMSecs(-sinceBoundary);
}

/*
 * The timer may fire a little early or late: the tick belongs to the nearest boundary, and the
 * timer is set for the boundary after it before any point is visited, so the work of a tick never
 * shifts the next one. The values recorded are those the polling thread last reported.
 */
void ZOVA2IOCOntroller::onAIORecordTick()
{
    int nextIntervalMs = 0;
    const QDateTime tickTime = nearestTickBoundary(currentTime(), getRecordTick(), &nextIntervalMs);
    if (m_recordTimer)
        m_recordTimer->start(nextIntervalMs);
    QMutexLocker locker(&m_mutex);
    for (auto slot = m_aiPoints.constBegin(); slot != m_aiPoints.constEnd() && slot.key() <= kLastSlot;
         ++slot) {
        for (const ZOVA2IOItemCfg *item : slot.value()) {
            QDateTime due = tickTime;
            if (isRecordDue(due, item))
                saveIOEvent(QStringLiteral("ai"), item->getAddress(), item->getValueStr(),
                            QStringLiteral("E"), 0, tickTime);
        }
    }
    for (auto slot = m_aoPoints.constBegin(); slot != m_aoPoints.constEnd() && slot.key() <= kLastSlot;
         ++slot) {
        for (const ZOVA2IOItemCfg *item : slot.value()) {
            QDateTime due = tickTime;
            if (!isRecordDue(due, item))
                continue;
            const uint8_t hand = getAOManualModeByAddress(item->getAddress());
            saveIOEvent(QStringLiteral("ao"), item->getAddress(), item->getValueStr(),
                        hand != 0 ? QStringLiteral("H") : QStringLiteral("C"), hand, tickTime);
        }
    }
}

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

QDateTime ZOVA2IOCOntroller::currentTime() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTime();
}
