#include "zova2clientconnection.h"

#include "zova2clientconnection_p.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QTcpSocket>
#include <QTimer>

namespace ZOVA2ClientConnectionPrivate {
std::atomic<int> partialLineTimeoutMs{50};
}

/*
 * The way back of the marks: the main thread reaches the connection only through this record, and
 * the connection's destructor clears it under its lock, so a mark never meets a deleted connection.
 */
struct ZOVA2ClientConnection::Marks
{
    QMutex lock;
    ZOVA2ClientConnection *connection = nullptr;
};

namespace {

/* Bytes taken from the socket at a time; the socket itself buffers no more than this either. */
constexpr qint64 kReadChunk = 64 * 1024;

/* A live-data request, as the first message of a connection or a later one of a live-data client. */
bool isLiveDataRequest(const QString &text)
{
    return text.contains(QStringLiteral("get")) && text.contains(QStringLiteral("livedata"));
}

} // namespace

ZOVA2ClientConnection::ZOVA2ClientConnection(QTcpSocket *socket, QObject *parent)
    : QObject(parent), Logable(QStringLiteral("zova2"), QStringLiteral("ClientConnection")), m_socket(socket),
      m_marks(std::make_shared<Marks>()), m_partialLineTimer(new QTimer(this))
{
    m_marks->connection = this;
    m_partialLineTimer->setSingleShot(true);
    connect(m_partialLineTimer, &QTimer::timeout, this, &ZOVA2ClientConnection::onPartialLineTimeout);
    if (!socket)
        return;
    socket->setReadBufferSize(kReadChunk);
    connect(socket, &QAbstractSocket::disconnected, this, &ZOVA2ClientConnection::onSocketDisconnected);
    connect(socket, &QIODevice::readyRead, this, &ZOVA2ClientConnection::readData);
    connect(socket, &QIODevice::bytesWritten, this, &ZOVA2ClientConnection::pump);
}

ZOVA2ClientConnection::~ZOVA2ClientConnection()
{
    {
        QMutexLocker locker(&m_marks->lock);
        m_marks->connection = nullptr;
    }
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
    m_peerGone = false;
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

void ZOVA2ClientConnection::onSocketDisconnected()
{
    if (!m_socket)
        return;
    m_receiveBuffer.append(m_socket->readAll());
    m_socket->deleteLater();
    m_socket = nullptr;
    m_peerGone = true;
    pump();
}

void ZOVA2ClientConnection::readData()
{
    pump();
    if (m_receiveBuffer.holdsPartialLine())
        m_partialLineTimer->start(ZOVA2ClientConnectionPrivate::partialLineTimeoutMs.load());
    else
        m_partialLineTimer->stop();
}

/* A line without line end waits for the pace like any other. */
void ZOVA2ClientConnection::onPartialLineTimeout()
{
    if (!m_socket)
        return;
    if (paused()) {
        m_partialLineTimer->start(ZOVA2ClientConnectionPrivate::partialLineTimeoutMs.load());
        return;
    }
    deliverRest();
}

void ZOVA2ClientConnection::onMessageHandled()
{
    --m_waitingMessages;
    pump();
}

bool ZOVA2ClientConnection::paused() const
{
    return m_waitingMessages >= kMaxWaitingMessages ||
           (m_socket && m_socket->bytesToWrite() > kMaxUnsentBytes);
}

/*
 * Delivers lines while the pace allows, reading more from the socket when no complete line is
 * held. Stops when a receiver of a message has closed this connection. Once the peer has gone and
 * everything it sent is delivered, the connection reports that it is closed.
 */
void ZOVA2ClientConnection::pump()
{
    // An answer written while a message is delivered can report its bytes at once (bytesWritten):
    // the loop that runs already goes on by itself.
    if (m_pumping)
        return;
    m_pumping = true;
    while ((m_socket || m_peerGone) && !paused()) {
        QByteArray line;
        qint64 length = 0;
        const WireText::LineBuffer::Next next = m_receiveBuffer.next(line, length);
        if (next == WireText::LineBuffer::Next::Line) {
            deliverMessage(line);
            continue;
        }
        if (next == WireText::LineBuffer::Next::Overlong) {
            logOverlong(length);
            continue;
        }
        if (!m_socket || m_socket->bytesAvailable() == 0)
            break;
        m_receiveBuffer.append(m_socket->read(kReadChunk));
    }
    m_pumping = false;
    if (m_peerGone && !paused())
        finishClosing();
}

void ZOVA2ClientConnection::finishClosing()
{
    deliverRest();
    if (!m_peerGone)
        return;
    m_peerGone = false;
    emit sigConnectionClosed(getUuidString());
}

/* The bytes behind the last line end: one message, or the end of an over-long line. */
void ZOVA2ClientConnection::deliverRest()
{
    m_partialLineTimer->stop();
    QByteArray tail;
    qint64 length = 0;
    const WireText::LineBuffer::Next rest = m_receiveBuffer.takeRest(tail, length);
    if (rest == WireText::LineBuffer::Next::Line)
        deliverMessage(tail);
    else if (rest == WireText::LineBuffer::Next::Overlong)
        logOverlong(length);
}

void ZOVA2ClientConnection::deliverMessage(QByteArray bytes)
{
    if (bytes.endsWith('\r'))
        bytes.chop(1);
    const QString text = WireText::fromBytes(bytes);
    if (m_firstMessage)
        fixConnectionType(text);
    else if (m_type == LIVE_DATA && isLiveDataRequest(text))
        addSubscriptions(text);
    emit sigNewDataFromGUI(text, m_uuidString);
    postMark();
    if (isDebugEnabled())
        logDebug(QStringLiteral("ZOVA2ClientConnection::readData : received: [%1]").arg(text));
}

/* Without an application object (and so without a main thread to wait for) nothing waits. */
void ZOVA2ClientConnection::postMark()
{
    QCoreApplication *application = QCoreApplication::instance();
    if (!application)
        return;
    ++m_waitingMessages;
    const std::shared_ptr<Marks> marks = m_marks;
    QMetaObject::invokeMethod(
        application,
        [marks] {
            QMutexLocker locker(&marks->lock);
            if (marks->connection)
                QMetaObject::invokeMethod(marks->connection, &ZOVA2ClientConnection::onMessageHandled,
                                          Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void ZOVA2ClientConnection::logOverlong(qint64 length)
{
    logError(QStringLiteral("ZOVA2ClientConnection::readData : line of %1 bytes is longer than %2 bytes and "
                            "discarded")
                 .arg(length)
                 .arg(WireText::kMaxLineLength));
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
