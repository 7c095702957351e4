#include "linepeer.h"
#include "qcoreappenvironment.h"
#include "serverrootfixture.h"
#include "waituntil.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>
#include <QUdpSocket>
#include <QVector>
#include <QtTest/QTest>

/*
 * UDP discovery of the running zova2Server: its listener answers a real client on loopback with the
 * description of the device in its root, and a device search started on the global front end finds
 * a second device played by this test on 127.0.0.2.
 */
namespace {

const auto *const kQtApp = ::testing::AddGlobalTestEnvironment(new QCoreAppEnvironment);

/* The discovery port of these tests, written into the ini; no other test or program uses it. */
constexpr quint16 kDiscoveryPort = 15131;
constexpr quint16 kGlobalPort = 15110;
const QString kSep = QStringLiteral("\u00AE");
const QString kModel = QStringLiteral("ZOVA2 E8");
const QString kSerial = QStringLiteral("20250815");
const QString kLocation = QStringLiteral("Halle 3 S\u00FCd");
const QString kNodeRed = QStringLiteral("/usr/bin/node-red");

QByteArray md5Hex(const QString &body)
{
    return QCryptographicHash::hash(body.toUtf8(), QCryptographicHash::Md5).toHex();
}

/* The fields of an answer after checking its frame: one NUL at the very end and an MD5 that matches the body.
 */
QStringList checkedFields(const QByteArray &answer)
{
    EXPECT_TRUE(answer.endsWith('\0'));
    EXPECT_EQ(answer.indexOf('\0'), answer.size() - 1);
    const QStringList fields = QString::fromUtf8(answer.left(answer.size() - 1)).split(kSep);
    if (fields.size() < 3)
        return fields;
    EXPECT_EQ(fields.at(1).toLatin1(), md5Hex(fields.mid(2).join(kSep)));
    return fields;
}

class DiscoveryE2eTest : public ServerRootFixture
{
protected:
    void SetUp() override
    {
        // The program of the test before may still be ending (slowly under the sanitizers).
        ASSERT_TRUE(waitUntil([] {
            QUdpSocket probe;
            return probe.bind(QHostAddress::Any, kDiscoveryPort, QUdpSocket::DontShareAddress);
        })) << "UDP port "
            << kDiscoveryPort << " is taken";
        writeIni(QStringLiteral("Server/udp_discovery_enabled"), true);
        writeIni(QStringLiteral("Server/udp_discovery_port"), kDiscoveryPort);
        ASSERT_TRUE(writeEeprom(kModel, kSerial));
        ASSERT_TRUE(root.write(QStringLiteral("/var/etc/info/zova2_swversion.info"), "1.0.4\n2.3.1\n\n"));
        ASSERT_TRUE(root.write(QStringLiteral("/var/www/html/resources/sh/get_mac_addr.sh"),
                               "#!/bin/sh\n[ \"$1\" = eth0 ] || exit 9\necho 02:AB:CD:EF:01:23\n", true));
        ASSERT_TRUE(root.write(QStringLiteral("/etc/hostname"), "zova-e2e\n"));
        writeLocation();
        setNodeRed(true, true);
    }

    void writeLocation()
    {
        root.mkdir(QStringLiteral("/var/www/html/resources/data"));
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fixture"));
            db.setDatabaseName(root.file(QStringLiteral("/var/www/html/resources/data/zovamx")));
            ASSERT_TRUE(db.open());
            QSqlQuery query(db);
            ASSERT_TRUE(query.exec(settingsSchema()));
            ASSERT_TRUE(
                query.prepare(QStringLiteral("INSERT INTO settings (key, value) VALUES ('location', ?)")));
            query.addBindValue(kLocation);
            ASSERT_TRUE(query.exec());
        }
        QSqlDatabase::removeDatabase(QStringLiteral("fixture"));
    }

    /* /usr/bin/node-red in the root, and a pidof first in PATH that finds a node-red process or none. */
    void setNodeRed(bool installed, bool running)
    {
        QFile::remove(root.file(kNodeRed));
        if (installed) {
            ASSERT_TRUE(root.write(kNodeRed, "#!/bin/sh\n", true));
        }
        ASSERT_TRUE(writeFakeProgram(QStringLiteral("pidof"),
                                     running ? "#!/bin/sh\n[ \"$1\" = node-red ] && echo 4711\n"
                                             : "#!/bin/sh\nexit 1\n"));
    }

    /* Sends request from a fresh loopback client to the program's listener; the answer, or empty. */
    static QByteArray ask(const QByteArray &request)
    {
        QUdpSocket client;
        EXPECT_TRUE(client.bind(QHostAddress(QHostAddress::LocalHost), 0));
        EXPECT_EQ(client.writeDatagram(request, QHostAddress(QHostAddress::LocalHost), kDiscoveryPort),
                  request.size());
        if (!QTest::qWaitFor([&] { return client.hasPendingDatagrams(); }, kWaitMs))
            return QByteArray();
        QByteArray datagram(int(client.pendingDatagramSize()), '\0');
        client.readDatagram(datagram.data(), datagram.size());
        return datagram;
    }
};

TEST_F(DiscoveryE2eTest, AnswersBothRequestsWithTheDescriptionOfItsRoot)
{
    ASSERT_TRUE(startServer());
    const QStringList description = {kModel,
                                     QStringLiteral("2.3.1"),
                                     kSerial,
                                     QStringLiteral("02:ab:cd:ef:01:23"),
                                     QStringLiteral("zova-e2e"),
                                     kLocation};

    const QStringList da = checkedFields(ask("ZOVA2?"));
    ASSERT_EQ(da.size(), 8) << da.join(kSep).toStdString();
    EXPECT_EQ(da.at(0), QStringLiteral("ZOVA2DA"));
    EXPECT_EQ(da.mid(2), description);

    const QStringList db = checkedFields(ask("ZOVA2!"));
    ASSERT_EQ(db.size(), 9) << db.join(kSep).toStdString();
    EXPECT_EQ(db.at(0), QStringLiteral("ZOVA2DB"));
    EXPECT_EQ(db.mid(2, 6), description);
    EXPECT_EQ(db.at(8), QStringLiteral("3"));
}

TEST_F(DiscoveryE2eTest, NodeRedStateFollowsInstallationAndProcess)
{
    ASSERT_TRUE(startServer());
    struct Case
    {
        bool installed;
        bool running;
        const char *expected;
    };
    const Case cases[] = {{false, false, "0"}, {true, false, "1"}, {false, true, "2"}, {true, true, "3"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        setNodeRed(c.installed, c.running);
        const QStringList db = checkedFields(ask("ZOVA2!"));
        ASSERT_EQ(db.size(), 9);
        EXPECT_EQ(db.at(8), QString::fromLatin1(c.expected));
    }
}

/*
 * Each text goes from a silent client, then "ZOVA2?" from a second one. The listener takes its
 * datagrams in order and loopback delivers at once, so when the second client has its answer, an
 * answer to the first would already be waiting.
 */
TEST_F(DiscoveryE2eTest, OtherTextsGetNoAnswer)
{
    ASSERT_TRUE(startServer());
    const QByteArray cases[] = {"zova2?", "ZOVA2?x", "zova2!", "ZOVA2!\n", "ZOVA2", "ZOVA2DA", "hello"};
    for (const QByteArray &text : cases) {
        SCOPED_TRACE(text.toStdString());
        QUdpSocket silent;
        ASSERT_TRUE(silent.bind(QHostAddress(QHostAddress::LocalHost), 0));
        ASSERT_EQ(silent.writeDatagram(text, QHostAddress(QHostAddress::LocalHost), kDiscoveryPort),
                  text.size());
        ASSERT_FALSE(ask("ZOVA2?").isEmpty());
        EXPECT_FALSE(silent.hasPendingDatagrams());
    }
}

/*
 * With udp_discovery_enabled false no listener is made: a request gets no answer, and once start-up
 * has finished the port can be bound without sharing (the listener would hold it).
 */
TEST_F(DiscoveryE2eTest, DisabledDiscoveryHasNoListener)
{
    writeIni(QStringLiteral("Server/udp_discovery_enabled"), false);
    ASSERT_TRUE(startServer());
    QUdpSocket client;
    ASSERT_TRUE(client.bind(QHostAddress(QHostAddress::LocalHost), 0));
    ASSERT_EQ(client.writeDatagram("ZOVA2?", QHostAddress(QHostAddress::LocalHost), kDiscoveryPort), 6);
    EXPECT_FALSE(QTest::qWaitFor([&] { return client.hasPendingDatagrams(); }, 1000));

    QUdpSocket probe;
    EXPECT_TRUE(probe.bind(QHostAddress::Any, kDiscoveryPort, QUdpSocket::DontShareAddress))
        << "something in the program holds UDP port " << kDiscoveryPort;
    EXPECT_TRUE(server.isRunning());
}

/* An answer as a device sends it: tag, checksum, body and one NUL; a damaged one has a wrong checksum. */
QByteArray deviceAnswer(const char *tag, const QString &body, bool damaged = false)
{
    QByteArray checksum = md5Hex(body);
    if (damaged)
        checksum[0] = checksum.at(0) == 'a' ? 'b' : 'a';
    return QByteArray(tag) + kSep.toUtf8() + checksum + kSep.toUtf8() + body.toUtf8() + '\0';
}

/*
 * A second device on 127.0.0.2 at the discovery port: it notes every request it receives and
 * answers "ZOVA2?" and "ZOVA2!" with the datagrams given for each.
 *
 * The program's own listener is bound to the same port on the wildcard address; both sockets share
 * the port (SO_REUSEADDR on both). For a unicast datagram Linux picks the socket bound to the
 * datagram's own destination address before any wildcard one, so requests sent to 127.0.0.2 reach
 * this socket only, and the program's listener never sees them.
 */
class FakeDevice : public QObject
{
public:
    FakeDevice(const QVector<QByteArray> &onDescriptionRequest, const QVector<QByteArray> &onExtendedRequest)
        : m_onDescriptionRequest(onDescriptionRequest), m_onExtendedRequest(onExtendedRequest)
    {
        connect(&m_socket, &QUdpSocket::readyRead, this, &FakeDevice::answerRequests);
    }

    bool bind() { return m_socket.bind(QHostAddress(kAddress), kDiscoveryPort, QUdpSocket::ShareAddress); }

    static constexpr char kAddress[] = "127.0.0.2";
    QVector<QByteArray> requests;

private:
    void answerRequests()
    {
        while (m_socket.hasPendingDatagrams()) {
            QByteArray request(int(m_socket.pendingDatagramSize()), '\0');
            QHostAddress sender;
            quint16 senderPort = 0;
            m_socket.readDatagram(request.data(), request.size(), &sender, &senderPort);
            requests.append(request);
            const QVector<QByteArray> &answers = request == "ZOVA2!"   ? m_onExtendedRequest
                                                 : request == "ZOVA2?" ? m_onDescriptionRequest
                                                                       : QVector<QByteArray>();
            for (const QByteArray &answer : answers)
                m_socket.writeDatagram(answer, sender, senderPort);
        }
    }

    QUdpSocket m_socket;
    QVector<QByteArray> m_onDescriptionRequest;
    QVector<QByteArray> m_onExtendedRequest;
};

class DeviceSearchE2eTest : public DiscoveryE2eTest
{
protected:
    void SetUp() override
    {
        DiscoveryE2eTest::SetUp();
        if (HasFatalFailure())
            return;
        server.setEnv(QStringLiteral("ZOVA_DISCOVERY_DESTINATION"),
                      QString::fromLatin1(FakeDevice::kAddress));
        ASSERT_TRUE(startServer({kGlobalPort}));
    }

    /* Starts a search on a fresh global connection; the lines it gets up to "disc®end". */
    static QList<QByteArray> search()
    {
        LinePeer peer;
        EXPECT_TRUE(peer.connectTo(kGlobalPort));
        peer.send("put®disc®start\n");
        if (!QTest::qWaitFor([&] { return peer.pending().contains("disc®end\n"); }, kWaitMs))
            return {peer.pending()};
        QList<QByteArray> lines = peer.pending().split('\n');
        lines.removeLast();
        return lines;
    }
};

TEST_F(DeviceSearchE2eTest, ListsTheAnsweringDeviceWithItsCheckedAnswer)
{
    const QString description = QStringList{QStringLiteral("ZOVA2-M 24"), QStringLiteral("3.0.0"),
                                            QStringLiteral("20259999"),   QStringLiteral("02:00:00:00:00:02"),
                                            QStringLiteral("peer-host"),  QStringLiteral("Lager Nord")}
                                    .join(kSep);
    const QString extended = description + kSep + QStringLiteral("1");
    const QByteArray listed =
        "disc®ZOVA2 (127.0.0.2)®http://127.0.0.2®peer-host®ZOVA2-M 24®20259999®3.0.0®Lager Nord";
    struct Case
    {
        const char *name;
        QVector<QByteArray> onDescriptionRequest;
        QVector<QByteArray> onExtendedRequest;
        QList<QByteArray> lines;
    };
    const Case cases[] = {
        {"both answers: the extended one replaces the description",
         {deviceAnswer("ZOVA2DA", description)},
         {deviceAnswer("ZOVA2DB", extended)},
         {listed + "®1", "disc®end"}},
        {"damaged extended answer is ignored",
         {deviceAnswer("ZOVA2DA", description)},
         {deviceAnswer("ZOVA2DB", extended, true)},
         {listed, "disc®end"}},
        {"only damaged answers",
         {deviceAnswer("ZOVA2DA", description, true)},
         {deviceAnswer("ZOVA2DB", extended, true)},
         {"disc®end"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice device(c.onDescriptionRequest, c.onExtendedRequest);
        ASSERT_TRUE(device.bind());
        EXPECT_EQ(search(), c.lines);
        EXPECT_EQ(device.requests, (QVector<QByteArray>{"ZOVA2?", "ZOVA2!"}));
    }
    EXPECT_TRUE(server.isRunning());
}

} // namespace
