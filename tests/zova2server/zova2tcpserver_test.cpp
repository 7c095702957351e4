/*
 * Exercises ZOVA2TcpServer and ZOVA2ClientConnection over loopback with LinePeer clients. Incoming
 * bytes are framed into messages, seen through a QSignalSpy on sigNewClientMessage as text and
 * connection uuid; connection deletions are seen on sigServerConnectionDeleted. The tests cover
 * line ends, carriage returns, NULs, the 65536-byte line bound, and tails ended by silence or by
 * the peer's close. They also check routing of answers by uuid and of live data by subscription,
 * the connection limit, and the pause after a failed accept. Log output is checked through a
 * CapturingLogEngine, and each test that registers one destroys the registry before it ends.
 */
#include "net/zova2clientconnection.h"
#include "net/zova2clientconnection_p.h"
#include "net/zova2tcpserver.h"

#include "core/logengineregistry.h"
#include "core/logentry.h"

#include "capturinglogengine.h"
#include "linepeer.h"
#include "qcoreappenvironment.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QMap>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStringList>
#include <QTcpSocket>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Registered while static objects are set up, so one application object exists for every test of
// the program.
const auto *const kQtApp = ::testing::AddGlobalTestEnvironment(new QCoreAppEnvironment);

/* Raises the silence after which a tail without line end is delivered, for tests that pause in a line. */
class PartialLineTimeout
{
public:
    // exchange sets the new timeout and keeps the old one in a single step; the destructor
    // restores it even when an ASSERT leaves the test early.
    explicit PartialLineTimeout(int ms)
        : m_old(ZOVA2ClientConnectionPrivate::partialLineTimeoutMs.exchange(ms))
    {
    }
    ~PartialLineTimeout() { ZOVA2ClientConnectionPrivate::partialLineTimeoutMs = m_old; }

private:
    int m_old;
};

/* A server on a free loopback port in the test's thread, and the messages it hands on. */
class TcpServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The server accepts loopback peers only, and listening on port 0 takes a free port.
        server.setLocalHostOnly();
        ASSERT_TRUE(server.listen(0));
        port = server.serverPort();
    }

    /*
     * Waits until the server has handed on count messages in all; false when they did not come.
     * Runs the event loop without pauses: a connection goes on reading once the marks behind its
     * messages have come through this (the main) thread.
     */
    bool waitForMessages(int count)
    {
        QDeadlineTimer deadline(LinePeer::kWaitMs);
        while (messages.count() < count) {
            if (deadline.hasExpired())
                return false;
            // Each round waits for events for at most 50 ms, with no sleep between rounds.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        return true;
    }

    QString messageText(int i) const { return messages.at(i).at(0).toString(); }
    QString messageUuid(int i) const { return messages.at(i).at(1).toString(); }

    /* Connects the peer and sends its first line; the uuid of its connection, empty on failure. */
    QString open(LinePeer &peer, const QByteArray &firstLine)
    {
        // The count is taken before connecting, so the uuid read back is that of this peer's first
        // message.
        const int before = messages.count();
        if (!peer.connectTo(port))
            return QString();
        peer.send(firstLine + '\n');
        return waitForMessages(before + 1) ? messageUuid(before) : QString();
    }

    QStringList textsFrom(int first) const
    {
        QStringList texts;
        for (int i = first; i < messages.count(); ++i)
            texts.append(messageText(i));
        return texts;
    }

    ZOVA2TcpServer server;
    quint16 port = 0;
    // Argument 0 of each emission is the message text and argument 1 the connection uuid.
    QSignalSpy messages{&server, &ZOVA2TcpServer::sigNewClientMessage};
    QSignalSpy deleted{&server, &ZOVA2TcpServer::sigServerConnectionDeleted};
};

struct FramingCase
{
    const char *name;
    std::vector<QByteArray> writes; // a pause lies between two writes
    QStringList expected;
};

TEST_F(TcpServerTest, EveryLineIsOneMessageWhateverTheReads)
{
    // With a 60-second timeout, the 20 ms pauses between writes never turn half a line into a
    // message of its own.
    const PartialLineTimeout longPause(60000);
    // 65536 bytes is the longest line that is passed on: a line of 65536 x bytes is delivered, and
    // one of 65537 bytes is dropped.
    const QByteArray atTheBound(65536, 'x');
    QByteArray manyLines;
    QStringList manyTexts;
    // The 20000 lines in one write span many reads, and each must still come out as its own
    // message.
    for (int i = 0; i < 20000; ++i) {
        manyLines += "put®do®01_0®" + QByteArray::number(i) + '\n';
        manyTexts.append(QStringLiteral("put®do®01_0®%1").arg(i));
    }
    const FramingCase cases[] = {
        {"one line", {"get®config®di®all\n"}, {"get®config®di®all"}},
        {"two lines in one write",
         {"put®do®01_0®1\nget®config®di®all\n"},
         {"put®do®01_0®1", "get®config®di®all"}},
        {"line in two parts", {"put®ao®02_0", "®4.5\n"}, {"put®ao®02_0®4.5"}},
        {"field separator split",
         {"get\xC2", "\xAE"
                     "config\n"},
         {"get®config"}},
        {"carriage return before line end", {"a\r\nb\n"}, {"a", "b"}},
        {"empty line between", {"a\n\nb\n"}, {"a", "", "b"}},
        {"text ends at NUL", {QByteArray("ab\0cd\n", 6)}, {"ab"}},
        {"line one below the bound", {atTheBound.left(65535) + "\nnext\n"}, {QString(65535, 'x'), "next"}},
        {"line at the bound", {atTheBound + "\nnext\n"}, {QString(65536, 'x'), "next"}},
        {"line one above the bound is dropped whole", {atTheBound + "y\nnext\n"}, {"next"}},
        {"line far above the bound, in many writes, is dropped whole",
         {atTheBound, atTheBound, "set_do_0_00_1\nnext\n"},
         {"next"}},
        {"complete lines, then one in two parts", {"a\nb\nc", "d\ne\n"}, {"a", "b", "cd", "e"}},
        {"many lines in one write", {manyLines}, manyTexts},
    };
    for (const FramingCase &c : cases) {
        SCOPED_TRACE(c.name);
        LinePeer peer;
        ASSERT_TRUE(peer.connectTo(port));
        const int first = messages.count();
        for (const QByteArray &bytes : c.writes) {
            peer.send(bytes);
            QTest::qWait(20);
        }
        ASSERT_TRUE(waitForMessages(first + c.expected.size())) << messages.count() - first;
        // A short extra wait lets any surplus message show up, so the equality below catches
        // extras as well.
        QTest::qWait(20);
        EXPECT_EQ(textsFrom(first), c.expected);
        // All the messages of a case come from one peer, so they share one uuid.
        const QString uuid = messageUuid(first);
        for (int i = first; i < messages.count(); ++i)
            EXPECT_EQ(messageUuid(i), uuid);
    }
}

/* An over-long line is logged once, as an error with its length, whatever the reads it came in. */
TEST_F(TcpServerTest, OverlongLineIsLoggedOnceWithItsLength)
{
    CapturingLogEngine engine;
    ASSERT_TRUE(LogEngineRegistry::registerEngine(&engine));
    const QString logged = QStringLiteral("ZOVA2ClientConnection::readData : line of %1 bytes is longer than "
                                          "65536 bytes and discarded");
    const struct
    {
        const char *name;
        std::vector<QByteArray> writes;
        // The logged length counts every byte of the dropped line: 70000 + 70000 + 13 = 140013 in
        // the second case.
        qint64 length;
    } cases[] = {
        {"one above the bound", {QByteArray(65537, 'z') + "\nnext\n"}, 65537},
        {"in three writes",
         {QByteArray(70000, 'z'), QByteArray(70000, 'z'), "set_do_0_00_1\nnext\n"},
         140013},
        {"ended by the peer's close", {QByteArray(70000, 'z')}, 70000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        engine.clear();
        const int first = messages.count();
        {
            LinePeer peer;
            ASSERT_TRUE(peer.connectTo(port));
            for (const QByteArray &bytes : c.writes) {
                peer.send(bytes);
                QTest::qWait(20);
            }
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return engine.errorCount() > 0; }, LinePeer::kWaitMs));
        // After the first error, a short wait shows whether a second log of the same line follows.
        QTest::qWait(50);
        EXPECT_EQ(engine.errorCount(), 1);
        EXPECT_EQ(engine.countAtLevel(logged.arg(c.length), LogEntry::Error), 1);
        // The only message a case may produce is next; the third case produces none.
        for (const QString &text : textsFrom(first))
            EXPECT_EQ(text, QStringLiteral("next"));
    }
    LogEngineRegistry::destroy();
}

/* Lines behind the one whose receiver closed the connection are dropped with the connection. */
TEST_F(TcpServerTest, NoMessageAfterAReceiverClosedTheConnection)
{
    // The handler runs in this thread with the server as context, so the connection is deleted
    // while the pause line is being handed on.
    QObject::connect(&server, &ZOVA2TcpServer::sigNewClientMessage, &server,
                     [&](const QString &text, const QString &uuid) {
                         if (text == QStringLiteral("put®storage®pause"))
                             server.deleteConnection(uuid);
                     });
    LinePeer peer;
    ASSERT_TRUE(peer.connectTo(port));
    peer.send("get®config®di®all\nput®storage®pause\nput®do®01_0®1\nput®do®02_0®1\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return deleted.count() == 1; }, LinePeer::kWaitMs));
    QTest::qWait(50);
    // The two lines behind the pause line were read in the same write, but they are not handed on.
    EXPECT_EQ(textsFrom(0), QStringList({"get®config®di®all", "put®storage®pause"}));
}

TEST_F(TcpServerTest, MessageWithoutLineEndArrivesAfterSilence)
{
    LinePeer peer;
    ASSERT_TRUE(peer.connectTo(port));
    // The second line has no line end and arrives only after the default silence.
    peer.send("get®config®di®all\nput®storage®pause");
    ASSERT_TRUE(waitForMessages(2));
    EXPECT_EQ(textsFrom(0), QStringList({"get®config®di®all", "put®storage®pause"}));

    peer.send("next\n");
    ASSERT_TRUE(waitForMessages(3));
    EXPECT_EQ(messageText(2), QStringLiteral("next"));
}

TEST_F(TcpServerTest, TailIsDeliveredWhenThePeerCloses)
{
    // The long timeout leaves the peer's close as the only thing that can end the tail.
    const PartialLineTimeout longPause(60000);
    LinePeer peer;
    ASSERT_TRUE(peer.connectTo(port));
    peer.send("put®do®01_0®1");
    peer.socket().disconnectFromHost();
    ASSERT_TRUE(QTest::qWaitFor([&] { return deleted.count() == 1; }, LinePeer::kWaitMs));
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messageText(0), QStringLiteral("put®do®01_0®1"));
    EXPECT_EQ(deleted.at(0).at(0).toString(), messageUuid(0));
}

TEST_F(TcpServerTest, UuidIsTheBracedTextForm)
{
    LinePeer peer;
    const QString uuid = open(peer, "get®config®di®all");
    // A lowercase hex uuid in braces, in groups of 8, 4, 4, 4 and 12 digits.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\{[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\\}$"))
                    .match(uuid)
                    .hasMatch())
        << uuid.toStdString();
}

TEST_F(TcpServerTest, AnswersReachOnlyTheQueryConnectionOfTheirUuid)
{
    // This peer connects but sends nothing, so it has no uuid and must receive nothing at all.
    LinePeer silent;
    ASSERT_TRUE(silent.connectTo(port));
    LinePeer a, b, live;
    const QString uuidA = open(a, "get®config®di®all");
    const QString uuidB = open(b, "get®config®ai®all");
    const QString uuidLive = open(live, "get®livedata®ai");
    ASSERT_FALSE(uuidA.isEmpty() || uuidB.isEmpty() || uuidLive.isEmpty());

    server.onSendAnswerToClient("answer®A", uuidA);
    // A trailing line end in an answer is not doubled, and the empty answer to A produces no line
    // between answer®A and end®A.
    server.onSendAnswerToClient("answer®B\n", uuidB);
    server.onSendAnswerToClient("", uuidA);
    server.onSendAnswerToClient("answer®live", uuidLive);
    // A uuid with no connection behind it: the answer goes nowhere.
    server.onSendAnswerToClient("answer®nobody", QStringLiteral("{00000000-0000-0000-0000-000000000000}"));
    // Live data reaches the subscriber but neither of the query connections.
    server.onSendLiveDataToClients("counter®livedata®1", QStringLiteral("counter"));
    server.onSendAnswerToClient("end®A", uuidA);
    server.onSendAnswerToClient("end®B", uuidB);

    EXPECT_EQ(a.nextLine(), QByteArray("answer®A"));
    EXPECT_EQ(a.nextLine(), QByteArray("end®A"));
    EXPECT_EQ(b.nextLine(), QByteArray("answer®B"));
    EXPECT_EQ(b.nextLine(), QByteArray("end®B"));
    EXPECT_EQ(live.nextLine(), QByteArray("counter®livedata®1"));
    EXPECT_TRUE(silent.pending().isEmpty());
}

TEST_F(TcpServerTest, QueryConnectionTakesNoSubscriptionLater)
{
    LinePeer query, live;
    const QString uuidQuery = open(query, "get®config®di®all");
    const QString uuidLive = open(live, "get®livedata®ai");
    // After its first line the query connection's subscription request is only handed on as a
    // message; the live data below still does not reach it.
    query.send("get®livedata®ai\n");
    ASSERT_TRUE(waitForMessages(3));
    EXPECT_EQ(messageText(2), QStringLiteral("get®livedata®ai"));

    server.onSendLiveDataToClients("ai®03_0®1", QStringLiteral("ai"));
    server.onSendAnswerToClient("still®answered", uuidQuery);
    EXPECT_EQ(query.nextLine(), QByteArray("still®answered"));
    EXPECT_EQ(live.nextLine(), QByteArray("ai®03_0®1"));
}

TEST_F(TcpServerTest, VerifierAnswersGoOutUnchanged)
{
    LinePeer peer, live;
    const QString uuid = open(peer, "sn®get");
    const QString uuidLive = open(live, "get®livedata®ai");
    // Verifier answers go out as given: the pieces join into one line that ends only with the line
    // end of the last piece. The answer sent to the live connection's uuid must not appear ahead
    // of counter®end.
    server.onSendAnswerToVerifierClient("", uuid);
    server.onSendAnswerToVerifierClient("sn®12345678", uuid);
    server.onSendAnswerToVerifierClient("®ok\n", uuid);
    server.onSendAnswerToVerifierClient("not®live\n", uuidLive);
    server.onSendLiveDataToClients("counter®end", QStringLiteral("counter"));
    EXPECT_EQ(peer.nextLine(), QByteArray("sn®12345678®ok"));
    EXPECT_EQ(live.nextLine(), QByteArray("counter®end"));
}

struct Publication
{
    QByteArray text;
    QString category;
};

TEST_F(TcpServerTest, LiveDataReachesSubscribersOfCategoryPointOrDatapoint)
{
    // One subscriber each for a category, a point, a meter, a single datapoint and glob; the di
    // and do peer below subscribes twice.
    const QMap<QString, QByteArray> subscriptions = {
        {"category ai", "get®livedata®ai"},
        {"point ai 03_0", "get®livedata®ai®03_0"},
        {"meter 7", "get®livedata®datapoints®7"},
        {"datapoint 7/12", "get®livedata®datapoints®7®12"},
        {"glob", "get®livedata®glob"},
    };
    std::map<QString, LinePeer> peers;
    for (auto it = subscriptions.cbegin(); it != subscriptions.cend(); ++it)
        ASSERT_FALSE(open(peers[it.key()], it.value()).isEmpty()) << it.key().toStdString();
    LinePeer &diAndDo = peers["di and do"];
    ASSERT_FALSE(open(diAndDo, "get®livedata®di").isEmpty());
    diAndDo.send("get®livedata®do\n");
    // Six opens and the di and do peer's second line come to 7 messages.
    ASSERT_TRUE(waitForMessages(static_cast<int>(peers.size()) + 1));
    LinePeer query;
    const QString uuidQuery = open(query, "get®config®ai®all");

    const Publication publications[] = {
        {"ai®03_0®7.5®V", "ai"},
        {"ai®04_0®1.0®V", "ai"},
        {"di®01_0®1", "di"},
        {"do®01_0®1", "do"},
        {"datapoints®livedata®7®12®2024-01-01 00:00:00®AAAAAAAA®42", "datapoints®7"},
        {"datapoints®livedata®7®13®2024-01-01 00:00:00®AAAAAAAA®43", "datapoints®7"},
        {"glob®state®00000001", "glob"},
        {"counter®livedata®1", "counter"},
        {"done®livedata®ai", "ai"},
        {"ai", "ai"},
        {"x®y", "zz"},
    };
    // Per peer: counter®livedata®1 and done®livedata®ai reach every subscriber, the bare ai
    // reaches only the category subscriber, and x®y in an unsubscribed category reaches nobody.
    const QMap<QString, QList<QByteArray>> expected = {
        {"category ai", {"ai®03_0®7.5®V", "ai®04_0®1.0®V", "counter®livedata®1", "done®livedata®ai", "ai"}},
        {"point ai 03_0", {"ai®03_0®7.5®V", "counter®livedata®1", "done®livedata®ai"}},
        {"meter 7",
         {"datapoints®livedata®7®12®2024-01-01 00:00:00®AAAAAAAA®42",
          "datapoints®livedata®7®13®2024-01-01 00:00:00®AAAAAAAA®43", "counter®livedata®1",
          "done®livedata®ai"}},
        {"datapoint 7/12",
         {"datapoints®livedata®7®12®2024-01-01 00:00:00®AAAAAAAA®42", "counter®livedata®1",
          "done®livedata®ai"}},
        {"glob", {"glob®state®00000001", "counter®livedata®1", "done®livedata®ai"}},
        {"di and do", {"di®01_0®1", "do®01_0®1", "counter®livedata®1", "done®livedata®ai"}},
    };
    for (const Publication &p : publications)
        server.onSendLiveDataToClients(p.text, p.category);
    // counter®end ends each peer's stream; the loop also stops at <no line>, so a missing line
    // does not stall it.
    server.onSendLiveDataToClients("counter®end", QStringLiteral("counter"));
    // The query connection gets none of the live data, so its next line is query®end.
    server.onSendAnswerToClient("query®end", uuidQuery);

    for (auto &[name, peer] : peers) {
        SCOPED_TRACE(name.toStdString());
        QList<QByteArray> received;
        for (QByteArray line = peer.nextLine(); line != "counter®end" && line != "<no line>";
             line = peer.nextLine())
            received.append(line);
        EXPECT_EQ(received, expected.value(name));
    }
    EXPECT_EQ(query.nextLine(), QByteArray("query®end"));
}

TEST_F(TcpServerTest, ClosingRightAfterAnAnswerKeepsTheAnswer)
{
    LinePeer peer;
    const QString uuid = open(peer, "put®storage®pause");
    // The answer, over 8 MiB, is larger than the socket buffers, yet it must reach the peer whole,
    // line end included, although the connection is deleted right after it is sent.
    const QByteArray answer = QByteArray(8 * 1024 * 1024, 'a') + "®ack";
    server.onSendAnswerToClient(answer, uuid);
    server.deleteConnection(uuid);
    // The deletion signal has already come when deleteConnection returns; no waiting is needed.
    ASSERT_EQ(deleted.count(), 1);
    EXPECT_EQ(deleted.at(0).at(0).toString(), uuid);

    ASSERT_TRUE(peer.waitForDisconnected());
    EXPECT_EQ(peer.pending(), answer + '\n');

    // Deleting the same uuid again emits nothing.
    server.deleteConnection(uuid);
    EXPECT_EQ(deleted.count(), 1);
}

TEST_F(TcpServerTest, PeerCloseDeletesTheConnection)
{
    LinePeer peer;
    const QString uuid = open(peer, "get®config®di®all");
    peer.socket().disconnectFromHost();
    ASSERT_TRUE(QTest::qWaitFor([&] { return deleted.count() == 1; }, LinePeer::kWaitMs));
    EXPECT_EQ(deleted.at(0).at(0).toString(), uuid);
    // The answer is sent to the uuid after its connection was deleted.
    server.onSendAnswerToClient("too®late", uuid);
}

/*
 * Beyond its limit the server closes a new connection at once and logs that once, however many
 * follow; the connections it holds go on working. Once one has gone, the next is taken, and the
 * next one beyond the limit starts a new episode with its own line.
 */
TEST_F(TcpServerTest, ConnectionsBeyondTheLimitAreClosedAtOnceAndLoggedOnce)
{
    CapturingLogEngine engine;
    ASSERT_TRUE(LogEngineRegistry::registerEngine(&engine));
    // The start of the error logged when a connection beyond the limit is refused, with this
    // server's port.
    const QString refused = QStringLiteral("ZOVA2TcpServer::onNewConnection : port %1 holds").arg(port);
    server.setConnectionLimit(3);
    std::array<LinePeer, 3> held;
    QStringList uuids;
    for (LinePeer &peer : held)
        uuids << open(peer, "get®config®di®all");
    // None of the three opens failed, so every held connection has a uuid.
    ASSERT_EQ(uuids.count(QString()), 0);

    /* A peer beyond the limit: true when it was connected and then closed by the server. */
    const auto closedAtOnce = [this](QTcpSocket &socket) {
        // A connected signal, then the unconnected state: the server accepted the socket and then
        // closed it. The line written is never handed on, so the message count stays at 3.
        QSignalSpy connected(&socket, &QAbstractSocket::connected);
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.write("get®config®ai®all\n");
        return QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; },
                               LinePeer::kWaitMs) &&
               connected.count() == 1;
    };
    std::array<QTcpSocket, 3> beyond;
    for (QTcpSocket &socket : beyond)
        EXPECT_TRUE(closedAtOnce(socket));
    // Three refusals in a row yield a single log line.
    EXPECT_EQ(engine.countAtLevel(refused, LogEntry::Error), 1);
    EXPECT_EQ(messages.count(), 3);
    for (int i = 0; i < 3; ++i) {
        server.onSendAnswerToClient("still®held", uuids.at(i));
        EXPECT_EQ(held.at(i).nextLine(), QByteArray("still®held")) << i;
    }

    // Freeing one place lets the next peer in; the peer after it starts a second episode and a
    // second log line.
    held.at(0).socket().disconnectFromHost();
    ASSERT_TRUE(QTest::qWaitFor([&] { return deleted.count() == 1; }, LinePeer::kWaitMs));
    LinePeer next;
    EXPECT_FALSE(open(next, "get®config®do®all").isEmpty());
    QTcpSocket again;
    EXPECT_TRUE(closedAtOnce(again));
    EXPECT_EQ(engine.countAtLevel(refused, LogEntry::Error), 2);
    LogEngineRegistry::destroy();
}

/* Takes every free file handle of the process while it lives, under a soft limit of at most 1024. */
class AllFileHandlesTaken
{
public:
    // The soft limit is capped at 1024 so the loop ends quickly. /dev/null is opened and then
    // duplicated until the call fails and returns -1, which ends the loop. With 10 handles already
    // open, about 1014 are taken.
    AllFileHandlesTaken()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_limit);
        rlimit lowered = m_limit;
        lowered.rlim_cur = std::min<rlim_t>(m_limit.rlim_cur, 1024);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
             fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0))
            m_taken.push_back(fd);
    }
    ~AllFileHandlesTaken()
    {
        // The handles are closed before the limit is restored.
        for (int fd : m_taken)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &m_limit);
    }

private:
    rlimit m_limit{};
    std::vector<int> m_taken;
};

/* Milliseconds of processor time this process has used. */
qint64 processCpuMs()
{
    // std::clock counts processor time in CLOCKS_PER_SEC ticks; 2,500,000 ticks at 1,000,000 per
    // second give 2500 ms.
    return static_cast<qint64>(std::clock()) * 1000 / CLOCKS_PER_SEC;
}

/*
 * Without a free file handle a waiting client cannot be accepted: the server stops trying for a
 * while instead of waking up for it again and again, logs that once, and takes the client once
 * handles are free again. A connection is taken first, so the listener has already found its
 * queue empty once, as on a running device.
 */
TEST_F(TcpServerTest, FailedAcceptPausesAcceptingAndResumes)
{
    CapturingLogEngine engine;
    ASSERT_TRUE(LogEngineRegistry::registerEngine(&engine));
    const QString failed =
        QStringLiteral("ZOVA2TcpServer::onNewConnection : accepting on port %1 failed").arg(port);
    LinePeer first;
    // Taking one connection first means the listener has already found its queue empty once.
    ASSERT_FALSE(open(first, "get®config®di®all").isEmpty());
    QTcpSocket waiting;
    waiting.connectToHost(QHostAddress::LocalHost, port);
    // The client is connected at TCP level and its line is sent, but the server has not accepted
    // it yet.
    ASSERT_TRUE(waiting.waitForConnected(LinePeer::kWaitMs));
    waiting.write("get®config®ai®all\n");
    ASSERT_TRUE(waiting.waitForBytesWritten(LinePeer::kWaitMs));

    // The handles stay taken over two pauses and more; a server that tries the waiting client all
    // the time spends the whole span on it.
    constexpr int kSpanMs = 2 * ZOVA2TcpServer::kAcceptPauseMs + 500;
    qint64 cpuMs = 0;
    {
        const AllFileHandlesTaken taken;
        const qint64 cpuBefore = processCpuMs();
        QTest::qWait(kSpanMs);
        cpuMs = processCpuMs() - cpuBefore;
    }
    std::printf("processor time while no file handle was free: %lld ms in %d ms\n",
                static_cast<long long>(cpuMs), kSpanMs);
    // The server may use under 30 % of the span in processor time; a span of 2500 ms allows under
    // 750 ms.
    EXPECT_LT(cpuMs, kSpanMs * 3 / 10);
    // While no handle is free, the waiting client's line cannot arrive.
    EXPECT_EQ(messages.count(), 1);
    EXPECT_EQ(engine.countAtLevel(failed, LogEntry::Error), 1);

    // Once the handles are free, the waiting client is taken and its line arrives, and no further
    // failure is logged.
    ASSERT_TRUE(waitForMessages(2));
    EXPECT_EQ(messageText(1), QStringLiteral("get®config®ai®all"));
    EXPECT_EQ(engine.countAtLevel(failed, LogEntry::Error), 1);
    LogEngineRegistry::destroy();
}

struct SubscriptionCase
{
    const char *request;
    QSet<QString> categories;
    QSet<QString> datapoints;
};

TEST(ClientConnection, SubscriptionsFollowTheFieldCount)
{
    // The field count picks the kind. Two fields subscribe to nothing. Three give a category. Four
    // give a point such as ai®03_0, unless the third field is datapoints, in which case they give
    // the meter category datapoints®7. Five give meter and datapoint 7®12 under datapoints; for
    // other categories the first two fields after livedata are kept and the rest is ignored. Empty
    // fields still make a datapoint, ®.
    const SubscriptionCase cases[] = {
        {"get®livedata", {}, {}},
        {"get®livedata®ai", {"ai"}, {}},
        {"get®livedata®datapoints®7", {"datapoints®7"}, {}},
        {"get®livedata®ai®03_0", {}, {"ai®03_0"}},
        {"get®livedata®datapoints®7®12", {}, {"7®12"}},
        {"get®livedata®di®03_0®extra", {}, {"di®03_0"}},
        {"get®livedata®®", {}, {"®"}},
    };
    for (const SubscriptionCase &c : cases) {
        SCOPED_TRACE(c.request);
        // Made without a socket; only the subscription parsing is used, and the connection type
        // stays at -1.
        ZOVA2ClientConnection connection(nullptr);
        connection.addSubscriptions(QString::fromUtf8(c.request));
        EXPECT_EQ(connection.getCategories(), c.categories);
        EXPECT_EQ(connection.getDatapoints(), c.datapoints);
        EXPECT_EQ(connection.getConnectionType(), -1);
    }
}

TEST(ClientConnection, HexDumpGroupsEightBytes)
{
    // Bytes print as uppercase hex, spaced, in bracketed groups of eight, and the last group may
    // be shorter; empty input gives an empty string.
    EXPECT_EQ(ZOVA2ClientConnection::hexDump(QByteArray::fromHex("0102030405060708090a")),
              QStringLiteral("[01 02 03 04 05 06 07 08] [09 0A]"));
    EXPECT_EQ(ZOVA2ClientConnection::hexDump(QByteArray::fromHex("c2ae")), QStringLiteral("[C2 AE]"));
    EXPECT_EQ(ZOVA2ClientConnection::hexDump(QByteArray()), QString());
}

} // namespace
