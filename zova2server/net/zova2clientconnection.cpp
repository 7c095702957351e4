#include "zova2clientconnection.h"

#include "wiretext.h"
#include "zova2clientconnection_p.h"

#include <QStringList>
#include <QTcpSocket>
#include <QTimer>

namespace ZOVA2ClientConnectionPrivate {
std::atomic<int> partialLineTimeoutMs{50};
}

namespace {

/* A live-data request, as the first message of a connection or a later one of a live-data client. */
bool isLiveDataRequest(const QString &text)
{
    return text.contains(QStringLiteral("get")) && text.contains(QStringLiteral("livedata"));
}

} // namespace

ZOVA2ClientConnection::ZOVA2ClientConnection(QTcpSocket *socket, QObject *parent)
    : QObject(parent), Logable(QStringLiteral("zova2"), QStringLiteral("ClientConnection")), m_socket(socket),
      m_partialLineTimer(new QTimer(this))
{
    m_partialLineTimer->setSingleShot(true);
    connect(m_partialLineTimer, &QTimer::timeout, this, &ZOVA2ClientConnection::onPartialLineTimeout);
    if (!socket)
        return;
    connect(socket, &QAbstractSocket::disconnected, this, &ZOVA2ClientConnection::onSocketDisconnected);
    connect(socket, &QIODevice::readyRead, this, &ZOVA2ClientConnection::readData);
}

ZOVA2ClientConnection::~ZOVA2ClientConnection()
{
    close();
}

/*
 * Fields f1, f2, ... of the request (f1 and f2 are "get" and "livedata"), by their number n:
 *   n = 3                       category f3
 *   n = 4, f3 = "datapoints"    category "datapoints®" f4
 *   n = 4, other f3             datapoint f3 "®" f4
 *   n >= 5, f3 = "datapoints"   datapoint f4 "®" f5
 *   n >= 5, other f3            datapoint f3 "®" f4
 */
void ZOVA2ClientConnection::addSubscriptions(const QString &text)
{
    const QStringList fields = text.split(QStringLiteral("®"));
    if (fields.size() < 3)
        return;
    if (fields.size() == 3) {
        m_categories.insert(fields.at(2));
        return;
    }
    const bool meterDatapoints = fields.at(2) == QLatin1String("datapoints");
    if (meterDatapoints && fields.size() == 4)
        m_categories.insert(QStringLiteral("datapoints®") + fields.at(3));
    else if (meterDatapoints)
        m_datapoints.insert(fields.at(3) + QStringLiteral("®") + fields.at(4));
    else
        m_datapoints.insert(fields.at(2) + QStringLiteral("®") + fields.at(3));
}

QString ZOVA2ClientConnection::hexDump(const QByteArray &bytes)
{
    QStringList groups;
    for (int i = 0; i < bytes.size(); i += 8)
        groups.append(QLatin1Char('[') + QString::fromLatin1(bytes.mid(i, 8).toHex(' ').toUpper()) +
                      QLatin1Char(']'));
    return groups.join(QLatin1Char(' '));
}

void ZOVA2ClientConnection::close()
{
    m_partialLineTimer->stop();
    m_receiveBuffer.clear();
    if (!m_socket)
        return;
    QTcpSocket *socket = m_socket;
    m_socket = nullptr;
    disconnect(socket, nullptr, this, nullptr);
    // disconnectFromHost() keeps the socket open until its write buffer is out; abort() would drop it.
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    socket->flush();
    socket->disconnectFromHost();
    if (socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
}

void ZOVA2ClientConnection::sendData(const QByteArray &send_data)
{
    if (!m_socket)
        return;
    if (isDebugEnabled())
        logDebug(QStringLiteral("ZOVA2ClientConnection::sendData : conn type [%1] uuid='%2'  data: %3")
                     .arg(QString::number(m_type), m_uuidString, WireText::fromBytes(send_data)));
    m_socket->write(send_data);
    m_socket->flush();
}

/* Messages the peer sent before it went are still delivered; a receiver may close this meanwhile. */
void ZOVA2ClientConnection::onSocketDisconnected()
{
    if (!m_socket)
        return;
    m_receiveBuffer.append(m_socket->readAll());
    deliverLines();
    if (m_socket)
        deliverPartialLine();
    if (!m_socket)
        return;
    m_socket->deleteLater();
    m_socket = nullptr;
    emit sigConnectionClosed(getUuidString());
}

void ZOVA2ClientConnection::readData()
{
    if (!m_socket)
        return;
    m_receiveBuffer.append(m_socket->readAll());
    deliverLines();
    if (m_receiveBuffer.isEmpty())
        m_partialLineTimer->stop();
    else
        m_partialLineTimer->start(ZOVA2ClientConnectionPrivate::partialLineTimeoutMs.load());
}

void ZOVA2ClientConnection::onPartialLineTimeout()
{
    if (m_socket)
        deliverPartialLine();
}

/*
 * Stops when a receiver of a message has closed this connection, which also empties the buffer.
 * The delivered lines leave the buffer together at the end.
 */
void ZOVA2ClientConnection::deliverLines()
{
    int from = 0;
    QByteArray line;
    while (m_socket && WireText::nextLine(m_receiveBuffer, from, line)) {
        if (line.endsWith('\r'))
            line.chop(1);
        deliverMessage(line);
    }
    if (m_socket)
        m_receiveBuffer.remove(0, from);
}

void ZOVA2ClientConnection::deliverPartialLine()
{
    m_partialLineTimer->stop();
    if (m_receiveBuffer.isEmpty())
        return;
    const QByteArray tail = m_receiveBuffer;
    m_receiveBuffer.clear();
    deliverMessage(tail);
}

void ZOVA2ClientConnection::deliverMessage(const QByteArray &bytes)
{
    const QString text = WireText::fromBytes(bytes);
    if (m_firstMessage)
        fixConnectionType(text);
    else if (m_type == LIVE_DATA && isLiveDataRequest(text))
        addSubscriptions(text);
    emit sigNewDataFromGUI(text, m_uuidString);
    if (isDebugEnabled())
        logDebug(QStringLiteral("ZOVA2ClientConnection::readData : received: [%1]").arg(text));
}

void ZOVA2ClientConnection::fixQueryConnection()
{
    m_firstMessage = false;
    m_type = IO_QUERY;
}

void ZOVA2ClientConnection::fixConnectionType(const QString &text)
{
    m_firstMessage = false;
    if (!isLiveDataRequest(text)) {
        m_type = IO_QUERY;
        logDebug(QStringLiteral("ZOVA2ClientConnection::readData : conn-type set to IO_QUERY"));
        return;
    }
    m_type = LIVE_DATA;
    logDebug(QStringLiteral("ZOVA2ClientConnection::readData : conn-type set to LIVE_DATA"));
    addSubscriptions(text);
}
