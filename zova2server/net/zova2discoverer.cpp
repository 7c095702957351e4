#include "zova2discoverer.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QStringList>
#include <QTimer>
#include <QUdpSocket>
#include <QtGlobal>

namespace {
const QString kSeparator = QStringLiteral("\u00AE");
const QString kDescriptionTag = QStringLiteral("ZOVA2DA");
const QString kExtendedTag = QStringLiteral("ZOVA2DB");
const QByteArray kDescriptionRequest = QByteArrayLiteral("ZOVA2?");
const QByteArray kExtendedRequest = QByteArrayLiteral("ZOVA2!");
const int kQuietTimeMs = 3000;
const char kDestinationVariable[] = "ZOVA_DISCOVERY_DESTINATION";

/* The broadcast address, unless the environment names another destination (a test hook). A value that is
 * no address leaves the requests without a destination: they are not sent. */
QHostAddress destination()
{
    const QByteArray override = qgetenv(kDestinationVariable);
    if (override.isEmpty())
        return QHostAddress(QHostAddress::Broadcast);
    return QHostAddress(QString::fromLatin1(override));
}

/* IPv4 senders reached through a dual-stack socket arrive as ::ffff:a.b.c.d; they are named a.b.c.d. */
QString addressText(const QHostAddress &address)
{
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4).toString() : address.toString();
}
} // namespace

ZOVA2Discoverer::ZOVA2Discoverer(quint16 port) : QObject(nullptr), m_port(port), m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &ZOVA2Discoverer::onUdpListeningTimeout);
}

ZOVA2Discoverer::~ZOVA2Discoverer()
{
    if (!m_socket)
        return;
    m_socket->close();
    delete m_socket;
}

void ZOVA2Discoverer::start()
{
    bindAndBroadcast();
    m_timer->start(kQuietTimeMs);
}

void ZOVA2Discoverer::bindAndBroadcast()
{
    delete m_socket;
    m_socket = new QUdpSocket(this);
    m_socket->bind(QHostAddress::Any, 0, QUdpSocket::ShareAddress);
    connect(m_socket, &QUdpSocket::readyRead, this, &ZOVA2Discoverer::readPendingDatagrams);
    m_answers.clear();
    const QHostAddress target = destination();
    m_socket->writeDatagram(kDescriptionRequest, target, m_port);
    m_socket->writeDatagram(kExtendedRequest, target, m_port);
}

void ZOVA2Discoverer::readPendingDatagrams()
{
    if (!m_socket)
        return;
    m_timer->stop();
    while (m_socket->hasPendingDatagrams()) {
        QByteArray datagram(static_cast<int>(qMax<qint64>(m_socket->pendingDatagramSize(), 0)), '\0');
        QHostAddress sender;
        const qint64 size = m_socket->readDatagram(datagram.data(), datagram.size(), &sender);
        if (size < 0)
            break;
        datagram.truncate(static_cast<int>(size));
        if (datagram == kDescriptionRequest)
            continue;
        processDatagram(datagram, addressText(sender));
    }
    m_timer->start(kQuietTimeMs);
}

void ZOVA2Discoverer::processDatagram(const QByteArray &datagram, const QString &address)
{
    const int nul = datagram.indexOf('\0');
    const QString text = QString::fromUtf8(nul < 0 ? datagram : datagram.left(nul));
    const QStringList parts = text.split(kSeparator);
    if (parts.size() < 2)
        return;
    const QString &tag = parts.at(0);
    if (tag != kDescriptionTag && tag != kExtendedTag)
        return;
    QString body = text;
    body.remove(tag + kSeparator + parts.at(1) + kSeparator);
    const QByteArray md5 = QCryptographicHash::hash(body.toUtf8(), QCryptographicHash::Md5).toHex();
    if (QString::fromLatin1(md5) != parts.at(1))
        return;
    if (tag == kExtendedTag || !m_answers.contains(address))
        m_answers.insert(address, body);
}

void ZOVA2Discoverer::onUdpListeningTimeout()
{
    for (auto it = m_answers.cbegin(); it != m_answers.cend(); ++it)
        emit sigNewDiscoveredDevice(it.value(), it.key());
    emit sigDiscoveryFinished();
}
