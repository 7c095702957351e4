/*
 * Builds the request lines for one meter as fields joined by the separator: GETVALS for its values
 * and TESTALIVE for its presence. The address part depends on the bus: Modbus meters carry a
 * primary address or address text, plus the model template; M-Bus meters carry a primary address
 * only once it is confirmed or being retried, otherwise their secondary address. Address fields
 * holding the separator, CR or LF refuse the whole request, which then yields an empty line or
 * false.
 */
#include "zova2counterscontroller.h"

#include "meters/zova2_db_counter.h"

#include <QMap>
#include <QStringList>

/* The request lines this side builds for one meter: values ("GETVALS") and presence ("TESTALIVE"). */

namespace {
const QChar kSeparator(0x00AE);

/* Characters that would end a field or the line of a request. */
bool carriesFieldOrLineEnd(const QString &text)
{
    return text.contains(kSeparator) || text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
}
} // namespace

bool ZOVA2CountersController::usesPrimaryAddress(const ZOVA2Counter &counter) const
{
    const int prim = counter.getPrimaryAddress();
    // Secondary addressing stays in use unless the meter is not set to secondary, its primary
    // address lies in 1..250, and its id is confirmed or on retry.
    return counter.getUseSec() == 0 && prim >= 1 && prim <= 250 &&
           (m_primConfirmed.contains(counter.getZnr()) || m_primRetry.contains(counter.getZnr()));
}

/* A router or gateway address ("host:port:") stands before the primary address; a ":" that only
 * opens the text names none. */
QString ZOVA2CountersController::primaryAddressText(const ZOVA2Counter &counter)
{
    const QString address = counter.getAddress();
    const int colon = address.lastIndexOf(QLatin1Char(':'));
    // Example: address "gw:5000:12" with primary 7 gives last colon 7, so "gw:5000:7"; ":12"
    // (colon 0) or no colon gives just "7".
    return (colon > 0 ? address.left(colon + 1) : QString()) + QString::number(counter.getPrimaryAddress());
}

bool ZOVA2CountersController::isSafeRequestText(const ZOVA2Counter &counter, const QStringList &texts,
                                                const QString &caller) const
{
    for (const QString &text : texts) {
        // The first offending text logs the meter and ends the check with false.
        if (!carriesFieldOrLineEnd(text))
            continue;
        logError(
            QStringLiteral("ZOVA2CountersController::%1 : counter %2 skipped, text '%3' cannot go into a "
                           "request!")
                .arg(caller)
                .arg(counter.getZnr())
                .arg(excerpt(text)));
        return false;
    }
    return true;
}

QString ZOVA2CountersController::modelTemplateOf(const ZOVA2Counter &counter) const
{
    return m_counterDb ? m_counterDb->getModbusModelTemplate(counter.getDeviceType()) : QString();
}

QString ZOVA2CountersController::buildValuesRequest()
{
    if (!m_currentCounter || !m_counterDb)
        return QString();
    ZOVA2Counter &counter = *m_currentCounter;
    // During a cycle, collectCycleCounters has already loaded the meter; otherwise it is reloaded
    // so that database edits apply.
    if (!m_counterSnapshotValid)
        m_counterDb->populateCounter(counter);
    QStringList fields = {QStringLiteral("GETVALS"), counter.getBusText(),
                          QString::number(counter.getBaud())};
    switch (counter.getBusType()) {
    case ZOVA2Counter::BUS_MODBUS: {
        const int prim = counter.getPrimaryAddress();
        // The registers of the meter's due datapoints, in ascending datapoint id.
        QMap<quint32, QString> registers;
        // The map's key order puts registers in ascending id: due ids 9 ("40001") and 3 ("30005")
        // give "30005,40001".
        for (const ZOVA2DatapointPtr &datapoint : counter.getDatapoints()) {
            if (m_dueDatapoints.count(datapoint->getId()) > 0)
                registers.insert(datapoint->getId(), datapoint->getRegister());
        }
        // An empty line makes doRequestCounterValues drop the meter.
        if (registers.isEmpty())
            return QString();
        // A primary address of -1 means the address text stands in its place.
        fields << QStringLiteral("PA") << (prim == -1 ? counter.getAddress() : QString::number(prim))
               << modelTemplateOf(counter) << QStringLiteral("REGISTER")
               << QStringList(registers.values()).join(QLatin1Char(','));
        break;
    }
    case ZOVA2Counter::BUS_MBUS:
        if (usesPrimaryAddress(counter))
            fields << QStringLiteral("PA") << primaryAddressText(counter);
        else
            fields << QStringLiteral("SA") << counter.getAddress();
        break;
    case ZOVA2Counter::BUS_SYSTEM:
        return QString();
    default:
        // No address part: the line ends after the baud rate's separator.
        return fields.join(kSeparator) + kSeparator;
    }
    // mid(3) skips keyword, bus text and baud, so only address and later fields are checked.
    if (!isSafeRequestText(counter, fields.mid(3), QStringLiteral("buildValuesRequest")))
        return QString();
    return fields.join(kSeparator);
}

bool ZOVA2CountersController::sendTestAlive(const ZOVA2CounterPtr &counter, int kind,
                                            const QString &addressText)
{
    const int bus = counter->getBusType();
    QStringList fields = {QStringLiteral("TESTALIVE"), counter->getBusText(),
                          bus == ZOVA2Counter::BUS_MODBUS ? QStringLiteral("0")
                                                          : QString::number(counter->getBaud())};
    bool addressedBySecondary = false;
    // A given address text always sends a secondary-address test, and it does not record
    // m_testAliveZnr.
    if (bus == ZOVA2Counter::BUS_MBUS && !addressText.isEmpty()) {
        fields << QStringLiteral("SA") << addressText;
    } else if (bus == ZOVA2Counter::BUS_MBUS && usesPrimaryAddress(*counter)) {
        fields << QStringLiteral("PA") << primaryAddressText(*counter);
    } else if (bus == ZOVA2Counter::BUS_MODBUS) {
        const int prim = counter->getPrimaryAddress();
        fields << QStringLiteral("PA") << (prim == -1 ? counter->getAddress() : QString::number(prim))
               << modelTemplateOf(*counter);
    } else {
        fields << QStringLiteral("SA") << counter->getAddress();
        addressedBySecondary = bus == ZOVA2Counter::BUS_MBUS;
    }
    if (!isSafeRequestText(*counter, fields.mid(3), QStringLiteral("sendTestAlive")))
        return false;
    // Only the first such meter is kept; abandonOutstandingRequest uses it to drop that meter's
    // primary retry.
    if (addressedBySecondary && m_testAliveZnr == 0)
        m_testAliveZnr = int(counter->getZnr());
    // The request is queued on the controller's own thread, even when this is called from another.
    enqueueControllerRequest(fields.join(kSeparator), kind);
    return true;
}
