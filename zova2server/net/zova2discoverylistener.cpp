#include "zova2discoverylistener.h"

#include "core/devicepath.h"
#include "core/logable.h"
#include "core/zova2_db_zovamx.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QUdpSocket>

namespace {
const QString kSeparator = QStringLiteral("\u00AE");
const QString kError = QStringLiteral("ERROR");
const QByteArray kDescriptionRequest = QByteArrayLiteral("ZOVA2?");
const QByteArray kExtendedRequest = QByteArrayLiteral("ZOVA2!");
const QString kVersionFile = QStringLiteral("/var/etc/info/zova2_swversion.info");
const QString kMacScript = QStringLiteral("/var/www/html/resources/sh/get_mac_addr.sh");
const QString kHostnameFile = QStringLiteral("/etc/hostname");
const QString kNodeRedProgram = QStringLiteral("/usr/bin/node-red");
const int kProgramTimeoutMs = 30000;

/* The listener has no log tags of its own; its few log lines carry these. */
const Logable &logger()
{
    static const Logable instance(QStringLiteral("zova2"), QStringLiteral("DiscoveryListener"));
    return instance;
}

QByteArray upToNul(const QByteArray &bytes)
{
    const int nul = bytes.indexOf('\0');
    return nul < 0 ? bytes : bytes.left(nul);
}

/* Runs program with args and waits up to 30 s; true with its output when it ended normally with code 0. A
 * program that does not end in time is killed. */
bool runProgram(const QString &program, const QStringList &args, QByteArray *output)
{
    QProcess process;
    process.start(program, args, QIODevice::ReadOnly);
    if (!process.waitForFinished(kProgramTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return false;
    *output = process.readAllStandardOutput();
    return true;
}
} // namespace

ZOVA2DiscoveryListener::ZOVA2DiscoveryListener(QObject *parent) : QObject(parent) {}

ZOVA2DiscoveryListener::~ZOVA2DiscoveryListener()
{
    delete m_socket;
}

void ZOVA2DiscoveryListener::configure(quint16 port, ZOVA2_DB_ZOVAMX *settingsDb)
{
    m_port = port;
    m_settingsDb = settingsDb;
}

void ZOVA2DiscoveryListener::setDeviceInfo(const QString &modelName, const QString &serialNumber)
{
    m_modelName = modelName;
    m_serialNumber = serialNumber;
    m_macAddr = getMacAddr();
    m_swVersion = getSwVersion();
}

bool ZOVA2DiscoveryListener::bind()
{
    delete m_socket;
    m_socket = new QUdpSocket(this);
    connect(m_socket, &QUdpSocket::readyRead, this, &ZOVA2DiscoveryListener::readPendingDatagrams);
    if (m_socket->bind(QHostAddress::Any, m_port, QUdpSocket::ShareAddress))
        return true;
    logger().logError(QStringLiteral("ZOVA2DiscoveryListener::bind : cannot bind UDP port %1: %2")
                          .arg(m_port)
                          .arg(m_socket->errorString()));
    return false;
}

void ZOVA2DiscoveryListener::readPendingDatagrams()
{
    if (!m_socket)
        return;
    while (m_socket->hasPendingDatagrams()) {
        QByteArray datagram(static_cast<int>(qMax<qint64>(m_socket->pendingDatagramSize(), 0)), '\0');
        QHostAddress sender;
        quint16 senderPort = 0;
        const qint64 size = m_socket->readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
        if (size < 0)
            return;
        datagram.truncate(static_cast<int>(size));
        const QString answer = answerFor(upToNul(datagram));
        if (answer.isEmpty())
            continue;
        m_socket->writeDatagram(answer.toUtf8() + '\0', sender, senderPort);
    }
}

QString ZOVA2DiscoveryListener::answerFor(const QByteArray &request) const
{
    const bool extended = request == kExtendedRequest;
    if (!extended && request != kDescriptionRequest)
        return QString();
    const QStringList fields = {m_modelName, m_swVersion,   m_serialNumber,
                                m_macAddr,   getHostname(), getLocation()};
    QString body = fields.join(kSeparator);
    if (extended)
        body += kSeparator + getNodeRedState();
    const QByteArray md5 = QCryptographicHash::hash(body.toUtf8(), QCryptographicHash::Md5).toHex();
    const QString tag = extended ? QStringLiteral("ZOVA2DB") : QStringLiteral("ZOVA2DA");
    return tag + kSeparator + QString::fromLatin1(md5) + kSeparator + body;
}

QString ZOVA2DiscoveryListener::getSwVersion() const
{
    QFile file(devicePath(kVersionFile));
    if (!file.open(QIODevice::ReadOnly))
        return kError;
    const QString text = QString::fromLatin1(upToNul(file.readAll())).trimmed();
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines.isEmpty() ? kError : lines.last();
}

QString ZOVA2DiscoveryListener::getMacAddr() const
{
    static const QRegularExpression macPattern(QStringLiteral("([0-9a-f]{2}[:-]){5}([0-9a-f]{2})"));
    QByteArray output;
    if (!runProgram(devicePath(kMacScript), {QStringLiteral("eth0")}, &output))
        return kError;
    const QString mac = QString::fromUtf8(upToNul(output)).trimmed().toLower();
    return macPattern.match(mac).hasMatch() ? mac : kError;
}

QString ZOVA2DiscoveryListener::getHostname() const
{
    QByteArray output;
    if (!runProgram(QStringLiteral("cat"), {devicePath(kHostnameFile)}, &output))
        return QString();
    const QStringList lines = QString::fromUtf8(upToNul(output)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.last();
}

QString ZOVA2DiscoveryListener::getNodeRedState() const
{
    int state = QFileInfo(devicePath(kNodeRedProgram)).isFile() ? 1 : 0;
    QByteArray output;
    if (runProgram(QStringLiteral("pidof"), {QStringLiteral("node-red")}, &output))
        state += 2;
    return QString::number(state);
}

QString ZOVA2DiscoveryListener::getLocation() const
{
    return m_settingsDb ? m_settingsDb->getSettingsStrValueByKeyword(QStringLiteral("location")) : kError;
}
