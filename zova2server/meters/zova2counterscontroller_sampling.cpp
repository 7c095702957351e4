#include "zova2counterscontroller.h"

#include "meters/zova2_db_counter.h"

#include <QTime>

/* The sampling clock: the tick grid, its synchronisation to external pulses and the cycle. */

int ZOVA2CountersController::msToNextTick() const
{
    const qint64 sinceMidnight = QTime(0, 0).msecsTo(QTime::currentTime());
    qint64 remainder = (sinceMidnight - m_syncOffsetMs) % m_samplingIntervalMs;
    if (remainder < 0)
        remainder += m_samplingIntervalMs;
    return int(m_samplingIntervalMs - remainder);
}

void ZOVA2CountersController::reloadSampledDatapoints()
{
    m_sampledDatapoints = m_counterDb->getSampledDatapoints();
}

void ZOVA2CountersController::onSamplingTick() {}

void ZOVA2CountersController::continueSamplingTick() {}

void ZOVA2CountersController::onSynchroConfigChange(ZOVA2SyncEventEmitter::SYNCHRO_PULSE_RASTER) {}

void ZOVA2CountersController::onSynchroEvent() {}
