/*
 * Runs the life cycle and command intake of the production-test server. run() creates the TCP
 * server inside the thread, wires incoming lines to onNewVerifierCommand and outgoing bytes back
 * to the server, then enters the event loop. Each line is simplified, split on "®" and matched
 * against kCommandRows. The handler's answer text goes through sendMessage to the connection that
 * sent the latest command. Meter-bus receive lines from the counters controller leave the same way
 * as EVENT texts.
 */
#include "zova2verifierthread.h"

#include "spawnandwait.h"
#include "zova2eepromreadwrite.h"
#include "zova2powermodules.h"
#include "zova2verifierthread_p.h"

#include "net/wiretext.h"
#include "net/zova2tcpserver.h"

#include <QProcess>

namespace {
// The grace period that quit() gets before stopThread falls back to terminate().
constexpr unsigned long kStopWaitMs = 5000;
constexpr int kPort = 15070;
constexpr int kProgramWaitMs = 30000;
const QChar kSeparator(0x00AE); // "®"
const QString kReason = QStringLiteral("REASON");
const QString kDispatch = QStringLiteral("ZOVA2VerifierThread::parseAndDispatchVerifierCommand : ");
} // namespace

/* First words in the order they are compared; the first that equals field 0 runs. */
const ZOVA2VerifierThread::CommandRow ZOVA2VerifierThread::kCommandRows[] = {
    {"SET", &ZOVA2VerifierThread::commandSet},
    {"GET", &ZOVA2VerifierThread::commandGet},
    {"SETVAL", &ZOVA2VerifierThread::ioSetValue},
    {"GETVAL", &ZOVA2VerifierThread::ioRead},
    {"GETSHORTED", &ZOVA2VerifierThread::ioRead},
    {"SETSTATE", &ZOVA2VerifierThread::ioSetState},
    {"SETCONFIG", &ZOVA2VerifierThread::ioSetConfig},
    {"SETHAND", &ZOVA2VerifierThread::ioSetHand},
    {"SETLED", &ZOVA2VerifierThread::ioSetLed},
    {"GETHAND", &ZOVA2VerifierThread::ioRead},
    {"GETSTATE", &ZOVA2VerifierThread::ioRead},
    {"GETPRESSED", &ZOVA2VerifierThread::ioGetPressed},
    {"GETCONFIG", &ZOVA2VerifierThread::ioRead},
    {"RESTART", &ZOVA2VerifierThread::commandRestart},
    {"SHUTDOWN", &ZOVA2VerifierThread::commandShutdown},
    {"TEST", &ZOVA2VerifierThread::commandTest},
    {"CALIBRATE", &ZOVA2VerifierThread::commandCalibrate},
    {"CALIBSTEP", &ZOVA2VerifierThread::commandCalibStep},
    {"FFR", &ZOVA2VerifierThread::commandFactoryReset},
    {"DISABLE", &ZOVA2VerifierThread::commandDisable},
    {"CLEAR", &ZOVA2VerifierThread::commandClear},
};

ZOVA2VerifierThread::ZOVA2VerifierThread()
    : Logable(QStringLiteral("zova2"), QStringLiteral("VerifierThread"))
{
    // The QThread object moves into itself, so queued slots such as onNewVerifierCommand run in
    // run()'s event loop, not in the creating thread.
    moveToThread(this);
}

ZOVA2VerifierThread::~ZOVA2VerifierThread()
{
    // The thread is stopped first so that run() can no longer use the objects deleted below.
    stopThread();
    deleteOwnedObjects();
    delete m_eeprom;
}

void ZOVA2VerifierThread::setObjects(ZOVA2IOCOntroller *ioController,
                                     ZOVA2CountersController *countersController,
                                     ZOVA2HealthChecker *healthChecker, ZOVA2EepromReadWrite *eeprom)
{
    m_ioController = ioController;
    m_countersController = countersController;
    m_healthChecker = healthChecker;
    // The destructor deletes m_eeprom, so the caller hands over the object it passes here.
    m_eeprom = eeprom;
}

void ZOVA2VerifierThread::startThread()
{
    start(QThread::NormalPriority);
}

void ZOVA2VerifierThread::stopThread()
{
    // quit() only ends exec(). A command blocked in a program or a serial wait holds the thread
    // until it returns, hence the bounded wait.
    quit();
    if (wait(kStopWaitMs))
        return;
    terminate();
    wait();
}

/* A server that cannot listen is not retried: no command arrives, events have nowhere to go. */
void ZOVA2VerifierThread::run()
{
    logStartup(QStringLiteral("ZOVA2VerifierThread::run : Verifier thread started!"));
    // The server is created inside run(), so it and its sockets belong to this thread and are
    // served by the exec() below.
    m_tcpServer = new ZOVA2TcpServer;
    // Every connection of the station sends commands; none subscribes to live data.
    m_tcpServer->setQueryConnectionsOnly();
    m_tcpServer->setConnectionLimit(ZOVA2TcpServer::kTestStationConnectionLimit);
    // Signals are connected only when listening succeeded. exec() still runs either way, so
    // stopThread's quit() ends the thread normally.
    if (m_tcpServer->listen(kPort)) {
        logUser(QStringLiteral("ZOVA2VerifierThread::run : TCPServer listening on port %1").arg(kPort));
        connect(m_tcpServer, &ZOVA2TcpServer::sigNewClientMessage, this,
                &ZOVA2VerifierThread::onNewVerifierCommand);
        connect(this, &ZOVA2VerifierThread::sigNewMessageToClient, m_tcpServer,
                &ZOVA2TcpServer::onSendAnswerToVerifierClient);
    } else {
        logError(QStringLiteral("ZOVA2VerifierThread::run : Unable to start the Verifier TCP-server !"));
    }
    exec();
    // This runs once quit() has ended exec(), still in this thread, so the objects are deleted by
    // the thread that owns them.
    deleteOwnedObjects();
}

/* Runs in the thread that made the objects: after the event loop, or in the destructor when it never ran. */
void ZOVA2VerifierThread::deleteOwnedObjects()
{
    delete m_tcpServer;
    // Nulling the pointers makes the destructor's later call do nothing once run() has cleaned up.
    m_tcpServer = nullptr;
    delete m_powerModules;
    m_powerModules = nullptr;
}

ZOVA2PowerModules *ZOVA2VerifierThread::powerModules()
{
    // The switch is made on the first command that needs it, so it lives in this thread; its
    // constructor prepares GPIO 5 as an output.
    if (!m_powerModules)
        m_powerModules = new ZOVA2PowerModules;
    return m_powerModules;
}

void ZOVA2VerifierThread::onNewVerifierCommand(const QString &verifier_cmd, const QString &conn_uuid)
{
    // An empty line returns before m_replyUuid changes, so later answers still go to the previous
    // sender.
    if (verifier_cmd.isEmpty())
        return;
    logDebug(QStringLiteral("ZOVA2VerifierThread::onNewVerifierCommand : New Verifier command: %1")
                 .arg(verifier_cmd));
    // Every answer and event now goes to this connection until another command arrives, so with
    // several stations connected, events of a running test follow the latest sender.
    m_replyUuid = conn_uuid;
    // simplified() trims both ends and collapses each whitespace run to one space, so " GET®X "
    // dispatches as "GET®X"; single spaces inside a field stay.
    parseAndDispatchVerifierCommand(verifier_cmd.simplified());
}

void ZOVA2VerifierThread::onNewDataFromCountersController(const QString &message)
{
    const QStringList fields = message.split(kSeparator);
    // "TEST®MBUS®RECEIVED®x" has four fields and is relayed behind an EVENT field; a line with
    // three fields or another prefix is dropped.
    if (fields.size() < 4 || fields.at(0) != QLatin1String("TEST") || fields.at(1) != QLatin1String("MBUS") ||
        fields.at(2) != QLatin1String("RECEIVED"))
        return;
    sendMessage(VerifierFields::join({QStringLiteral("EVENT"), message}));
}

void ZOVA2VerifierThread::parseAndDispatchVerifierCommand(const QString &verifier_cmd)
{
    const QStringList fields = verifier_cmd.split(kSeparator);
    // A line without "®" gives one field and is refused with NO_PARS even when its word is known;
    // "RESTART" alone is such a case.
    if (fields.size() < 2) {
        logCommandError(QStringLiteral("ERROR: '%1' missing at least one parameter !").arg(verifier_cmd));
        sendMessage(
            VerifierFields::join({QStringLiteral("NACK"), verifier_cmd, kReason, QStringLiteral("NO_PARS")}));
        return;
    }
    // Rows are compared in table order with exact, case-sensitive equality, so "get®x" ends as
    // UNKNOWN_CMD.
    for (const CommandRow &row : kCommandRows) {
        if (fields.at(0) == QLatin1String(row.word)) {
            // The handler builds the whole answer text.
            sendMessage((this->*row.handle)(fields));
            return;
        }
    }
    // Only the first word is echoed back in the NACK, not the full line.
    logCommandError(QStringLiteral("ERROR: unknown start keyword '%1' !").arg(fields.at(0)));
    sendMessage(
        VerifierFields::join({QStringLiteral("NACK"), fields.at(0), kReason, QStringLiteral("UNKNOWN_CMD")}));
}

/* Before the first command there is no station to write to. */
void ZOVA2VerifierThread::sendMessage(const QString &text)
{
    const QByteArray bytes = WireText::toBytes(text);
    // An empty byte form of the text is not sent either.
    if (!bytes.isEmpty() && !m_replyUuid.isEmpty())
        emit sigNewMessageToClient(bytes, m_replyUuid);
}

bool ZOVA2VerifierThread::runProgram(const QString &program, const QStringList &arguments, QByteArray *output)
{
    // Output is passed only when the caller wants the standard output; otherwise the overload
    // without it is used.
    if (output)
        return spawnAndWait(program, arguments, kProgramWaitMs, output);
    return spawnAndWait(program, arguments, kProgramWaitMs);
}

void ZOVA2VerifierThread::startDetached(const QString &program, const QStringList &arguments)
{
    // Only a failure to start is logged; the exit of a started program is never seen.
    if (!QProcess::startDetached(program, arguments))
        logError(QStringLiteral("ZOVA2VerifierThread::startDetached : cannot start %1").arg(program));
}

void ZOVA2VerifierThread::logCommand(const QString &rest) const
{
    // Every dispatcher line shares the kDispatch prefix, so log entries name
    // parseAndDispatchVerifierCommand whichever handler wrote them.
    logDebug(kDispatch + rest);
}

void ZOVA2VerifierThread::logCommandError(const QString &rest) const
{
    logError(kDispatch + rest);
}
