#include "linepeer.h"
#include "qcoreappenvironment.h"
#include "serverrootfixture.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QtTest/QTest>

/*
 * The three GUI front ends of the running zova2Server on their fixed loopback ports: the global
 * vocabulary of 15110 with the storage acknowledgements and the live-data subscription, and query
 * lines on 15000 and 15050.
 */
namespace {

const auto *const kQtApp = ::testing::AddGlobalTestEnvironment(new QCoreAppEnvironment);

constexpr quint16 kIoPort = 15000;
constexpr quint16 kCounterPort = 15050;
constexpr quint16 kGlobalPort = 15110;

/* The queues of one IPv4 TCP socket of this network namespace, from /proc/net/tcp. */
struct TcpQueues
{
    bool found = false;
    qulonglong unacknowledged = 0; // sent, not yet acknowledged by the peer's kernel
    qulonglong unread = 0;         // received, not yet read by the program
};

quint16 portOf(const QByteArray &address)
{
    return quint16(address.mid(address.indexOf(':') + 1).toUShort(nullptr, 16));
}

TcpQueues tcpQueues(quint16 localPort, quint16 remotePort)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return {};
    // Columns: slot, local address:port, remote address:port, state, tx_queue:rx_queue, ...
    for (const QByteArray &line : table.readAll().split('\n').mid(1)) {
        const QList<QByteArray> columns = line.simplified().split(' ');
        if (columns.size() < 5 || portOf(columns.at(1)) != localPort || portOf(columns.at(2)) != remotePort)
            continue;
        const QList<QByteArray> queues = columns.at(4).split(':');
        return {true, queues.value(0).toULongLong(nullptr, 16), queues.value(1).toULongLong(nullptr, 16)};
    }
    return {};
}

/*
 * True once the program has taken everything the peer sent: the peer's kernel has its bytes
 * acknowledged (so they arrived) and the program's side of the connection has nothing unread.
 */
bool programHasRead(LinePeer &peer, quint16 serverPort)
{
    const quint16 peerPort = peer.socket().localPort();
    return QTest::qWaitFor(
        [&] {
            const TcpQueues sent = tcpQueues(peerPort, serverPort);
            const TcpQueues received = tcpQueues(serverPort, peerPort);
            return sent.found && received.found && sent.unacknowledged == 0 && received.unread == 0;
        },
        LinePeer::kWaitMs);
}

class GuiFrontEndsE2eTest : public ServerRootFixture
{
protected:
    void SetUp() override
    {
        writeIni(QStringLiteral("Server/udp_discovery_enabled"), false);
        ASSERT_TRUE(writeEeprom(QStringLiteral("ZOVA2 E8"), QStringLiteral("20250815")));
        ASSERT_TRUE(startServer({kIoPort, kCounterPort, kGlobalPort}));
    }

    /* A fresh connection to the global front end that sends bytes and gets the storage acknowledgement. */
    static void expectAcknowledgedAndClosed(const QByteArray &bytes, const QByteArray &acknowledgement)
    {
        LinePeer peer;
        ASSERT_TRUE(peer.connectTo(kGlobalPort));
        peer.send(bytes);
        EXPECT_EQ(peer.nextLine(), acknowledgement);
        EXPECT_TRUE(peer.waitForDisconnected()) << "the server closes the connection after the answer";
        EXPECT_EQ(peer.pending(), QByteArray());
    }
};

TEST_F(GuiFrontEndsE2eTest, StorageCommandsAreAcknowledgedAndTheConnectionClosed)
{
    struct Case
    {
        const char *name;
        QByteArray bytes;
        QByteArray acknowledgement;
    };
    const Case cases[] = {
        {"pause", "put®storage®pause\n", "put®storage®pause®ack"},
        {"resume", "put®storage®resume\n", "put®storage®resume®ack"},
        {"resume without line end", "put®storage®resume", "put®storage®resume®ack"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expectAcknowledgedAndClosed(c.bytes, c.acknowledgement);
    }
    EXPECT_TRUE(server.isRunning());
}

/*
 * A live-data connection of the global front end stays open while other clients are served and is
 * never answered: a storage pause it sends is carried out, which ends the connection, but the
 * acknowledgement, an answer, is not written to it. Its subscription brings the module status at
 * once (no extension module), with the supervisor's status once it has made its first report: the
 * system is still coming up, as none of the device's sibling processes runs.
 */
TEST_F(GuiFrontEndsE2eTest, GlobalLiveDataSubscriptionStaysOpenAndGetsNoAnswers)
{
    LinePeer subscriber;
    ASSERT_TRUE(subscriber.connectTo(kGlobalPort));
    subscriber.send("get®livedata®glob\n");
    QByteArray status = subscriber.nextLine();
    // The first report comes after the supervisor's first pass, which a loaded machine may slow.
    for (int tries = 0; tries < 3 && (status == "®modules®extension" || status == "<no line>"); ++tries)
        status = subscriber.nextLine();
    EXPECT_EQ(status, QByteArray("glob®init®running®modules®extension"));
    ASSERT_TRUE(programHasRead(subscriber, kGlobalPort));

    // A later pass of the supervisor may report its status again; an acknowledgement never comes.
    expectAcknowledgedAndClosed("put®storage®pause\n", "put®storage®pause®ack");
    EXPECT_EQ(subscriber.socket().state(), QAbstractSocket::ConnectedState);
    EXPECT_FALSE(subscriber.pending().contains("ack")) << "another client's acknowledgement";

    subscriber.send("put®storage®pause\n");
    EXPECT_TRUE(subscriber.waitForDisconnected());
    EXPECT_FALSE(subscriber.pending().contains("ack")) << "no acknowledgement on a live-data connection";
    EXPECT_TRUE(server.isRunning());
}

/*
 * The I/O controller answers a query line with its list, and a live-data request on the live-data
 * channel; the counter controller is a stand-in that answers nothing yet: its line reaches the
 * program, which keeps the connection and keeps running.
 */
TEST_F(GuiFrontEndsE2eTest, QueryLinesReachTheIoAndCounterFrontEnds)
{
    LinePeer ioQuery;
    ASSERT_TRUE(ioQuery.connectTo(kIoPort));
    ioQuery.send("get®config®di®all\n");
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(ioQuery.nextLine().startsWith(QByteArray("di®0") + QByteArray::number(i) + "_0®"));
    EXPECT_EQ(ioQuery.nextLine(), QByteArray("done"));

    LinePeer ioLiveData;
    ASSERT_TRUE(ioLiveData.connectTo(kIoPort));
    ioLiveData.send("get®livedata®ai\n");
    EXPECT_EQ(ioLiveData.nextLine(), QByteArray("done®livedata®ai"));

    LinePeer counter;
    ASSERT_TRUE(counter.connectTo(kCounterPort));
    counter.send("get®counters®all\n");
    ASSERT_TRUE(programHasRead(counter, kCounterPort));
    EXPECT_TRUE(server.isRunning());
    EXPECT_EQ(counter.socket().state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(counter.pending(), QByteArray());
    expectAcknowledgedAndClosed("put®storage®resume\n", "put®storage®resume®ack");
}

} // namespace
