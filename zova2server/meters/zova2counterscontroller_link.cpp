#include "zova2counterscontroller.h"

#include "net/zova2tcpclient.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

/* The link to meterhub: connection, request queue, one outstanding request and its answer timer. */

namespace {
const QString kAbort = QStringLiteral("ABORT");
const QString kSetBaud = QStringLiteral("SETBAUD") + QChar(0x00AE);
const QChar kSeparator(0x00AE);
const QString kSearchEndNothing = QStringLiteral("search") + QChar(0x00AE) + QStringLiteral("end") +
                                  QChar(0x00AE) + QStringLiteral("nothing");
} // namespace

void ZOVA2CountersController::onConnectToMeterhub()
{
    if (m_tcpClient->isConnected()) {
        logDebug(QStringLiteral("ZOVA2CountersController::onConnectToMeterhub : check connection, already "
                                "connected to meterhub"));
        return;
    }
    logDebug(QStringLiteral("ZOVA2CountersController::onConnectToMeterhub : check connection, connecting to "
                            "meterhub"));
    m_tcpClient->connect();
}

/*
 * Either way the outstanding request can no longer be answered: the wait ends, and a GUI command
 * waiting for it is refused. A lost connection also ends what its requests had started (search,
 * configuration, setup test, S0/M configuration); a time-out does not, since a slow search step can
 * legitimately reach it.
 */
void ZOVA2CountersController::onConnectionStateChanged(bool connected)
{
    logDebug(
        QStringLiteral("ZOVA2CountersController::onConnectionStateChanged : connection state changed to %1")
            .arg(connected ? QStringLiteral("true") : QStringLiteral("false")));
    m_connected = connected;
    emit sigCntrCtrlConnectionStateChanged(connected);
    m_requestPending = false;
    m_abortAcksOwed = 0; // a new connection brings no answer of the old one
    if (m_answerTimer)
        m_answerTimer->stop();
    const bool meterRequestLost = m_samplingActive && answersCurrentCounter();
    abandonOutstandingRequest();
    if (!connected) {
        m_searchActive = false;
        m_configRequestPending = false;
        m_setupTestPending = false;
        m_smConfigPending = false;
    }
    if (meterRequestLost)
        failCurrentCounter(QStringLiteral("SERVICE_DISCONNECT"));
    if (connected && sendNextQueuedRequest())
        return;
    if (!m_samplingActive)
        return;
    if (m_currentCounter)
        failCurrentCounter(QStringLiteral("SERVICE_DISCONNECT"));
    continueSamplingTick();
}

void ZOVA2CountersController::enqueueControllerRequest(const QString &line, int kind)
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, line, kind] { enqueueControllerRequest(line, kind); }, Qt::QueuedConnection);
        return;
    }
    enqueueRequest({line, kind, originOf(line, kind), m_currentCounter ? m_currentCounter->getZnr() : 0});
}

void ZOVA2CountersController::enqueueRequest(const ControllerRequest &request)
{
    m_requestQueue.append(request);
    if (!m_answerTimer)
        return;
    if (!m_requestPending) {
        sendNextQueuedRequest();
        return;
    }
    // An abort must reach a running search at once; the requests before it keep their places.
    if (request.line == kAbort)
        sendControllerRequest(m_requestQueue.takeLast());
}

int ZOVA2CountersController::originOf(const QString &line, int kind) const
{
    if (kind & (REQUEST_GUI_CONFIG | REQUEST_S0M_CONFIG))
        return ORIGIN_GUI;
    if ((kind & REQUEST_SEARCH) || line == kAbort)
        return ORIGIN_SEARCH;
    if (kind & REQUEST_SETUP_TEST)
        return ORIGIN_SETUP;
    if (kind & (REQUEST_VALUES_WITH_PROFILE | REQUEST_LOAD_PROFILE))
        return ORIGIN_SAMPLING;
    // The GUI's presence tests and address assignments are kept for their answer.
    if (kind & REQUEST_KEEP_LINE)
        return ORIGIN_GUI;
    return line.startsWith(kSetBaud) ? ORIGIN_SETUP : ORIGIN_OTHER;
}

bool ZOVA2CountersController::sendNextQueuedRequest()
{
    // What ended a wait may have sent its own follow-up already (the counter setup's next test).
    if (!m_answerTimer || m_requestPending)
        return false;
    // An abort answered here sends nothing: the next request may go instead, or the link would idle.
    while (!m_requestQueue.isEmpty()) {
        if (sendControllerRequest(m_requestQueue.takeFirst()))
            return true;
    }
    return false;
}

/* Every request goes out here: the place where what is outstanding gets recorded. */
bool ZOVA2CountersController::sendControllerRequest(const ControllerRequest &request)
{
    const QString &line = request.line;
    if (line == kAbort && !m_searchActive && !m_searchClientUuid.isEmpty()) {
        emit sigNewDataToGUIClient(kSearchEndNothing, m_searchClientUuid);
        return false;
    }
    const int kind = request.kind;
    if (kind & REQUEST_GUI_CONFIG) {
        m_configRequestText = line;
        m_configRequestPending = true;
    } else if (kind & REQUEST_SEARCH) {
        m_searchActive = true;
    } else if (kind & REQUEST_SETUP_TEST) {
        m_setupTestPending = true;
    }
    m_keptRequestText = (kind & REQUEST_KEEP_LINE) ? line : QString();
    if (kind & REQUEST_VALUES_WITH_PROFILE)
        m_ordinaryValuesPending = true;
    if (kind & REQUEST_LOAD_PROFILE)
        m_loadProfilePending = true;
    if (kind & REQUEST_S0M_CONFIG)
        m_smConfigPending = true;
    m_requestPending = true;
    if (line == kAbort)
        ++m_abortAcksOwed;
    // An abort ends a search, and its "ACK" ends the wait for it; any other request it overtakes
    // still waits for its own answer.
    if (line != kAbort || !m_hasOutstanding || m_outstanding.origin == ORIGIN_SEARCH) {
        m_outstanding = request;
        m_hasOutstanding = true;
    }
    emit sigNewDataToMBusCountersController(line.toUtf8());
    m_answerTimer->start(kAnswerTimeoutMs);
    return true;
}

/* Only the meter whose own request went unanswered fails; the sampling cycle never waits for a
 * request that nobody will answer. */
void ZOVA2CountersController::onTimeout()
{
    m_requestPending = false;
    const bool meterRequestLost = m_samplingActive && answersCurrentCounter();
    abandonOutstandingRequest();
    if (meterRequestLost) {
        failCurrentCounter(QStringLiteral("SERVICE_TIMEOUT"));
        continueSamplingTick();
        return;
    }
    if (!sendNextQueuedRequest() && m_samplingActive)
        continueSamplingTick();
}

void ZOVA2CountersController::abandonOutstandingRequest()
{
    if (!m_hasOutstanding)
        return;
    m_hasOutstanding = false;
    if (m_outstanding.origin == ORIGIN_SETUP) {
        abandonSetupRequest();
        return;
    }
    if (m_outstanding.origin != ORIGIN_GUI)
        return;
    const QString refusal = guiRefusalOf(m_outstanding);
    logError(QStringLiteral(
                 "ZOVA2CountersController::abandonOutstandingRequest : no answer to '%1', the GUI gets '%2'")
                 .arg(excerpt(m_outstanding.line, 80), refusal));
    if (m_testAliveZnr != 0)
        m_primRetry.remove(quint32(m_testAliveZnr));
    resetConfigurationState();
    m_smConfigPending = false;
    m_testAliveZnr = 0;
    answerGui(refusal);
}

QString ZOVA2CountersController::guiRefusalOf(const ControllerRequest &request) const
{
    const QString keyword = request.line.section(kSeparator, 0, 0).toUpper();
    QStringList refusal;
    if (keyword == QLatin1String("GETVALS")) {
        if (request.kind & REQUEST_S0M_CONFIG)
            refusal << QStringLiteral("smconfig");
        else if (m_dataRequestZnr >= 0)
            refusal << QStringLiteral("data") << QString::number(m_dataRequestZnr);
        else
            refusal << QStringLiteral("tm") << QStringLiteral("config");
    } else if (keyword == QLatin1String("TMCONFIG")) {
        refusal << QStringLiteral("tm") << QStringLiteral("config");
    } else if (keyword == QLatin1String("DIZCONFIG") || keyword == QLatin1String("DATAPOINTS")) {
        refusal << QStringLiteral("diz") << QStringLiteral("config");
    } else if (keyword == QLatin1String("DIZGETCLOCK") || keyword == QLatin1String("DIZSETCLOCK")) {
        refusal << QStringLiteral("diz") << QStringLiteral("clock");
    } else if (keyword == QLatin1String("TESTALIVE")) {
        refusal << QStringLiteral("testalive");
    } else if (keyword == QLatin1String("ASSIGN")) {
        refusal << QStringLiteral("mbus") << QStringLiteral("pa");
    } else {
        refusal << QStringLiteral("error");
    }
    return (refusal << QStringLiteral("nack")).join(kSeparator);
}

void ZOVA2CountersController::failCurrentCounter(const QString &reason)
{
    m_currentCounter->setReason(reason);
    m_failedCounters.insert(m_currentCounter);
    dropCurrentCounter();
}

void ZOVA2CountersController::dropCurrentCounter()
{
    m_currentCounter.reset();
    m_ordinaryValuesPending = false;
    m_loadProfilePending = false;
    const int followUps = REQUEST_VALUES_WITH_PROFILE | REQUEST_LOAD_PROFILE;
    while (!m_requestQueue.isEmpty() && (m_requestQueue.first().kind & followUps))
        m_requestQueue.removeFirst();
}

/* The text ends at the first zero byte. */
void ZOVA2CountersController::onDataReceived(const QByteArray &rcvd_data)
{
    const int end = rcvd_data.indexOf('\0');
    const QString line = QString::fromUtf8(end < 0 ? rcvd_data : rcvd_data.left(end));
    logDebug(QStringLiteral("ZOVA2CountersController::onDataReceived : received: %1").arg(line));
    parseAndDispatchControllerMessage(line);
}
