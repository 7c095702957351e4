#include "zova2guiglobalthread.h"

#include "wiretext.h"
#include "zova2tcpserver.h"

#include <QStringList>

ZOVA2GuiGlobalThread::ZOVA2GuiGlobalThread()
    : Logable(QStringLiteral("zova2"), QStringLiteral("GUIGlobalThread"))
{
    moveToThread(this);
}

ZOVA2GuiGlobalThread::~ZOVA2GuiGlobalThread()
{
    stopThread();
}

void ZOVA2GuiGlobalThread::startThread()
{
    start(QThread::NormalPriority);
}

void ZOVA2GuiGlobalThread::stopThread()
{
    quit();
    if (wait(5000))
        return;
    terminate();
    wait();
}

void ZOVA2GuiGlobalThread::onNewLiveDataToGuiClients(const QString &gui_data, const QString &category_str)
{
    if (isDebugEnabled())
        logDebug(QStringLiteral("ZOVA2GuiGlobalThread::onNewLiveDataToGuiClients: %1   CATEGORY '%2'")
                     .arg(gui_data, category_str));
    emit sigNewLiveDataToGui(WireText::toBytes(gui_data), category_str);
}

void ZOVA2GuiGlobalThread::onNewAnswerToGuiClient(const QString &gui_data, const QString &connection_uuid)
{
    if (isDebugEnabled())
        logDebug(QStringLiteral("ZOVA2GuiGlobalThread::onNewAnswerToGuiClient: %1  to conn: %2")
                     .arg(gui_data, connection_uuid));
    emit sigNewAnswerToGui(WireText::toBytes(gui_data), connection_uuid);
}

void ZOVA2GuiGlobalThread::onSystemStatusChanged(const QString &status)
{
    m_statusText = status;
    if (isDebugEnabled())
        logDebug(QStringLiteral("ZOVA2GuiGlobalThread::onSystemStatusChanged: '%1' ").arg(status));
    emit sigNewLiveDataToGui(WireText::toBytes(status), QStringLiteral("glob"));
}

void ZOVA2GuiGlobalThread::onAcknowledgePauseStore(const QString &connection_uuid)
{
    acknowledgeAndClose(QStringLiteral("put®storage®pause®ack"), connection_uuid);
}

void ZOVA2GuiGlobalThread::onAcknowledgeResumeStore(const QString &connection_uuid)
{
    acknowledgeAndClose(QStringLiteral("put®storage®resume®ack"), connection_uuid);
}

/*
 * Fields 1 to 3 of the simplified command, compared case-sensitively; further fields are ignored:
 *   get®livedata®glob     ask the I/O controller for the extension-module status (arrives as "glob")
 *   put®disc®start        relay the command as received to the application (device search)
 *   put®storage®pause     ask the storage worker to pause; its acknowledgement closes the connection
 *   put®storage®resume    the same for resuming
 */
void ZOVA2GuiGlobalThread::onNewGuiCommand(const QString &gui_cmd, const QString &conn_uuid_str)
{
    if (isDebugEnabled())
        logDebug(QStringLiteral("ZOVA2GuiGlobalThread::onNewGuiCommand: command '%1'").arg(gui_cmd));
    const QStringList fields = gui_cmd.simplified().split(QStringLiteral("®"));
    if (fields.size() < 3)
        return;
    const QStringList head = fields.mid(0, 3);
    if (head == QStringList{QStringLiteral("get"), QStringLiteral("livedata"), QStringLiteral("glob")})
        emit sigRequestExtModuleStatus();
    else if (head == QStringList{QStringLiteral("put"), QStringLiteral("disc"), QStringLiteral("start")})
        emit sigNewGuiCommand(gui_cmd, conn_uuid_str);
    else if (head == QStringList{QStringLiteral("put"), QStringLiteral("storage"), QStringLiteral("pause")})
        emit sigPauseStorage(conn_uuid_str);
    else if (head == QStringList{QStringLiteral("put"), QStringLiteral("storage"), QStringLiteral("resume")})
        emit sigResumeStorage(conn_uuid_str);
}

void ZOVA2GuiGlobalThread::run()
{
    logStartup(QStringLiteral("ZOVA2GuiGlobalThread::run : GUI global thread started!"));
    startTcpServer();
    exec();
    deleteTcpServer();
}

/* A server that cannot listen stays without connections: commands never arrive, answers are dropped. */
void ZOVA2GuiGlobalThread::startTcpServer()
{
    m_tcpServer = new ZOVA2TcpServer;
    m_tcpServer->setLocalHostOnly();
    m_tcpServer->setConnectionLimit(ZOVA2TcpServer::kGuiConnectionLimit);
    if (!m_tcpServer->listen(m_port)) {
        logError(QStringLiteral("ZOVA2GuiGlobalThread::run : Unable to start the GUI TCP-server !"));
        return;
    }
    const quint16 port = m_tcpServer->serverPort();
    m_listeningPort = port;
    logUser(QStringLiteral("TCPServer (io) listening on port %1").arg(port));
    connect(m_tcpServer, &ZOVA2TcpServer::sigNewClientMessage, this, &ZOVA2GuiGlobalThread::onNewGuiCommand);
    connect(this, &ZOVA2GuiGlobalThread::sigNewLiveDataToGui, m_tcpServer,
            &ZOVA2TcpServer::onSendLiveDataToClients);
    connect(this, &ZOVA2GuiGlobalThread::sigNewAnswerToGui, m_tcpServer,
            &ZOVA2TcpServer::onSendAnswerToClient);
    connect(this, &ZOVA2GuiGlobalThread::sigCloseConnectionToGui, m_tcpServer,
            &ZOVA2TcpServer::deleteConnection);
}

/* Runs in this thread after its event loop has ended, so the server is deleted at once. */
void ZOVA2GuiGlobalThread::deleteTcpServer()
{
    m_listeningPort = 0;
    delete m_tcpServer;
    m_tcpServer = nullptr;
}

/* Both signals reach the server directly, so the answer is written before the connection closes. */
void ZOVA2GuiGlobalThread::acknowledgeAndClose(const QString &answer, const QString &connection_uuid)
{
    emit sigNewAnswerToGui(WireText::toBytes(answer), connection_uuid);
    emit sigCloseConnectionToGui(connection_uuid);
}
