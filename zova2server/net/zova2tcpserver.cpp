#include "zova2tcpserver.h"

#include "wiretext.h"
#include "zova2clientconnection.h"

#include <QSocketNotifier>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace {

QByteArray withLineEnd(const QByteArray &bytes)
{
    return bytes.endsWith('\n') ? bytes : bytes + '\n';
}

/* What a failed accept leaves to do. */
enum class AcceptFailure { QueueEmpty, TryNext, Pause };

/*
 * A client that gave up while it waited costs only itself; any other failure (no free file handle,
 * no memory) pauses the port.
 */
AcceptFailure classifyAcceptFailure(int error)
{
    if (error == EAGAIN || error == EWOULDBLOCK)
        return AcceptFailure::QueueEmpty;
    if (error == EINTR || error == ECONNABORTED)
        return AcceptFailure::TryNext;
    return AcceptFailure::Pause;
}

} // namespace

ZOVA2TcpServer::ZOVA2TcpServer(QObject *parent)
    : QObject(parent), Logable(QStringLiteral("zova2"), QStringLiteral("TCPServer")),
      m_listener(new QTcpServer(this)), m_acceptPause(new QTimer(this))
{
    m_acceptPause->setSingleShot(true);
    m_acceptPause->setInterval(kAcceptPauseMs);
    connect(m_acceptPause, &QTimer::timeout, this, &ZOVA2TcpServer::onAcceptPauseOver);
}

ZOVA2TcpServer::~ZOVA2TcpServer()
{
    delete m_acceptNotifier;
    const auto connections = m_connections;
    m_connections.clear();
    qDeleteAll(connections);
}

void ZOVA2TcpServer::setLocalHostOnly()
{
    m_listenAddress = QHostAddress(QHostAddress::LocalHost);
}

void ZOVA2TcpServer::setQueryConnectionsOnly()
{
    m_queryConnectionsOnly = true;
}

void ZOVA2TcpServer::setConnectionLimit(int limit)
{
    m_connectionLimit = limit;
}

bool ZOVA2TcpServer::listen(int port)
{
    m_port = port;
    const bool listening = m_listener->listen(m_listenAddress, static_cast<quint16>(port));
    logStartup(QStringLiteral("TCPServer started listening on Port %1 ").arg(port));
    if (listening)
        watchListener();
    return listening;
}

quint16 ZOVA2TcpServer::serverPort() const
{
    return m_listener->serverPort();
}

/*
 * The connections are accepted here, not by QTcpServer: once its listening socket has found its
 * queue empty, Qt 5 reports every later accept failure as temporary, so a missing file handle
 * neither pauses it nor emits acceptError, and the listening socket, still readable, wakes this
 * thread without end. QTcpServer only listens, its own accepting switched off.
 */
void ZOVA2TcpServer::watchListener()
{
    m_listener->pauseAccepting();
    m_acceptNotifier = new QSocketNotifier(m_listener->socketDescriptor(), QSocketNotifier::Read, this);
    connect(m_acceptNotifier, &QSocketNotifier::activated, this, &ZOVA2TcpServer::onNewConnection);
}

void ZOVA2TcpServer::onNewConnection()
{
    while (m_acceptNotifier && m_acceptNotifier->isEnabled()) {
        const int descriptor =
            ::accept4(static_cast<int>(m_acceptNotifier->socket()), nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor >= 0) {
            m_acceptFailing = false;
            if (m_connections.size() < m_connectionLimit)
                takeConnection(descriptor);
            else
                refuseConnection(descriptor);
            continue;
        }
        const int error = errno;
        const AcceptFailure failure = classifyAcceptFailure(error);
        if (failure == AcceptFailure::QueueEmpty)
            return;
        if (failure == AcceptFailure::Pause)
            pauseAccepting(error);
    }
}

void ZOVA2TcpServer::onAcceptPauseOver()
{
    m_acceptNotifier->setEnabled(true);
}

/* The socket is made as QTcpServer makes it: a child of the listener. */
void ZOVA2TcpServer::takeConnection(int descriptor)
{
    m_refusing = false;
    auto *socket = new QTcpSocket(m_listener);
    socket->setSocketDescriptor(descriptor);
    logDebug(QStringLiteral("ZOVA2TcpServer::onNewConnection : new connection on port %1 from %2:%3")
                 .arg(QString::number(m_port), socket->peerAddress().toString(),
                      QString::number(socket->peerPort())));
    auto *connection = new ZOVA2ClientConnection(socket);
    if (m_queryConnectionsOnly)
        connection->fixQueryConnection();
    connect(connection, &ZOVA2ClientConnection::sigConnectionClosed, this, &ZOVA2TcpServer::deleteConnection);
    connect(connection, &ZOVA2ClientConnection::sigNewDataFromGUI, this, &ZOVA2TcpServer::onNewDataFromGUI);
    m_connections.insert(connection->getUuidString(), connection);
}

void ZOVA2TcpServer::refuseConnection(int descriptor)
{
    ::close(descriptor);
    if (m_refusing)
        return;
    m_refusing = true;
    logError(QStringLiteral("ZOVA2TcpServer::onNewConnection : port %1 holds %2 connections, its most; "
                            "further ones are closed at once")
                 .arg(QString::number(serverPort()), QString::number(m_connectionLimit)));
}

void ZOVA2TcpServer::pauseAccepting(int error)
{
    m_acceptNotifier->setEnabled(false);
    m_acceptPause->start();
    if (m_acceptFailing)
        return;
    m_acceptFailing = true;
    logError(
        QStringLiteral("ZOVA2TcpServer::onNewConnection : accepting on port %1 failed (%2); "
                       "the port takes no connection for %3 ms at a time")
            .arg(QString::number(serverPort()), qt_error_string(error), QString::number(kAcceptPauseMs)));
}

void ZOVA2TcpServer::onSendLiveDataToClients(const QByteArray &live_data, const QString &category_str)
{
    if (live_data.isEmpty())
        return;
    const QString text = WireText::fromBytes(live_data);
    const QStringList fields = text.split(QStringLiteral("®"));
    const QByteArray bytes = withLineEnd(live_data);
    const auto connections = m_connections;
    for (ZOVA2ClientConnection *connection : connections) {
        if (connection->getConnectionType() != ZOVA2ClientConnection::LIVE_DATA)
            continue;
        if (wantsLiveData(*connection, text, fields, category_str))
            connection->sendData(bytes);
    }
}

void ZOVA2TcpServer::onSendAnswerToClient(const QByteArray &live_data, const QString &conn_uuid_str)
{
    if (live_data.isEmpty())
        return;
    sendToQueryConnection(withLineEnd(live_data), conn_uuid_str);
}

void ZOVA2TcpServer::onSendAnswerToVerifierClient(const QByteArray &live_data, const QString &conn_uuid_str)
{
    if (live_data.isEmpty())
        return;
    sendToQueryConnection(live_data, conn_uuid_str);
}

void ZOVA2TcpServer::deleteConnection(const QString &conn_uid_str)
{
    ZOVA2ClientConnection *connection = m_connections.value(conn_uid_str);
    if (connection) {
        emit sigServerConnectionDeleted(connection->getUuidString());
        connection->close();
        connection->deleteLater();
    }
    m_connections.remove(conn_uid_str);
    if (isDebugEnabled())
        logDebug(
            QStringLiteral("ZOVA2TcpServer::deleteConnection : connection %1 deleted").arg(conn_uid_str));
}

/* The connections hand over single lines; a text with line ends in it is cut here all the same. */
void ZOVA2TcpServer::onNewDataFromGUI(const QString &client_data, const QString &conn_uid_str)
{
    if (!client_data.contains(QLatin1Char('\n'))) {
        relayMessage(client_data, conn_uid_str);
        return;
    }
    const QStringList lines = client_data.split(QLatin1Char('\n'));
    for (const QString &line : lines)
        relayMessage(line, conn_uid_str);
}

void ZOVA2TcpServer::relayMessage(const QString &line, const QString &conn_uid_str)
{
    if (isDebugEnabled())
        logDebug(QStringLiteral("ZOVA2TcpServer::onNewDataFromGUI : received: [%1] from connection %2")
                     .arg(line, conn_uid_str));
    emit sigNewClientMessage(line, conn_uid_str);
}

/* Live-data and not-yet-typed connections never get answers. */
void ZOVA2TcpServer::sendToQueryConnection(const QByteArray &bytes, const QString &uuid)
{
    ZOVA2ClientConnection *connection = m_connections.value(uuid);
    if (connection && connection->getConnectionType() == ZOVA2ClientConnection::IO_QUERY)
        connection->sendData(bytes);
}

/*
 * The first rule that applies decides:
 *   1. subscribed to the category, or the category is "counter"          send
 *   2. category "ai" or "di" and the text begins with it                 by datapoint f1 "®" f2
 *   3. category begins with "datapoints", text with "datapoints®livedata" by datapoint f3 "®" f4
 *   4. the text begins with "done®livedata"                              send
 *   5. otherwise                                                         block
 */
bool ZOVA2TcpServer::wantsLiveData(const ZOVA2ClientConnection &connection, const QString &text,
                                   const QStringList &fields, const QString &category) const
{
    if (category == QLatin1String("counter") || connection.getCategories().contains(category)) {
        logLiveData(QStringLiteral("send"), category);
        return true;
    }
    if ((category == QLatin1String("ai") || category == QLatin1String("di")) && text.startsWith(category))
        return wantsDatapoint(connection, fields, 0, category);
    if (category.startsWith(QLatin1String("datapoints")) &&
        text.startsWith(QStringLiteral("datapoints®livedata")))
        return wantsDatapoint(connection, fields, 2, category);
    if (text.startsWith(QStringLiteral("done®livedata"))) {
        logLiveData(QStringLiteral("send"), category);
        return true;
    }
    logLiveData(QStringLiteral("block"), category);
    return false;
}

/* A text with fewer fields gives a key without "®", which no subscription equals: it is blocked. */
bool ZOVA2TcpServer::wantsDatapoint(const ZOVA2ClientConnection &connection, const QStringList &fields,
                                    int first, const QString &category) const
{
    const QString key = fields.mid(first, 2).join(QStringLiteral("®"));
    const bool wanted = connection.getDatapoints().contains(key);
    logLiveDatapoint(wanted ? QStringLiteral("send") : QStringLiteral("block"), category, key);
    return wanted;
}

/* The debug lines of the live-data decisions, built only when debug entries are written. */
void ZOVA2TcpServer::logLiveData(const QString &verb, const QString &category) const
{
    if (isDebugEnabled())
        logDebug(QStringLiteral("ZOVA2TcpServer::onSendLiveDataToClients : TCP-Server %1 for cat %2")
                     .arg(verb, category));
}

void ZOVA2TcpServer::logLiveDatapoint(const QString &verb, const QString &category, const QString &key) const
{
    if (isDebugEnabled())
        logDebug(QStringLiteral(
                     "ZOVA2TcpServer::onSendLiveDataToClients : TCP-Server %1 for cat %2 and datapoint %3")
                     .arg(verb, category, key));
}
