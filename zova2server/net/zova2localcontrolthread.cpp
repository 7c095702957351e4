#include "zova2localcontrolthread.h"

#include "io/zova2iocontroller.h"
#include "zova2tcpserver.h"

#include <QRegularExpression>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {
constexpr unsigned long kStopWaitMs = 5000;
// getDOManualModeByAddress answers 999 for a key that names no output: the write then decides.
constexpr uint16_t kNoDigitalOutput = 999;
// getAOManualModeByAddress answers 254 for a key that names no output: the write then decides.
constexpr uint8_t kNoAnalogOutput = 254;
// Sensor ids of 100 and more are the controller's answers for points it does not have.
constexpr uint kFirstNonSensor = 100;
constexpr uint kMaxSensorValue = 255;
constexpr float kAoFullScale = 10.24f;

const QString kErr = QStringLiteral("err");
const QString kOk = QStringLiteral("ok");
const QString kRange = QStringLiteral("range");
const QString kMan = QStringLiteral("man");

/* A whole decimal integer, optionally negative; "-" alone is none. */
bool isInteger(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^-?[0-9]+$"));
    return pattern.match(text).hasMatch();
}

/* A value text the controller gave, unless it stands for a missing point or says nothing. */
QString valueOrErr(const QString &text)
{
    return text.isEmpty() || text == QLatin1String("ERROR") ? kErr : text;
}
} // namespace

ZOVA2LocalControlThread::ZOVA2LocalControlThread()
    : Logable(QStringLiteral("zova2"), QStringLiteral("LocalControlThread"))
{
    moveToThread(this);
}

ZOVA2LocalControlThread::~ZOVA2LocalControlThread()
{
    stopThread();
}

void ZOVA2LocalControlThread::setIOController(ZOVA2IOCOntroller *controller)
{
    m_ioController = controller;
}

void ZOVA2LocalControlThread::startThread()
{
    start(QThread::NormalPriority);
}

void ZOVA2LocalControlThread::stopThread()
{
    requestInterruption();
    quit();
    if (wait(kStopWaitMs))
        return;
    terminate();
    wait();
}

void ZOVA2LocalControlThread::run()
{
    logStartup(QStringLiteral("ZOVA2LocalControlThread::run : Local control thread started!"));
    startTcpServer();
    exec();
    deleteTcpServer();
}

/* A server that cannot listen stays without connections: no command ever arrives. */
void ZOVA2LocalControlThread::startTcpServer()
{
    m_tcpServer = new ZOVA2TcpServer;
    m_tcpServer->setLocalHostOnly();
    // A console command that happens to contain "get" and "livedata" must still be answered.
    m_tcpServer->setQueryConnectionsOnly();
    m_tcpServer->setConnectionLimit(ZOVA2TcpServer::kConsoleConnectionLimit);
    if (!m_tcpServer->listen(m_port)) {
        logStartupError(QStringLiteral("ZOVA2LocalControlThread::run : Unable to start TCP-server !"));
        return;
    }
    const quint16 port = m_tcpServer->serverPort();
    m_listeningPort = port;
    logUser(QStringLiteral("ZOVA2LocalControlThread::run : TCPServer listening on port %1").arg(port));
    connect(m_tcpServer, &ZOVA2TcpServer::sigNewClientMessage, this,
            &ZOVA2LocalControlThread::onNewConsoleCommand);
    connect(this, &ZOVA2LocalControlThread::sigNewMessageToConsoleClient, m_tcpServer,
            &ZOVA2TcpServer::onSendAnswerToClient);
}

/* Runs in this thread after its event loop has ended, so the server is deleted at once. */
void ZOVA2LocalControlThread::deleteTcpServer()
{
    m_listeningPort = 0;
    delete m_tcpServer;
    m_tcpServer = nullptr;
}

void ZOVA2LocalControlThread::onNewConsoleCommand(const QString &command, const QString &connection_uuid)
{
    if (isDebugEnabled())
        logDebug(QStringLiteral("ZOVA2LocalControlThread::onNewConsoleCommand : New Console command: %1")
                     .arg(command));
    m_answerUuid = connection_uuid;
    parseAndDispatchConsoleCommand(command.simplified());
}

/* Every command, an empty line too, gets exactly one answer, and none is empty. */
void ZOVA2LocalControlThread::parseAndDispatchConsoleCommand(const QString &command)
{
    const QStringList words = command.split(QLatin1Char('_'), Qt::SkipEmptyParts);
    QString answer = kErr;
    if (!m_ioController) {
        logError(
            QStringLiteral("ZOVA2LocalControlThread::parseAndDispatchConsoleCommand : no I/O controller"));
    } else if (words.size() == 1) {
        if (words.at(0) == QLatin1String("topo"))
            answer = topology();
        else
            logError(
                QStringLiteral("ZOVA2LocalControlThread::parseAndDispatchConsoleCommand : unknown command "
                               "'%1'")
                    .arg(excerpt(command)));
    } else if (words.size() >= 2) {
        const QString &verb = words.at(0);
        if (verb == QLatin1String("status-led") && words.size() == 2)
            answer = statusLed(words.at(1));
        else if (verb == QLatin1String("get") && words.size() == 4)
            answer = getPoint(words);
        else if (verb == QLatin1String("set") && words.size() == 5)
            answer = setPoint(words);
    }
    emit sigNewMessageToConsoleClient(answer.toUtf8(), m_answerUuid);
}

/* The LED request travels negated: the application tells console requests apart by the sign. */
QString ZOVA2LocalControlThread::statusLed(const QString &value)
{
    bool ok = false;
    const int behaviour = value.toInt(&ok, 10);
    const qint64 negated = ok ? -qint64(behaviour) : 0;
    emit sigSetStatusLed(int(std::clamp<qint64>(negated, INT_MIN, INT_MAX)));
    return kOk;
}

/* get_KIND_SLOT_NN: the point key is NN_SLOT. */
QString ZOVA2LocalControlThread::getPoint(const QStringList &words)
{
    const QString &kind = words.at(1);
    const QString address = words.at(3) + QLatin1Char('_') + words.at(2);
    ZOVA2IOCOntroller &io = *m_ioController;
    if (kind == QLatin1String("do"))
        return valueOrErr(io.getDOValueStrByAddress(address));
    if (kind == QLatin1String("ao"))
        return valueOrErr(io.getAOValueByAddress(address));
    if (kind == QLatin1String("di"))
        return valueOrErr(io.getDIValueStrByAddress(address));
    if (kind == QLatin1String("ai"))
        return valueOrErr(io.getAIValueByAddress(address));
    if (kind == QLatin1String("dicount"))
        return valueOrErr(io.getDICounterValueByAddress(address));
    if (kind == QLatin1String("aisensor")) {
        const uint sensor = io.getAISensorConfigByAddress(address);
        return sensor < kFirstNonSensor ? QString::number(sensor) : kErr;
    }
    return kErr;
}

/* set_KIND_SLOT_NN_VALUE; inputs cannot be set. */
QString ZOVA2LocalControlThread::setPoint(const QStringList &words)
{
    const QString &kind = words.at(1);
    const QString address = words.at(3) + QLatin1Char('_') + words.at(2);
    const QString &value = words.at(4);
    if (kind == QLatin1String("do"))
        return setDigitalOutput(address, value);
    if (kind == QLatin1String("ao"))
        return setAnalogOutput(address, value);
    if (kind == QLatin1String("aisensor"))
        return setSensor(address, value);
    if (kind == QLatin1String("dicount"))
        return setPulseCount(address, value);
    return kErr;
}

/* An output is on or off: any other number is clamped to the nearer state and answered "range". */
QString ZOVA2LocalControlThread::setDigitalOutput(const QString &address, const QString &value)
{
    const uint16_t manual = m_ioController->getDOManualModeByAddress(address);
    if (manual != 0 && manual != kNoDigitalOutput)
        return kMan;
    if (!isInteger(value))
        return kErr;
    bool fits = false;
    const int number = value.toInt(&fits, 10);
    const int state = fits ? std::clamp(number, 0, 1) : (value.startsWith(QLatin1Char('-')) ? 0 : 1);
    const bool outOfRange = !fits || state != number;
    if (!m_ioController->setDOValueByAddress(address, state))
        return kErr;
    return outOfRange ? kRange : kOk;
}

/* A value outside 0 to 10.24 is still handed on (the controller clamps it) and answered "range". */
QString ZOVA2LocalControlThread::setAnalogOutput(const QString &address, const QString &value)
{
    const uint8_t manual = m_ioController->getAOManualModeByAddress(address);
    if (manual != 0 && manual != kNoAnalogOutput)
        return kMan;
    bool ok = false;
    const float number = value.toFloat(&ok);
    if (!ok || !std::isfinite(number))
        return kErr;
    if (!m_ioController->setAOValueByAddress(address, value))
        return kErr;
    return number < 0.0f || number > kAoFullScale ? kRange : kOk;
}

QString ZOVA2LocalControlThread::setSensor(const QString &address, const QString &value)
{
    bool ok = false;
    const uint sensor = value.toUInt(&ok, 10);
    if (!ok || sensor > kMaxSensorValue)
        return kErr;
    return m_ioController->setAISensorConfigByAddress(address, sensor, true) ? kOk : kErr;
}

/* A count fits a 32-bit signed number and is not negative. */
QString ZOVA2LocalControlThread::setPulseCount(const QString &address, const QString &value)
{
    if (!isInteger(value))
        return kErr;
    bool fits = false;
    const int count = value.toInt(&fits, 10);
    if (!fits)
        return kErr;
    if (count < 0)
        return kRange;
    return m_ioController->setDICounterValueByAddress(address, QString::number(count)) ? kOk : kErr;
}
