/*
 * Relays meter commands and answers between a TCP server and the rest of the program inside this
 * thread's event loop. Client lines leave as sigNewGuiCommand and closed connections as
 * sigTcpConnectionClosed, each with the connection uuid. Text answers become bytes through
 * WireText::toBytes and go to the server. The server exists only while run is between
 * startTcpServer and deleteTcpServer.
 */
#include "zova2guicntrthread.h"

#include "wiretext.h"
#include "zova2tcpserver.h"

ZOVA2GuiCntrThread::ZOVA2GuiCntrThread() : Logable(QStringLiteral("zova2"), QStringLiteral("GUICntrThread"))
{
    // Slots then run in the thread this object starts, not in the thread that created it.
    moveToThread(this);
}

ZOVA2GuiCntrThread::~ZOVA2GuiCntrThread()
{
    stopThread();
}

void ZOVA2GuiCntrThread::startThread()
{
    start(QThread::NormalPriority);
}

void ZOVA2GuiCntrThread::stopThread()
{
    quit();
    if (wait(5000))
        return;
    // After 5000 ms the thread is killed, so run never reaches deleteTcpServer.
    terminate();
    wait();
}

void ZOVA2GuiCntrThread::onNewGuiCommand(const QString &gui_cmd, const QString &conn_uuid_str)
{
    if (isDebugEnabled())
        logDebug(QStringLiteral("ZOVA2GuiCntrThread::onNewGuiCommand : New GUI command: %1").arg(gui_cmd));
    emit sigNewGuiCommand(gui_cmd, conn_uuid_str);
}

void ZOVA2GuiCntrThread::onTcpServerConnClosed(const QString &connUuid)
{
    emit sigTcpConnectionClosed(connUuid);
}

void ZOVA2GuiCntrThread::onNewAnswerToGuiClient(const QString &gui_data, const QString &connection_uuid)
{
    if (isDebugEnabled())
        logDebug(QStringLiteral("ZOVA2GuiCntrThread::onNewAnswerToGuiClient: %1 to conn: %2")
                     .arg(gui_data, connection_uuid));
    emit sigNewAnswerToGui(WireText::toBytes(gui_data), connection_uuid);
}

void ZOVA2GuiCntrThread::run()
{
    logStartup(QStringLiteral("ZOVA2GuiCntrThread::run : GUI counters thread started!"));
    // Because it is created inside run, the server belongs to this thread and is served by exec
    // below.
    startTcpServer();
    exec();
    deleteTcpServer();
}

/* A server that cannot listen stays without connections: commands never arrive, answers are dropped. */
void ZOVA2GuiCntrThread::startTcpServer()
{
    m_tcpServer = new ZOVA2TcpServer;
    m_tcpServer->setLocalHostOnly();
    m_tcpServer->setConnectionLimit(ZOVA2TcpServer::kGuiConnectionLimit);
    if (!m_tcpServer->listen(m_port)) {
        logError(QStringLiteral("ZOVA2GuiCntrThread::run : Unable to start the GUI TCP-server !"));
        return;
    }
    // The port is read back from the server after listen instead of being taken from m_port.
    const quint16 port = m_tcpServer->serverPort();
    m_listeningPort = port;
    logUser(QStringLiteral("ZOVA2GuiCntrThread::run : TCPServer (counter) listening on port %1").arg(port));
    connect(m_tcpServer, &ZOVA2TcpServer::sigNewClientMessage, this, &ZOVA2GuiCntrThread::onNewGuiCommand);
    connect(this, &ZOVA2GuiCntrThread::sigNewAnswerToGui, m_tcpServer, &ZOVA2TcpServer::onSendAnswerToClient);
    connect(m_tcpServer, &ZOVA2TcpServer::sigServerConnectionDeleted, this,
            &ZOVA2GuiCntrThread::onTcpServerConnClosed);
}

/* Runs in this thread after its event loop has ended, so the server is deleted at once. */
void ZOVA2GuiCntrThread::deleteTcpServer()
{
    m_listeningPort = 0;
    delete m_tcpServer;
    m_tcpServer = nullptr;
}
