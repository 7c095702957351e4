/*
 * Life cycle of the meter controller. The constructor wires the meterhub client's data and state
 * signals to the controller, and the controller's request signal to the client. onStart then opens
 * both databases, reloads the Modbus models when the local configuration asks for it, connects and
 * starts the reconnect timer. onSystemInitCompleted makes the sampling and answer timers. Until
 * then m_requestPending, which onStart sets, holds every queued request back.
 */
#include "zova2counterscontroller.h"

#include "core/localconfig.h"
#include "meters/zova2_db_counter.h"
#include "meters/zova2_db_counter_discovery.h"
#include "net/zova2tcpclient.h"

#include <QTimer>

namespace {
const QString kMeterhubHost = QStringLiteral("localhost");
constexpr quint16 kMeterhubPort = 15010;
constexpr int kReconnectIntervalMs = 10000;
} // namespace

ZOVA2CountersController::ZOVA2CountersController()
    : Logable(QStringLiteral("zova2"), QStringLiteral("MBusCounters")), m_tcpClient(new ZOVA2TcpClient)
{
    m_tcpClient->initSocket(kMeterhubHost, kMeterhubPort);
    connect(m_tcpClient, &ZOVA2TcpClient::sigDataReceived, this, &ZOVA2CountersController::onDataReceived);
    connect(m_tcpClient, &ZOVA2TcpClient::sigConnectionStateChanged, this,
            &ZOVA2CountersController::onConnectionStateChanged);
    connect(this, &ZOVA2CountersController::sigNewDataToMBusCountersController, m_tcpClient,
            &ZOVA2TcpClient::sendData);
    connect(this, &ZOVA2CountersController::sigStart, this, &ZOVA2CountersController::onStart);
}

ZOVA2CountersController::~ZOVA2CountersController()
{
    // The timers go first, so no tick or time-out handler can run while the client and the
    // databases are being torn down.
    delete m_samplingTimer;
    delete m_answerTimer;
    // The closing socket reports its state at once; nothing here may react to it any more.
    QObject::disconnect(m_tcpClient, nullptr, this, nullptr);
    m_tcpClient->disconnect();
    m_tcpClient->deleteSocket();
    delete m_tcpClient;
    delete m_discoveryDb;
    delete m_counterDb;
}

void ZOVA2CountersController::setObjects(ZOVA2IOCOntroller *ioController, ZOVA2_DB_DATA *dataDb)
{
    m_ioController = ioController;
    m_dataDb = dataDb;
}

void ZOVA2CountersController::onStart()
{
    if (m_started)
        return;
    logStartup(QStringLiteral("ZOVA2CountersController::start : counters controller started!"));
    // Requests queued from here on only wait; onSystemInitCompleted clears the flag.
    m_requestPending = true;
    m_searchClientUuid.clear();
    m_setupWaitingClients.clear();
    onConnectToMeterhub();

    m_counterDb = new ZOVA2_DB_COUNTER;
    // If the counter database fails, the Modbus models and sampled datapoints are skipped, but the
    // discovery database, the link state and the reconnect timer are still set up.
    if (m_counterDb->init()) {
        logUser(QStringLiteral("ZOVA2CountersController::start : counter database initialized!"));
        if (LocalConfig::getLoadModbusTemplates()) {
            if (loadModbusModels()) {
                logUser(
                    QStringLiteral("ZOVA2CountersController:start : MODBUS Templates loaded into database!"));
                // The flag is cleared only after a successful load, so a failed load is tried
                // again at the next start.
                LocalConfig::setLoadModbusTemplates(false);
            } else {
                logError(
                    QStringLiteral("ZOVA2CountersController:start : loading of MODBUS templates failed!"));
            }
        }
        reloadSampledDatapoints();
    } else {
        logError(QStringLiteral("ZOVA2CountersController: initialization of counter database failed!"));
    }

    m_discoveryDb = new ZOVA2_DB_COUNTER_DISCOVERY;
    if (m_discoveryDb->init())
        logUser(QStringLiteral("ZOVA2CountersController::start : counter discovery database initialized!"));
    else
        logError(QStringLiteral(
            "ZOVA2CountersController::start : initialization of counter discovery database failed!"));

    m_keptRequestText.clear();
    m_counterFound = false;
    m_requestQueue.clear();
    resetCounterSetup();

    // Calls onConnectToMeterhub every 10000 ms for as long as the controller lives.
    m_reconnectTimer = new QTimer(this);
    m_reconnectTimer->setInterval(kReconnectIntervalMs);
    connect(m_reconnectTimer, &QTimer::timeout, this, &ZOVA2CountersController::onConnectToMeterhub);
    m_reconnectTimer->start();
    // Set last, so a supervisor thread that sees isStarted true finds everything above already
    // done.
    m_started = true;
}

void ZOVA2CountersController::onSystemInitCompleted()
{
    // The answer timer exists only after a first run, so a repeated signal does nothing.
    if (m_answerTimer)
        return;
    m_firstTickPending = true;
    m_firstCyclePending = true;

    m_samplingTimer = new QTimer(this);
    // Single-shot: it fires once, at the next boundary of the tick grid.
    m_samplingTimer->setSingleShot(true);
    m_samplingTimer->setTimerType(Qt::PreciseTimer);
    connect(m_samplingTimer, &QTimer::timeout, this, &ZOVA2CountersController::onSamplingTick);
    m_samplingTimer->start(msToNextTick());

    // Requests are sent only once this timer exists, and each request sent starts it for the
    // answer time-out.
    m_answerTimer = new QTimer(this);
    m_answerTimer->setSingleShot(true);
    connect(m_answerTimer, &QTimer::timeout, this, &ZOVA2CountersController::onTimeout);
    m_requestPending = false;
    m_systemInitCompleted = true;
}
