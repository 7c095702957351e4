/*
 * Tests the three TCP front-end threads for IO, counters and global state. It covers their log
 * texts when starting, listening and failing, how lines from clients become sigNewGuiCommand with
 * a uuid for each connection, and how answers, live data and status are routed back to the right
 * connections. Global test environments create the QCoreApplication and register one
 * CapturingLogEngine for the whole run, so log checks can see entries from any earlier test.
 * Driver signals are connected to the thread slots, Recorder turns the thread's signals into
 * strings, and LinePeer clients connect to the port that startOnFreePort waits for and then read
 * the replies line by line.
 */
#include "core/logengineregistry.h"
#include "core/logentry.h"
#include "net/zova2guicntrthread.h"
#include "net/zova2guiglobalthread.h"
#include "net/zova2guiiothread.h"

#include "linepeer.h"
#include "qcoreappenvironment.h"

#include "capturinglogengine.h"

#include <gtest/gtest.h>

#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QStringList>
#include <QVector>

namespace {

// One engine serves the whole run and is never cleared, so has() also matches texts logged by
// earlier tests.
CapturingLogEngine g_log;

class LogEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { ASSERT_TRUE(LogEngineRegistry::registerEngine(&g_log)); }
    void TearDown() override { LogEngineRegistry::destroy(); }
};

// The environments are registered during static initialisation. gtest owns them and runs their
// SetUp in registration order, so the application exists before logging is registered.
const auto *const kQtApp = ::testing::AddGlobalTestEnvironment(new QCoreAppEnvironment);
const auto *const kLog = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

} // namespace

/* Stands in for the components of the main and storage threads that feed the front ends. */
class Driver : public QObject
{
    Q_OBJECT

signals:
    // uuid picks the connection that the answer is meant for.
    void answer(const QString &text, const QString &uuid);
    // category is matched against what each connection asked for, such as "ai" or "counter".
    void liveData(const QString &text, const QString &category);
    void status(const QString &text);
    void pauseAcknowledged(const QString &uuid);
    void resumeAcknowledged(const QString &uuid);
};

namespace {

/* What the front ends emitted, in arrival order, as received in the test's thread. */
class Recorder : public QObject
{
public:
    void add(const QString &event) { events.append(event); }
    // Recorder lives in the test thread, so signals emitted by a server thread arrive queued.
    // qWaitFor spins the event loop, which is what delivers them.
    bool waitFor(const QString &event)
    {
        return QTest::qWaitFor([&] { return events.contains(event); }, LinePeer::kWaitMs);
    }
    /* The uuid of the first event "name:uuid"; empty when none came. */
    QString uuidOf(const QString &name)
    {
        const QString prefix = name + QLatin1Char(':');
        // QStringList::filter matches the prefix anywhere in an event, not only at its start.
        // first() is the earliest event that contains it.
        const auto found = [&] { return events.filter(prefix); };
        if (!QTest::qWaitFor([&] { return !found().isEmpty(); }, LinePeer::kWaitMs))
            return QString();
        return found().first().mid(prefix.size());
    }

    QStringList events;
};

template <typename Thread>
bool startOnFreePort(Thread &thread)
{
    // Port 0 asks for any free port. listeningPort turns non-zero once the server is listening,
    // and that is what the wait checks.
    thread.setListenPort(0);
    thread.startThread();
    return QTest::qWaitFor([&] { return thread.listeningPort() != 0; }, LinePeer::kWaitMs);
}

/* Starts one front end on a free port and a second one on the same port, which cannot listen. */
template <typename Thread>
void expectRunTexts(const QString &started, const QString &listening, const QString &failed)
{
    Thread thread;
    ASSERT_TRUE(startOnFreePort(thread));
    EXPECT_TRUE(g_log.has(started, LogEntry::Startup));
    EXPECT_TRUE(g_log.has(listening.arg(thread.listeningPort()), LogEntry::User));

    // The second thread reuses the first one's port, so it cannot listen. It must log the failure
    // text as an error and report port 0.
    Thread second;
    second.setListenPort(thread.listeningPort());
    second.startThread();
    EXPECT_TRUE(QTest::qWaitFor([&] { return g_log.has(failed, LogEntry::Error); }, LinePeer::kWaitMs));
    EXPECT_EQ(second.listeningPort(), 0);
}

TEST(GuiThreads, RunLogsStartListeningAndFailureTexts)
{
    {
        SCOPED_TRACE("io");
        expectRunTexts<ZOVA2GuiIOThread>(
            QStringLiteral("ZOVA2GuiIOThread::run : GUI-IO thread started!"),
            QStringLiteral("ZOVA2GuiIOThread::run :TCPServer (io) listening on port %1"),
            QStringLiteral("ZOVA2GuiIOThread::run : Unable to start the GUI TCP-server !"));
    }
    {
        SCOPED_TRACE("counter");
        expectRunTexts<ZOVA2GuiCntrThread>(
            QStringLiteral("ZOVA2GuiCntrThread::run : GUI counters thread started!"),
            QStringLiteral("ZOVA2GuiCntrThread::run : TCPServer (counter) listening on port %1"),
            QStringLiteral("ZOVA2GuiCntrThread::run : Unable to start the GUI TCP-server !"));
    }
    {
        SCOPED_TRACE("global");
        expectRunTexts<ZOVA2GuiGlobalThread>(
            QStringLiteral("ZOVA2GuiGlobalThread::run : GUI global thread started!"),
            QStringLiteral("TCPServer (io) listening on port %1"),
            QStringLiteral("ZOVA2GuiGlobalThread::run : Unable to start the GUI TCP-server !"));
    }
}

TEST(GuiThreads, IoThreadRelaysCommandsAnswersAndLiveData)
{
    ZOVA2GuiIOThread thread;
    Driver driver;
    Recorder recorder;
    QObject::connect(
        &thread, &ZOVA2GuiIOThread::sigNewGuiCommand, &recorder,
        [&](const QString &command, const QString &uuid) { recorder.add(command + ':' + uuid); });
    QObject::connect(&driver, &Driver::answer, &thread, &ZOVA2GuiIOThread::onNewAnswerToGuiClient);
    QObject::connect(&driver, &Driver::liveData, &thread, &ZOVA2GuiIOThread::onNewLiveDataToGuiClients);
    ASSERT_TRUE(startOnFreePort(thread));

    LinePeer query, live;
    ASSERT_TRUE(query.connectTo(thread.listeningPort()));
    ASSERT_TRUE(live.connectTo(thread.listeningPort()));
    // The trailing newline ends the command. The recorded command excludes it, and its uuid is
    // found under the bare text.
    query.send("get®config®di®all\n");
    const QString uuidQuery = recorder.uuidOf(QStringLiteral("get®config®di®all"));
    live.send("get®livedata®ai®03_0\n");
    const QString uuidLive = recorder.uuidOf(QStringLiteral("get®livedata®ai®03_0"));
    ASSERT_FALSE(uuidQuery.isEmpty() || uuidLive.isEmpty());
    // Each connection is given its own uuid.
    EXPECT_NE(uuidQuery, uuidLive);

    // The answer carries a NUL in the middle, and only the text before it reaches the client.
    // Below, the live connection receives its matching ai item and the counter data, but not the
    // other ai item and not the answer addressed to its uuid. The query connection receives only
    // its two answers.
    emit driver.answer(QStringLiteral("di®config®01_0®1") + QChar(0) + QStringLiteral("®hidden"), uuidQuery);
    emit driver.liveData(QStringLiteral("ai®03_0®7.5"), QStringLiteral("ai"));
    emit driver.liveData(QStringLiteral("ai®04_0®7.5"), QStringLiteral("ai"));
    emit driver.answer(QStringLiteral("not®for®live"), uuidLive);
    emit driver.liveData(QStringLiteral("counter®end"), QStringLiteral("counter"));
    emit driver.answer(QStringLiteral("query®end"), uuidQuery);

    EXPECT_EQ(query.nextLine(), QByteArray("di®config®01_0®1"));
    EXPECT_EQ(query.nextLine(), QByteArray("query®end"));
    EXPECT_EQ(live.nextLine(), QByteArray("ai®03_0®7.5"));
    EXPECT_EQ(live.nextLine(), QByteArray("counter®end"));
}

TEST(GuiThreads, CounterThreadRelaysAndReportsClosedConnections)
{
    ZOVA2GuiCntrThread thread;
    Driver driver;
    Recorder recorder;
    QObject::connect(
        &thread, &ZOVA2GuiCntrThread::sigNewGuiCommand, &recorder,
        [&](const QString &command, const QString &uuid) { recorder.add(command + ':' + uuid); });
    QObject::connect(&thread, &ZOVA2GuiCntrThread::sigTcpConnectionClosed, &recorder,
                     [&](const QString &uuid) { recorder.add(QStringLiteral("closed:") + uuid); });
    QObject::connect(&driver, &Driver::answer, &thread, &ZOVA2GuiCntrThread::onNewAnswerToGuiClient);
    ASSERT_TRUE(startOnFreePort(thread));

    LinePeer peer;
    ASSERT_TRUE(peer.connectTo(thread.listeningPort()));
    // A "\r\n" ending is accepted too. The recorded command carries no carriage return.
    peer.send("get®counter®all\r\n");
    const QString uuid = recorder.uuidOf(QStringLiteral("get®counter®all"));
    ASSERT_FALSE(uuid.isEmpty());

    emit driver.answer(QStringLiteral("counter®1®Heat meter\n"), uuid);
    EXPECT_EQ(peer.nextLine(), QByteArray("counter®1®Heat meter"));
    // The answer already ends in a newline and still arrives as exactly one line, with nothing
    // left pending.
    EXPECT_TRUE(peer.pending().isEmpty());

    peer.socket().disconnectFromHost();
    // Closing the client raises sigTcpConnectionClosed with the uuid its command carried.
    EXPECT_EQ(recorder.uuidOf(QStringLiteral("closed")), uuid);
}

/* A global front end on a free port with its signals recorded as "name:argument". */
class GlobalThreadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QObject::connect(&thread, &ZOVA2GuiGlobalThread::sigNewGuiCommand, &recorder,
                         [this](const QString &command, const QString &uuid) {
                             recorder.add("command:" + command);
                             // The uuid is kept per command text, so a test can later address an
                             // answer to the connection that sent it.
                             commandUuids.insert(command, uuid);
                         });
        QObject::connect(&thread, &ZOVA2GuiGlobalThread::sigPauseStorage, &recorder,
                         [this](const QString &uuid) { recorder.add("pause:" + uuid); });
        QObject::connect(&thread, &ZOVA2GuiGlobalThread::sigResumeStorage, &recorder,
                         [this](const QString &uuid) { recorder.add("resume:" + uuid); });
        QObject::connect(&thread, &ZOVA2GuiGlobalThread::sigRequestExtModuleStatus, &recorder,
                         [this] { recorder.add(QStringLiteral("ext")); });
        QObject::connect(&driver, &Driver::answer, &thread, &ZOVA2GuiGlobalThread::onNewAnswerToGuiClient);
        QObject::connect(&driver, &Driver::liveData, &thread,
                         &ZOVA2GuiGlobalThread::onNewLiveDataToGuiClients);
        QObject::connect(&driver, &Driver::status, &thread, &ZOVA2GuiGlobalThread::onSystemStatusChanged);
        QObject::connect(&driver, &Driver::pauseAcknowledged, &thread,
                         &ZOVA2GuiGlobalThread::onAcknowledgePauseStore);
        QObject::connect(&driver, &Driver::resumeAcknowledged, &thread,
                         &ZOVA2GuiGlobalThread::onAcknowledgeResumeStore);
        ASSERT_TRUE(startOnFreePort(thread));
    }

    ZOVA2GuiGlobalThread thread;
    Driver driver;
    Recorder recorder;
    QMap<QString, QString> commandUuids;
};

TEST_F(GlobalThreadTest, VocabularyComparesTheFirstThreeFields)
{
    LinePeer peer;
    ASSERT_TRUE(peer.connectTo(thread.listeningPort()));
    // Only the lines matching the expected events below produce them. An all-caps request, a line
    // with fewer than three fields, "hello" and a storage stop produce no event. A command keeps
    // its leading space. A fourth field is allowed, as in pause®later. Pause and resume carry the
    // same uuid because they share one connection.
    peer.send("hello\n"
              "GET®livedata®glob\n"
              "put®disc\n"
              "get\n"
              "  get®livedata®glob  \n"
              "put®disc®start®5\n"
              " put®disc®start\n"
              "put®storage®pause®later\n"
              "put®storage®resume\n"
              "put®storage®stop\n"
              "put®disc®start®end\n");
    ASSERT_TRUE(recorder.waitFor(QStringLiteral("command:put®disc®start®end")));
    const QString uuid = recorder.uuidOf(QStringLiteral("pause"));
    EXPECT_EQ(recorder.events,
              QStringList({"ext", "command:put®disc®start®5", "command: put®disc®start", "pause:" + uuid,
                           "resume:" + uuid, "command:put®disc®start®end"}));
}

TEST_F(GlobalThreadTest, StorageRequestIsAcknowledgedThenClosed)
{
    struct Case
    {
        const char *request;
        const char *event;
        void (Driver::*acknowledge)(const QString &);
        const char *answer;
    };
    const Case cases[] = {
        {"put®storage®pause\n", "pause", &Driver::pauseAcknowledged, "put®storage®pause®ack"},
        {"put®storage®resume®now\n", "resume", &Driver::resumeAcknowledged, "put®storage®resume®ack"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        recorder.events.clear();
        LinePeer peer;
        ASSERT_TRUE(peer.connectTo(thread.listeningPort()));
        peer.send(c.request);
        // uuidOf waits for the pause or resume event and takes its uuid, which the acknowledgement
        // must carry.
        const QString uuid = recorder.uuidOf(QString::fromUtf8(c.event));
        ASSERT_FALSE(uuid.isEmpty());
        // The acknowledging signal is emitted through a pointer to member. The client must then
        // get the "®ack" line and see the server close the connection.
        emit(driver.*c.acknowledge)(uuid);
        EXPECT_EQ(peer.nextLine(), QByteArray(c.answer));
        EXPECT_TRUE(peer.waitForDisconnected());
        EXPECT_TRUE(peer.pending().isEmpty());
    }
}

TEST_F(GlobalThreadTest, GlobSubscribersGetTheStatus)
{
    LinePeer glob, ai, query;
    ASSERT_TRUE(glob.connectTo(thread.listeningPort()));
    ASSERT_TRUE(ai.connectTo(thread.listeningPort()));
    ASSERT_TRUE(query.connectTo(thread.listeningPort()));
    glob.send("get®livedata®glob\n");
    // Waiting on each event before the next send makes sure every subscription is registered
    // before anything is emitted.
    ASSERT_TRUE(recorder.waitFor(QStringLiteral("ext")));
    // The extra command on the ai connection produces an event to wait on, which shows that its
    // subscription line was handled.
    ai.send("get®livedata®ai\nput®disc®start®ai\n");
    ASSERT_TRUE(recorder.waitFor(QStringLiteral("command:put®disc®start®ai")));
    query.send("put®disc®start®query\n");
    ASSERT_TRUE(recorder.waitFor(QStringLiteral("command:put®disc®start®query")));

    emit driver.status(QStringLiteral("glob®state®00000001®modules®extension®1®ZOVA2-IO®0"));
    emit driver.liveData(QStringLiteral("counter®end"), QStringLiteral("counter"));
    emit driver.answer(QStringLiteral("disc®end"),
                       commandUuids.value(QStringLiteral("put®disc®start®query")));

    // Only the glob subscriber gets the status. Both live subscribers get the counter data, and
    // the query connection gets only the answer addressed to its uuid.
    EXPECT_EQ(glob.nextLine(), QByteArray("glob®state®00000001®modules®extension®1®ZOVA2-IO®0"));
    EXPECT_EQ(glob.nextLine(), QByteArray("counter®end"));
    EXPECT_EQ(ai.nextLine(), QByteArray("counter®end"));
    EXPECT_EQ(query.nextLine(), QByteArray("disc®end"));
}

} // namespace

#include "zova2guithreads_test.moc"
