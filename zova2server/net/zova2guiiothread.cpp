/*
 * Carries the web interface's I/O traffic between a TCP server and the rest of the program, inside
 * this thread's event loop. Client lines are logged and passed on as sigNewGuiCommand with their
 * connection uuid. Answers for one connection and live data for a category arrive as text, become
 * bytes through WireText::toBytes and go to the server. run keeps the server alive from
 * startTcpServer to deleteTcpServer.
 */
#include "zova2guiiothread.h"

#include "wiretext.h"
#include "zova2tcpserver.h"

ZOVA2GuiIOThread::ZOVA2GuiIOThread() : Logable(QStringLiteral("zova2"), QStringLiteral("GUIIOThread"))
{
    // Without this the slots would run in the creating thread rather than in the one started here.
    moveToThread(this);
}

ZOVA2GuiIOThread::~ZOVA2GuiIOThread()
{
    stopThread();
}

void ZOVA2GuiIOThread::startThread()
{
    start(QThread::NormalPriority);
}

void ZOVA2GuiIOThread::stopThread()
{
    quit();
    if (wait(5000))
        return;
    // Reached only when the loop has not ended within 5000 ms; run then stops without deleting its
    // server.
    terminate();
    wait();
}

void ZOVA2GuiIOThread::onNewLiveDataToGuiClients(const QString &gui_data, const QString &category_str)
{
    if (isDebugEnabled())
        logDebug(QStringLiteral("ZOVA2GuiIOThread::onNewLiveDataToGuiClients: %1   CATEGORY '%2'")
                     .arg(gui_data, category_str));
    // The category travels unchanged; which clients get the bytes is decided by the server's
    // onSendLiveDataToClients.
    emit sigNewLiveDataToGui(WireText::toBytes(gui_data), category_str);
}

void ZOVA2GuiIOThread::onNewAnswerToGuiClient(const QString &gui_data, const QString &connection_uuid)
{
    if (isDebugEnabled())
        logDebug(QStringLiteral("ZOVA2GuiIOThread::onNewAnswerToGuiClient: %1  to conn: %2")
                     .arg(gui_data, connection_uuid));
    emit sigNewAnswerToGui(WireText::toBytes(gui_data), connection_uuid);
}

void ZOVA2GuiIOThread::onNewGuiCommand(const QString &gui_cmd, const QString &conn_uuid_str)
{
    if (isDebugEnabled())
        logDebug(QStringLiteral("ZOVA2GuiIOThread::onNewGuiCommand : %1").arg(gui_cmd));
    emit sigNewGuiCommand(gui_cmd, conn_uuid_str);
}

void ZOVA2GuiIOThread::run()
{
    logStartup(QStringLiteral("ZOVA2GuiIOThread::run : GUI-IO thread started!"));
    startTcpServer();
    exec();
    deleteTcpServer();
}

/* A server that cannot listen stays without connections: commands never arrive, answers are dropped. */
void ZOVA2GuiIOThread::startTcpServer()
{
    m_tcpServer = new ZOVA2TcpServer;
    m_tcpServer->setLocalHostOnly();
    m_tcpServer->setConnectionLimit(ZOVA2TcpServer::kGuiConnectionLimit);
    if (!m_tcpServer->listen(m_port)) {
        logError(QStringLiteral("ZOVA2GuiIOThread::run : Unable to start the GUI TCP-server !"));
        return;
    }
    const quint16 port = m_tcpServer->serverPort();
    m_listeningPort = port;
    logUser(QStringLiteral("ZOVA2GuiIOThread::run :TCPServer (io) listening on port %1").arg(port));
    connect(m_tcpServer, &ZOVA2TcpServer::sigNewClientMessage, this, &ZOVA2GuiIOThread::onNewGuiCommand);
    // Both objects live in this thread, so a signal emitted from one of its slots reaches the
    // server directly.
    connect(this, &ZOVA2GuiIOThread::sigNewLiveDataToGui, m_tcpServer,
            &ZOVA2TcpServer::onSendLiveDataToClients);
    connect(this, &ZOVA2GuiIOThread::sigNewAnswerToGui, m_tcpServer, &ZOVA2TcpServer::onSendAnswerToClient);
}

/* Runs in this thread after its event loop has ended, so the server is deleted at once. */
void ZOVA2GuiIOThread::deleteTcpServer()
{
    m_listeningPort = 0;
    delete m_tcpServer;
    m_tcpServer = nullptr;
}
