#include "zova2counterscontroller.h"

#include "meters/guirequestfields.h"
#include "meters/zova2_db_counter.h"
#include "meters/zova2_db_counter_discovery.h"

#include <iterator>

/*
 * Meter search and counter setup: the meters a search found and the datapoints of a DIZ
 * configuration go into the databases; the baud-rate change of a meter walks over the secondary
 * addresses next to the meter's, before and after the change, one presence test at a time.
 */

namespace {
const QChar kSeparator(0x00AE);
const QString kLogPrefix = QStringLiteral("ZOVA2CountersController::handleNewCounter : ");
const QString kDatapointsKeyword = QStringLiteral("DATAPOINTS");
const QString kTimeStamp = QStringLiteral("Time Stamp");
const QString kSetBaud = QStringLiteral("SETBAUD®");
/* A "Time Stamp" group is its name, factor, unit and telegram number, and the next group's "DP". */
constexpr int kTimeStampFields = 5;
/* The fields of a DATAPOINTS line before its first group: keyword, address type, address. */
constexpr int kDatapointsHead = 3;
/* The fields of a DIZCONFIG request: keyword, bus, baud, address type, address, DIZ type, count. */
constexpr int kDizConfigFields = 7;
constexpr int kSecondaryAddressField = 4;
constexpr int kHighestIdentification = 99999999;
/* Found addresses from which the setup checks the neighbours again at the new baud rate. */
constexpr int kNeighboursToRecheck = 4;

/* The meter id of the part after the last ":" of a primary address text. */
quint32 primaryAfterRouter(const QString &address)
{
    return address.mid(address.lastIndexOf(QLatin1Char(':')) + 1).toUInt();
}
} // namespace

// ---- Found meters and DIZ datapoints

int ZOVA2CountersController::handleNewCounter(const QString &line)
{
    QStringList fields = line.split(kSeparator);
    if (fields.first() == kDatapointsKeyword) {
        if (fields.size() < 4 || fields.at(3) != QLatin1String("DP")) {
            logError(kLogPrefix + QStringLiteral("No new data points found!"));
            return -1;
        }
        // The meter's time is no datapoint.
        if (fields.size() > 8 && fields.at(4) == kTimeStamp) {
            for (int i = 0; i < kTimeStampFields && fields.size() > 4; ++i)
                fields.removeAt(4);
        }
        return storeNewDatapoints(fields);
    }
    ZOVA2Counter counter(ZOVA2Counter::BUS_MBUS);
    counter.setBaud(m_searchBaud);
    counter.setDataFromCounterMessage(line, 0);
    if (m_discoveryDb && m_discoveryDb->saveCounter(counter))
        logDebug(kLogPrefix + QStringLiteral("Counter stored in the database"));
    else
        logError(kLogPrefix + QStringLiteral("Database storage of counter failed!"));
    return 0;
}

/*
 * The new load-profile datapoints of a DIZ meter take the numbers from its first load-profile
 * datapoint on. Entries from that number on are dropped first, so that a shorter profile leaves no
 * stale datapoint behind; the rows are replaced whenever the meter then has a datapoint there.
 */
int ZOVA2CountersController::storeNewDatapoints(const QStringList &fields)
{
    const QStringList request = m_configRequestText.split(kSeparator);
    if (request.size() < kDizConfigFields) {
        logError(kLogPrefix + QStringLiteral("Invalid config_command!"));
        return -1;
    }
    const bool discovered = m_dizConfigZnr < 0;
    ZOVA2Counter counter(ZOVA2Counter::BUS_MBUS);
    bool found = false;
    if (!discovered) {
        counter.setZnr(quint32(m_dizConfigZnr));
        found = m_counterDb && m_counterDb->hasCounter(counter.getZnr());
        if (found)
            m_counterDb->populateCounter(counter);
    } else if (m_discoveryDb && fields.at(1) == QLatin1String("PA")) {
        counter.setPrimaryAddress(int(primaryAfterRouter(fields.at(2))));
        m_discoveryDb->getCounterDataByPrimaryAddress(counter, true);
        found = counter.getZnr() != 0;
    } else if (m_discoveryDb && fields.at(1) == QLatin1String("SA")) {
        counter.setAddress(request.at(kSecondaryAddressField));
        m_discoveryDb->getCounterDataBySecondaryAddress(counter, true);
        found = counter.getZnr() != 0;
    }
    if (!found) {
        logError(kLogPrefix + QStringLiteral("No counter found for the new data points!"));
        return -1;
    }

    ZOVA2DatapointMap &datapoints = counter.getDatapoints();
    const int first = counter.getFirstLpDp() >= 1 ? counter.getFirstLpDp() : datapoints.size() + 1;
    const QString oldConfig = counter.getConfig();
    const QString oldDeviceType = counter.getDeviceType();
    counter.setConfig(m_dizConfigText);
    counter.setDeviceType(QString::number(m_dizConfigType));
    while (!datapoints.isEmpty() && datapoints.lastKey() >= quint32(first))
        datapoints.erase(std::prev(datapoints.end()));
    counter.setDataFromCounterMessage(fields.join(kSeparator), first);

    if (!datapoints.isEmpty() && datapoints.lastKey() >= quint32(first)) {
        const bool replaced = discovered ? m_discoveryDb->replaceCounterDatapoints(counter, first, first)
                                         : m_counterDb->replaceCounterDatapoints(counter, first, first);
        if (!replaced) {
            logError(kLogPrefix + QStringLiteral("Database replacement of data points failed!"));
            return -1;
        }
        logDebug(kLogPrefix + QStringLiteral("Data points replaced in the database"));
    } else {
        logDebug(kLogPrefix + QStringLiteral("Database replacement of data points not needed!"));
    }

    if (counter.getConfig() != oldConfig || counter.getDeviceType() != oldDeviceType) {
        const bool saved = discovered ? m_discoveryDb->saveCounterConfigAndType(counter)
                                      : m_counterDb->saveCounterConfigAndType(counter);
        if (!saved) {
            logError(kLogPrefix + QStringLiteral("Counter configuration update in database failed!"));
            return -1;
        }
        logDebug(kLogPrefix + QStringLiteral("Counter configuration updated in database"));
    } else {
        logDebug(kLogPrefix + QStringLiteral("Counter configuration update in database not needed!"));
    }
    if (!discovered)
        updateCounter(quint32(m_dizConfigZnr));
    return first;
}

// ---- Counter setup

bool ZOVA2CountersController::startCounterSetup(const QString &pattern, int oldBaud, int newBaud)
{
    resetCounterSetup();
    if (!GuiRequestFields::secondaryAddress(pattern)) {
        logError(QStringLiteral("ZOVA2CountersController::startCounterSetup : '%1' is no secondary address!")
                     .arg(excerpt(pattern)));
        return false;
    }
    m_setupPattern = pattern;
    m_setupOldBaud = oldBaud;
    m_setupNewBaud = newBaud;
    return testNextSetupAddress(false);
}

bool ZOVA2CountersController::testNextSetupAddress(bool useNewBaud)
{
    const QString address = nextSecondaryAddress();
    if (address.isEmpty())
        return false;
    ZOVA2CounterPtr counter = ZOVA2CounterPtr::create(ZOVA2Counter::BUS_MBUS);
    counter->setAddress(m_setupPattern);
    counter->setBaud(useNewBaud ? m_setupNewBaud : m_setupOldBaud);
    sendTestAlive(counter, REQUEST_SETUP_TEST, address);
    return true;
}

QString ZOVA2CountersController::nextSecondaryAddress() const
{
    const QStringList parts = m_setupPattern.split(QLatin1Char('-'), Qt::SkipEmptyParts);
    if (parts.size() < 4)
        return QString();
    const qint64 identification = qint64(parts.at(0).toUInt()) + m_setupOffset;
    if (identification < 0 || identification > kHighestIdentification)
        return QString();
    return QStringList{QStringLiteral("%1").arg(identification, 8, 10, QLatin1Char('0')), parts.at(1),
                       parts.at(2), parts.at(3)}
        .join(QLatin1Char('-'));
}

/* Nothing goes on once the setup has ended (a late answer of a test of a setup since reset). */
void ZOVA2CountersController::continueCounterSetup()
{
    if (m_setupPattern.isEmpty())
        return;
    if (m_setupUseNewBaud)
        finishCounterSetup();
    else
        sendSetBaud();
}

void ZOVA2CountersController::sendSetBaud()
{
    enqueueControllerRequest(QStringList{QStringLiteral("SETBAUD"), QStringLiteral("MBUS"),
                                         QString::number(m_setupOldBaud), QStringLiteral("SA"),
                                         m_setupPattern, QString::number(m_setupNewBaud)}
                                 .join(kSeparator),
                             0);
}

void ZOVA2CountersController::finishCounterSetup()
{
    QString answer = QStringLiteral("mbus®bd®ack");
    if (m_setupFound.size() >= kNeighboursToRecheck) {
        QStringList others;
        // A multi-map gives the entries of one key newest first.
        for (const QString &address : m_setupFound.values(m_setupOldBaud)) {
            if (address != m_setupPattern)
                others << address;
        }
        answer += QStringLiteral("®sa®") + others.join(kSeparator);
    }
    resetCounterSetup();
    emit sigNewDataToGUIClient(answer, m_configClientUuid);
}

void ZOVA2CountersController::resetCounterSetup()
{
    m_setupTestPending = false;
    m_setupOffset = 0;
    m_setupPattern.clear();
    m_setupOldBaud = 0;
    m_setupNewBaud = 0;
    m_setupFound.clear();
    m_setupUseNewBaud = false;
}

void ZOVA2CountersController::refuseSetupRequest(const QString &reason)
{
    if (m_outstanding.line.startsWith(kSetBaud)) {
        logError(
            QStringLiteral("ZOVA2CountersController::refuseSetupRequest : baud rate change refused: '%1'")
                .arg(excerpt(reason)));
        resetCounterSetup();
        emit sigNewDataToGUIClient(QStringLiteral("mbus®bd®nack®") + reason.toLower(), m_configClientUuid);
        return;
    }
    dispatchSetupTest({QStringLiteral("TESTALIVE"), QStringLiteral("NACK")});
}

void ZOVA2CountersController::abandonSetupRequest()
{
    const QString reason =
        m_connected ? QStringLiteral("SERVICE_TIMEOUT") : QStringLiteral("SERVICE_DISCONNECT");
    logError(QStringLiteral("ZOVA2CountersController::abandonSetupRequest : no answer to '%1' (%2)")
                 .arg(excerpt(m_outstanding.line, 80), reason));
    const bool presenceTest = !m_outstanding.line.startsWith(kSetBaud);
    refuseSetupRequest(reason);
    if (!presenceTest)
        return;
    m_setupTestPending = false;
    continueSetupWalk();
}

// ---- The setup lock of a closed connection

void ZOVA2CountersController::onTcpServerDisconnected(const QString &conn_uuid)
{
    m_setupWaitingClients.remove(conn_uuid);
    if (conn_uuid != m_searchClientUuid)
        return;
    m_searchClientUuid.clear();
    const QSet<QString> waiting = m_setupWaitingClients;
    m_setupWaitingClients.clear();
    for (const QString &uuid : waiting)
        emit sigNewDataToGUIClient(QStringLiteral("counter®setup®idle"), uuid);
    logDebug(QStringLiteral(
        "ZOVA2CountersController::onTcpServerDisconnected : counter setup idle (disconnected)"));
}
