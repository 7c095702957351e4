/*
 * Drives ZOVA2TcpClient against a QTcpServer on a free loopback port, with QSignalSpy recording
 * each received line and each change of connection state. The tests cover splitting the byte
 * stream at line ends, sending only while connected, reporting a lost connection without
 * reconnecting, and starting the next connection without leftover bytes from the previous one.
 * connectClient ties the client's connect() to the server side of the new socket, which a test
 * writes to or closes.
 */
#include "net/zova2tcpclient.h"

#include "linepeer.h"
#include "qcoreappenvironment.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

// Registered while static objects are set up, so the application object exists before any test
// runs.
const auto *const kQtApp = ::testing::AddGlobalTestEnvironment(new QCoreAppEnvironment);

/* A stand-in for the meter-bus service: a loopback server on a free port that the test drives. */
class TcpClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.listen(QHostAddress::LocalHost, 0));
        // The service listens on a port chosen by the system, and the client is aimed at it; a
        // second initSocket on the same client returns false, as the first test checks.
        ASSERT_TRUE(client.initSocket(QStringLiteral("127.0.0.1"), service.serverPort()));
    }

    /* Connects the client; the service side of the connection, null on failure. */
    QTcpSocket *connectClient()
    {
        const int before = states.count();
        client.connect();
        // Waits for both a new state signal and the pending connection, so the returned socket is
        // the one the client just made.
        if (!QTest::qWaitFor([&] { return states.count() > before && service.hasPendingConnections(); },
                             LinePeer::kWaitMs))
            return nullptr;
        return service.nextPendingConnection();
    }

    bool waitForLines(int count)
    {
        return QTest::qWaitFor([&] { return lines.count() >= count; }, LinePeer::kWaitMs);
    }

    QByteArray line(int i) const { return lines.at(i).at(0).toByteArray(); }

    static void write(QTcpSocket *socket, const QByteArray &bytes)
    {
        socket->write(bytes);
        socket->flush();
    }

    QTcpServer service;
    ZOVA2TcpClient client;
    // Each emission carries one line as bytes, without its line end.
    QSignalSpy lines{&client, &ZOVA2TcpClient::sigDataReceived};
    QSignalSpy states{&client, &ZOVA2TcpClient::sigConnectionStateChanged};
};

TEST_F(TcpClientTest, OneSignalPerLine)
{
    EXPECT_FALSE(client.initSocket(QStringLiteral("127.0.0.1"), 1));
    QTcpSocket *peer = connectClient();
    ASSERT_NE(peer, nullptr);
    EXPECT_TRUE(client.isConnected());
    ASSERT_EQ(states.count(), 1);
    EXPECT_TRUE(states.at(0).at(0).toBool());

    // The first write completes only ACK; the rest stays buffered until its line end comes in the
    // next write.
    write(peer, "ACK\nCNTRVALS®1®");
    ASSERT_TRUE(waitForLines(1));
    // The empty line yields an empty signal, and the two bytes of the last separator are split
    // across writes but still arrive as one line.
    write(peer, "2\n\nTEST®RECEIVE®\xC2");
    write(peer, "\xAE\n");
    ASSERT_TRUE(waitForLines(4));
    EXPECT_EQ(line(0), QByteArray("ACK"));
    EXPECT_EQ(line(1), QByteArray("CNTRVALS®1®2"));
    EXPECT_EQ(line(2), QByteArray());
    EXPECT_EQ(line(3), QByteArray("TEST®RECEIVE®®"));
}

TEST_F(TcpClientTest, SendsLinesOnlyWhileConnected)
{
    // Sent before any connection, so the peer must never see it.
    client.sendData("GETVALS®dropped");
    QTcpSocket *peer = connectClient();
    ASSERT_NE(peer, nullptr);
    client.sendData("GETVALS®1");
    // A text already ending in a line end gets no second one.
    client.sendData("TESTALIVE®1\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer->bytesAvailable() >= 22; }, LinePeer::kWaitMs));
    EXPECT_EQ(peer->readAll(), QByteArray("GETVALS®1\nTESTALIVE®1\n"));
}

TEST_F(TcpClientTest, ReportsLossAndDoesNotReconnect)
{
    QTcpSocket *peer = connectClient();
    ASSERT_NE(peer, nullptr);
    peer->disconnectFromHost();
    ASSERT_TRUE(QTest::qWaitFor([&] { return states.count() == 2; }, LinePeer::kWaitMs));
    EXPECT_FALSE(states.at(1).at(0).toBool());
    EXPECT_FALSE(client.isConnected());
    EXPECT_TRUE(client.hasSocket());
    // The short wait gives a reconnect attempt time to appear; none must come.
    QTest::qWait(50);
    EXPECT_FALSE(service.hasPendingConnections());
    EXPECT_EQ(states.count(), 2);

    client.sendData("GETVALS®1");
    // The same client object connects again through connect().
    ASSERT_NE(connectClient(), nullptr);
    EXPECT_TRUE(states.at(2).at(0).toBool());
    client.deleteSocket();
    EXPECT_FALSE(client.hasSocket());
    EXPECT_FALSE(client.isConnected());
}

TEST_F(TcpClientTest, RestOfAnOldConnectionDoesNotPrefixTheNextLine)
{
    QTcpSocket *first = connectClient();
    ASSERT_NE(first, nullptr);
    // The unfinished line of the first connection must not be put in front of the second
    // connection's first line.
    write(first, "CNTRVALS®cut-o");
    first->disconnectFromHost();
    ASSERT_TRUE(QTest::qWaitFor([&] { return states.count() == 2; }, LinePeer::kWaitMs));

    QTcpSocket *second = connectClient();
    ASSERT_NE(second, nullptr);
    write(second, "ACK\n");
    ASSERT_TRUE(waitForLines(1));
    EXPECT_EQ(line(0), QByteArray("ACK"));
}

} // namespace
