#include "zova2counterscontroller.h"

#include "meters/zova2_db_counter.h"
#include "meters/zova2_db_counter_discovery.h"

#include <QStringList>

/*
 * The answers to values requests ("CNTRVALS" lines and "GETVALS" refusals). Whom the answer is for
 * comes from the request it answers: the meter being read in the sampling cycle, a GUI datapoint or
 * temperature-meter read, or the GUI's S0/M converter configuration. A GUI read is never stored as
 * the values of the meter being read.
 */

namespace {
const QChar kSeparator(0x00AE);
const QString kPrefix = QStringLiteral("ZOVA2CountersController::parseAndDispatchControllerMessage : ");

QString afterLastColon(const QString &address)
{
    return address.mid(address.lastIndexOf(QLatin1Char(':')) + 1);
}
} // namespace

void ZOVA2CountersController::handleValuesAnswer(QStringList fields)
{
    fields = confirmAnswerAddresses(fields);
    if (answersCurrentCounter()) {
        if (retryByPrimaryAddress(fields))
            return;
        m_primRetry.remove(m_currentCounter->getZnr());
        saveCounterValues(m_currentCounter, m_cycleTime, fields.join(kSeparator), nullptr);
        return;
    }
    if (m_configRequestPending && m_outstanding.origin == ORIGIN_GUI)
        answerGuiValuesRead(fields);
    if (m_smConfigPending) {
        answerS0MConfig(fields);
        return;
    }
    if (m_outstanding.origin == ORIGIN_SAMPLING)
        logDebug(
            kPrefix +
            QStringLiteral("values of counter %1 that is no longer read, dropped").arg(m_outstanding.znr));
}

/*
 * "CNTRVALS®MBUS®SA®<address>®PA®<prim>": the meter answered to its secondary address with this
 * primary address, which the meter being read now uses. "CNTRVALS®MBUS®PA®<prim>®SA®<address>": the
 * retry by primary address reached it. Either way the second address leaves the line.
 */
QStringList ZOVA2CountersController::confirmAnswerAddresses(QStringList fields)
{
    if (fields.first() != QLatin1String("CNTRVALS") || fields.at(1) != QLatin1String("MBUS") ||
        fields.size() < 6)
        return fields;
    const bool secondaryFirst = fields.at(2) == QLatin1String("SA") && fields.at(4) == QLatin1String("PA");
    const bool primaryFirst = fields.at(2) == QLatin1String("PA") && fields.at(4) == QLatin1String("SA");
    if (!secondaryFirst && !primaryFirst)
        return fields;
    if (answersCurrentCounter()) {
        const quint32 znr = m_currentCounter->getZnr();
        bool numeric = false;
        if (secondaryFirst) {
            const int prim = fields.at(5).toInt(&numeric);
            if (numeric && prim >= 1 && prim <= 250 &&
                fields.at(3) == afterLastColon(m_currentCounter->getAddress())) {
                if (!adoptPrimaryAddress(znr, prim)) {
                    m_counterDb->setPrimAddrByCounterId(znr, prim);
                    if (m_discoveryDb)
                        m_discoveryDb->setPrimAddrByCounterId(m_currentCounter->getAddress(), prim);
                }
                m_primConfirmed.insert(znr);
            }
        } else if (fields.at(3).toInt(&numeric) == m_currentCounter->getPrimaryAddress() && numeric &&
                   m_primRetry.remove(znr)) {
            m_primConfirmed.insert(znr);
        }
    }
    fields.removeAt(5);
    fields.removeAt(4);
    return fields;
}

/* The meter is put back at the head of the cycle; the values request then uses its primary address
 * while its id is in primRetry. */
bool ZOVA2CountersController::retryByPrimaryAddress(const QStringList &fields)
{
    if (fields.size() < 6 || fields.at(0) != QLatin1String("GETVALS") ||
        fields.at(2) != QLatin1String("MBUS") || fields.at(3) != QLatin1String("SA") ||
        fields.at(5) != QLatin1String("NO_ANSWER"))
        return false;
    const ZOVA2CounterPtr counter = m_currentCounter;
    const quint32 znr = counter->getZnr();
    const int prim = counter->getPrimaryAddress();
    if (counter->getUseSec() != 0 || prim < 1 || prim > 250 || m_primConfirmed.contains(znr) ||
        m_primRetry.contains(znr))
        return false;
    m_primRetry.insert(znr);
    m_pendingCounters.insert(0, counter);
    m_pendingCounterIds.insert(znr);
    dropCurrentCounter();
    return true;
}

void ZOVA2CountersController::answerGuiValuesRead(const QStringList &fields)
{
    const bool refused = fields.value(1) == QLatin1String("NACK");
    if (m_dataRequestZnr < 0) {
        resetConfigurationState();
        const bool sensor = !refused && fields.size() > 13 && fields.at(10) == QLatin1String("Typ") &&
                            fields.at(12) == QLatin1String("External Temperature");
        answerGui(QStringLiteral("tm") + kSeparator + QStringLiteral("config") + kSeparator +
                  (sensor ? fields.at(11) + kSeparator + fields.at(13) : QStringLiteral("nack")));
        return;
    }
    const ZOVA2CounterPtr counter = ZOVA2CounterPtr::create();
    counter->setZnr(quint32(m_dataRequestZnr));
    if (m_counterDb)
        m_counterDb->populateCounter(*counter);
    const QString prefix =
        QStringLiteral("data") + kSeparator + QString::number(m_dataRequestZnr) + kSeparator;
    resetConfigurationState();
    QStringList lines;
    if (!refused)
        saveCounterValues(counter, now(), fields.join(kSeparator), &lines);
    if (lines.isEmpty()) {
        answerGui(prefix + QStringLiteral("nack"));
        return;
    }
    QString answer;
    for (const QString &line : qAsConst(lines))
        answer += prefix + line + QLatin1Char('\n');
    answerGui(answer);
}

/* The converter's cumulation counter is answered, not stored. */
void ZOVA2CountersController::answerS0MConfig(const QStringList &fields)
{
    m_smConfigPending = false;
    logDebug(kPrefix + QStringLiteral("pack message for S0/M Converter"));
    logDebug(kPrefix + QStringLiteral("received messagelen : %1 received parts: %2 ")
                           .arg(fields.size())
                           .arg(fields.join(QLatin1Char(' '))));
    QString answer = QStringLiteral("smconfig") + kSeparator;
    const QString &result = fields.value(1);
    if (result != QLatin1String("NACK")) {
        if (fields.size() > 13 && fields.at(8) == QLatin1String("Cumulation Counter"))
            answer += result.toLower() + QStringLiteral("ACK") + kSeparator + fields.at(9).toLower();
        else
            answer += QStringLiteral("nack") + kSeparator +
                      QStringLiteral("Unexpected answer from parseAndDispatchControllerMessage");
    } else {
        answer += QStringLiteral("nack");
        if (fields.size() > 5) {
            answer += kSeparator + fields.at(5).toLower();
            logDebug(kPrefix + QStringLiteral("reason for NACK: %1").arg(fields.at(5)));
        }
    }
    answerGui(answer);
}
