#include "zova2counterscontroller.h"

#include "meters/zova2_db_counter.h"

/*
 * Counter maintenance: after the web interface has edited meters or datapoints in the counter
 * database, the sampled datapoints are brought in line with it. And the meter lists of the GUI I/O
 * front end: the configured meters and the sampled datapoints of one meter.
 */

namespace {
const QChar kSeparator(0x00AE);
} // namespace

void ZOVA2CountersController::forgetDatapoint(quint32 id)
{
    m_measuringDatapoints.erase(id);
    m_measuringAccumulators.remove(id);
}

void ZOVA2CountersController::activateDatapoint(quint32 id)
{
    logDebug(QStringLiteral("ZOVA2CountersController::activateDatapoint : activate datapoint with db-id: %1")
                 .arg(id));
    invalidateCounterSnapshot();
    const ZOVA2DatapointPtr datapoint = m_counterDb ? m_counterDb->getDatapointById(id) : ZOVA2DatapointPtr();
    if (!datapoint)
        return;
    m_sampledDatapoints.insert(id, datapoint);
    forgetDatapoint(id);
}

void ZOVA2CountersController::deactivateDatapoint(quint32 id)
{
    logDebug(
        QStringLiteral("ZOVA2CountersController::deactivateDatapoint: deactivate datapoint with db-id: %1")
            .arg(id));
    invalidateCounterSnapshot();
    m_sampledDatapoints.remove(id);
    forgetDatapoint(id);
}

/* A sampled record keeps its identity, so that a request or cycle under way sees the new fields. */
void ZOVA2CountersController::updateDatapoint(quint32 id)
{
    logDebug(QStringLiteral("ZOVA2CountersController: update datapoint with db-id: %1").arg(id));
    invalidateCounterSnapshot();
    const ZOVA2DatapointPtr fresh = m_counterDb ? m_counterDb->getDatapointById(id) : ZOVA2DatapointPtr();
    const ZOVA2DatapointPtr sampled = m_sampledDatapoints.value(id);
    if (fresh && fresh->getRange() != 0 && sampled)
        sampled->setFields(*fresh);
    else if (fresh && fresh->getRange() != 0)
        m_sampledDatapoints.insert(id, fresh);
    else if (!fresh || sampled)
        m_sampledDatapoints.remove(id);
    forgetDatapoint(id);
}

void ZOVA2CountersController::updateCounter(quint32 znr)
{
    logDebug(QStringLiteral("ZOVA2CountersController::updateCounter :  update counter with id %1").arg(znr));
    invalidateCounterSnapshot();
    const ZOVA2DatapointMap sampled = m_sampledDatapoints;
    for (const ZOVA2DatapointPtr &datapoint : sampled) {
        if (datapoint->getZnr() == znr)
            updateDatapoint(datapoint->getId());
    }
    m_dizConfigured.remove(znr);
}

void ZOVA2CountersController::deleteCounter(quint32 znr)
{
    logDebug(QStringLiteral("ZOVA2CountersController::deleteCounter :  delete counter with id %1").arg(znr));
    invalidateCounterSnapshot();
    const ZOVA2DatapointMap sampled = m_sampledDatapoints;
    for (auto entry = sampled.cbegin(); entry != sampled.cend(); ++entry) {
        if (entry.value()->getZnr() != znr)
            continue;
        m_sampledDatapoints.remove(entry.key());
        forgetDatapoint(entry.key());
    }
    m_dizConfigured.remove(znr);
    m_clockSetCounters.remove(znr);
}

/*
 * "counter" lists every meter with a sampled datapoint once, in ascending datapoint id; a meter id
 * lists that meter's sampled datapoints, whose latest values the data database worker puts between
 * the two parts of each line.
 */
void ZOVA2CountersController::onRequestCountersData(const QString &counter_id, const QString &conn_uuid)
{
    if (!m_counterDb)
        return;
    if (counter_id == QLatin1String("counter")) {
        const ZOVA2DatapointMap sampled = m_sampledDatapoints;
        QSet<quint32> listed;
        for (const ZOVA2DatapointPtr &datapoint : sampled) {
            if (listed.contains(datapoint->getZnr()))
                continue;
            listed.insert(datapoint->getZnr());
            ZOVA2Counter counter;
            counter.setZnr(datapoint->getZnr());
            m_counterDb->populateCounter(counter);
            emit sigNewAnswerToUiGUIClient(QStringList{QStringLiteral("counter®config"),
                                                       QString::number(counter.getZnr()), counter.getName(),
                                                       counter.getBusText()}
                                               .join(kSeparator),
                                           conn_uuid);
        }
        emit sigNewAnswerToUiGUIClient(QStringLiteral("counter®config®done"), conn_uuid);
        return;
    }
    ZOVA2Counter counter;
    counter.setZnr(counter_id.toUInt());
    m_counterDb->populateCounter(counter);
    for (const ZOVA2DatapointPtr &datapoint : counter.getDatapoints()) {
        if (!m_sampledDatapoints.contains(datapoint->getId()))
            continue;
        const QString id = QString::number(datapoint->getId());
        emit sigNewDataAddExtensionToGUIClient(
            QStringList{QStringLiteral("datapoints®config"), counter_id, id, datapoint->getName(),
                        QString::number(datapoint->getRange())}
                .join(kSeparator),
            kSeparator + QString::number(counter.getStatus()), id, conn_uuid);
    }
    emit sigNewDataAddExtensionToGUIClient(QStringLiteral("datapoints®config®done"), QString(),
                                           QStringLiteral("-1"), conn_uuid);
}
