/*
 * Line-framed TCP client: initSocket makes the socket and wires its signals, connect() starts an
 * attempt, and the connected and disconnected slots keep m_connected and report the state.
 * Received bytes collect in a WireText::LineBuffer that yields whole lines, one sigDataReceived
 * each. sendData writes only while m_connected is set. After deleteSocket, initSocket may make a
 * new socket.
 */
#include "zova2tcpclient.h"

#include "wiretext.h"

#include <QTcpSocket>

ZOVA2TcpClient::ZOVA2TcpClient(QObject *parent)
    : QObject(parent), Logable(QStringLiteral("zova2"), QStringLiteral("TCPClient"))
{
}

bool ZOVA2TcpClient::initSocket(const QString &host, quint16 port)
{
    // Cleared before the check, so sendData drops data until the next connected signal, even when
    // false is returned.
    m_connected = false;
    if (m_socket)
        return false;
    m_socket = new QTcpSocket(this);
    m_host = host;
    m_port = port;
    QObject::connect(m_socket, &QIODevice::readyRead, this, &ZOVA2TcpClient::onSocketReadyRead);
    QObject::connect(m_socket, &QAbstractSocket::disconnected, this, &ZOVA2TcpClient::onSocketDisconnected);
    QObject::connect(m_socket, &QAbstractSocket::connected, this, &ZOVA2TcpClient::onSocketConnected);
    return true;
}

void ZOVA2TcpClient::deleteSocket()
{
    if (!m_socket)
        return;
    m_socket->close();
    m_socket->deleteLater();
    // deleteLater keeps the socket alive until control returns to the event loop; the pointer is
    // cleared at once so hasSocket() is false and initSocket can make another.
    m_socket = nullptr;
}

bool ZOVA2TcpClient::isConnected() const
{
    // Reads the socket's own state, while sendData relies on m_connected, which only the connected
    // and disconnected signals change.
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

void ZOVA2TcpClient::sendData(const QByteArray &send_data)
{
    if (!m_connected || !m_socket) {
        logError(QStringLiteral("ZOVA2TcpClient: Error: TCP client disconnected!"));
        return;
    }
    // No second "\n" is added: "ab\n" goes out as is, "ab" as "ab\n".
    const QByteArray bytes = send_data.endsWith('\n') ? send_data : send_data + '\n';
    const qint64 written = m_socket->write(bytes);
    m_socket->flush();
    // A failed write returns -1, which also differs from the size and is logged.
    if (written != bytes.size())
        logError(QStringLiteral("ZOVA2TcpClient: Error sending data  to server"));
}

void ZOVA2TcpClient::connect()
{
    if (m_socket)
        m_socket->connectToHost(m_host, m_port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void ZOVA2TcpClient::disconnect()
{
    if (m_socket && m_socket->state() != QAbstractSocket::UnconnectedState)
        m_socket->disconnectFromHost();
}

void ZOVA2TcpClient::onSocketReadyRead()
{
    m_receiveBuffer.append(m_socket->readAll());
    QByteArray line;
    qint64 length = 0;
    for (;;) {
        // Drains every complete line; None leaves a partial line buffered for the next readyRead,
        // and any other result is a discarded over-long line whose size is in length.
        const WireText::LineBuffer::Next next = m_receiveBuffer.next(line, length);
        if (next == WireText::LineBuffer::Next::None)
            return;
        if (next == WireText::LineBuffer::Next::Line)
            emit sigDataReceived(line);
        else
            logError(QStringLiteral("ZOVA2TcpClient::onSocketReadyRead : line of %1 bytes is longer than %2 "
                                    "bytes and discarded")
                         .arg(length)
                         .arg(WireText::kMaxLineLength));
    }
}

void ZOVA2TcpClient::onSocketDisconnected()
{
    logDebug(QStringLiteral("ZOVA2TcpClient::onSocketDisconnected : socket disconnected !"));
    m_connected = false;
    emit sigConnectionStateChanged(false);
}

/* A rest of an earlier connection is no part of this one's first line. */
void ZOVA2TcpClient::onSocketConnected()
{
    m_receiveBuffer.clear();
    logDebug(QStringLiteral("ZOVA2TcpClient::onSocketConnected: socket connected !"));
    m_connected = true;
    emit sigConnectionStateChanged(true);
}

/* Not connected to the socket: the client does not reconnect by itself. */
void ZOVA2TcpClient::onSocketStateChanged(QAbstractSocket::SocketState state)
{
    if (state == QAbstractSocket::UnconnectedState && m_reconnect)
        logError(QStringLiteral("ZOVA2TcpClient: -------------------- TCP client will recconect!"));
}
