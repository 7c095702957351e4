#include "linepeer.h"
#include "serverrootfixture.h"
#include "sqlitefixture.h"
#include "stucksyslog.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTcpSocket>
#include <QtTest/QTest>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

/*
 * zova2Server on the simulated I/O library in a device root with a device layout: the I/O
 * controller starts on that hardware, and the library inside the running program answers on its
 * control socket through the control tool.
 */
namespace {

const QString kLayout = QStringLiteral("/etc/qj-io-api/device.layout");
const QString kIoDb = QStringLiteral("/var/www/html/resources/data/iodatabase");
const QString kDataDir = QStringLiteral("/var/www/html/resources/data");
constexpr quint16 kIoPort = 15000;
constexpr quint16 kTestStationPort = 15070;

int argc = 1;
char arg0[] = "zova2server_io_e2e_test";
char *argv[] = {arg0, nullptr};

struct ToolAnswer
{
    int exitCode = -1;
    QString text;
};

class Zova2ServerIoE2eTest : public ServerRootFixture
{
protected:
    static void SetUpTestSuite() { app = new QCoreApplication(argc, argv); }
    static void TearDownTestSuite() { delete app; }

    void SetUp() override
    {
        ASSERT_TRUE(writeEeprom(QStringLiteral("ZOVA2-M"), QStringLiteral("00004711")));
        ASSERT_TRUE(root.write(kLayout,
                               "# base unit with four relays\nswitch-channels 4\ntransistor-outputs 2\n"
                               "digital-inputs 6\nmodule 2 TQ-DI8\nmodule 5 TQ-AX5v\n"));
    }

    /* One command through the control tool, as the demo sends it. */
    ToolAnswer tool(const QStringList &words)
    {
        QProcess process;
        process.start(ServerProcess::binary(QStringLiteral("qj_io_sim_ctl")),
                      QStringList{QStringLiteral("--root"), root.path()} + words);
        ToolAnswer answer;
        if (!process.waitForFinished(kWaitMs))
            return answer;
        answer.exitCode = process.exitCode();
        answer.text = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
        return answer;
    }

    QString ask(const QString &line) { return tool(line.split(QLatin1Char(' '))).text; }

    /*
     * Waits until the library inside the program answers on its control socket and the polling
     * thread has begun its second pass: its first pass has read every input then, so a change made
     * from now on is a change of what the poller has seen, not its first reading.
     */
    bool waitForPolling()
    {
        return QTest::qWaitFor(
            [this] { return ask(QStringLiteral("calls zova_IoTransaction")).toInt() >= 2; }, kWaitMs);
    }

    /* The program with a data database and input 02_0 ("Door") recorded, once it polls. */
    ::testing::AssertionResult startWithRecordedDoor()
    {
        const QString door = QStringLiteral("INSERT INTO iosettings (address, description, record, role, "
                                            "pccapable, pcactive) VALUES ('di®02_0', 'Door', 1, 0, 1, 0)");
        if (!root.mkdir(kDataDir) || !execSql(root.file(kIoDb), {ioSettingsSchema(), door}))
            return ::testing::AssertionFailure() << "root not laid out";
        const ::testing::AssertionResult started = startServer({kIoPort});
        if (!started)
            return started;
        if (!waitForPolling())
            return ::testing::AssertionFailure() << "the poller made no pass";
        return ::testing::AssertionSuccess();
    }

    static QCoreApplication *app;
};

QCoreApplication *Zova2ServerIoE2eTest::app = nullptr;

TEST_F(Zova2ServerIoE2eTest, ControllerStartsOnTheDeviceLayout)
{
    ASSERT_TRUE(root.mkdir(QStringLiteral("/var/www/html/resources/data")));
    ASSERT_TRUE(execSql(root.file(kIoDb), {ioSettingsSchema()}));
    ASSERT_TRUE(startServer());
    ASSERT_TRUE(waitForPolling());

    EXPECT_EQ(ask(QStringLiteral("calls QJzovaGet_DriverStatus")), QStringLiteral("1"));
    EXPECT_EQ(ask(QStringLiteral("calls QJzovaCount_Rel")), QStringLiteral("1"));
    // Each build of the module table asks all six slots; the supervisor's status updates rebuild it,
    // maybe while the count is read.
    EXPECT_GE(ask(QStringLiteral("calls ExtModGet_DeviceType")).toInt(), 6);
    // The pulse counts of the eight inputs of the module in slot 2 were read when its points were
    // built, and are read again on every pass of the polling thread since.
    EXPECT_GE(ask(QStringLiteral("calls zovaGet_DiCounter64")).toInt(), 8);
    EXPECT_TRUE(server.isRunning());
}

TEST_F(Zova2ServerIoE2eTest, ControlToolReadsAndSetsPointsOfTheRunningProgram)
{
    ASSERT_TRUE(startServer());
    ASSERT_TRUE(waitForPolling());
    EXPECT_EQ(ask(QStringLiteral("set count 2 7 18446744073709551615")), QStringLiteral("ok"));
    EXPECT_EQ(ask(QStringLiteral("get count 2 7")), QStringLiteral("18446744073709551615"));
    EXPECT_EQ(ask(QStringLiteral("get do 0 3")), QStringLiteral("0"));
    EXPECT_EQ(ask(QStringLiteral("set di 0 6 1")), QStringLiteral("err no such input"))
        << "the layout gives the base unit six inputs";

    const ToolAnswer taken = tool({QStringLiteral("plug"), QStringLiteral("5"), QStringLiteral("TQ-DI8")});
    EXPECT_EQ(taken.exitCode, 1);
    EXPECT_EQ(taken.text, QStringLiteral("err unknown module or slot taken"));
    const ToolAnswer plugged = tool({QStringLiteral("plug"), QStringLiteral("3"), QStringLiteral("TQ-DI8")});
    EXPECT_EQ(plugged.exitCode, 0);
}

/* The io database belongs to the web interface: without it the controller starts and creates none. */
TEST_F(Zova2ServerIoE2eTest, WithoutTheIoDatabaseTheControllerStartsAndCreatesNone)
{
    ASSERT_TRUE(startServer());
    ASSERT_TRUE(waitForPolling());
    EXPECT_EQ(ask(QStringLiteral("calls QJzovaCount_Rel")), QStringLiteral("1"));
    EXPECT_FALSE(root.exists(kIoDb));
}

/* The I/O events in the data database's partitions, oldest first: type, address, value, origin, hand. */
QList<QStringList> storedIoEvents(const TestRoot &root)
{
    QList<QStringList> events;
    const QDir data(root.file(kDataDir));
    const QRegularExpression partitionName(QStringLiteral("^data-[0-9]+$"));
    for (const QString &partition : data.entryList({QStringLiteral("data-*")}, QDir::Files, QDir::Name)) {
        // Opening a rollback journal that has just gone would leave an empty file of its name.
        if (!partitionName.match(partition).hasMatch())
            continue;
        events += queryRows(
            data.filePath(partition),
            QStringLiteral("SELECT type, address, valuestr, origin, hand FROM ioevents ORDER BY id"));
    }
    return events;
}

/*
 * An input of the running program changed through the control socket: the live-data client of the
 * GUI I/O front end that subscribed to "di" gets the point's telegram, and the data database keeps
 * the I/O event of the point, which has a record range.
 */
TEST_F(Zova2ServerIoE2eTest, InputChangeReachesLiveDataAndTheDataDatabase)
{
    ASSERT_TRUE(startWithRecordedDoor());
    LinePeer subscriber;
    ASSERT_TRUE(subscriber.connectTo(kIoPort));
    subscriber.send("get®livedata®di\n");
    // The request is answered on the live-data channel; the changes come after it.
    ASSERT_EQ(subscriber.nextLine(), QByteArray("done®livedata®di"));

    ASSERT_EQ(ask(QStringLiteral("set di 0 2 1")), QStringLiteral("ok"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return storedIoEvents(root).size() == 1; }, kWaitMs));
    ASSERT_EQ(ask(QStringLiteral("set di 0 2 0")), QStringLiteral("ok"));
    EXPECT_EQ(subscriber.nextLine(), QByteArray("di®02_0®1®1®1®0®0®DI3 (3+/3-)®Door®"));
    EXPECT_EQ(subscriber.nextLine(), QByteArray("di®02_0®0®1®1®0®0®DI3 (3+/3-)®Door®"));

    ASSERT_TRUE(QTest::qWaitFor([this] { return storedIoEvents(root).size() == 2; }, kWaitMs));
    EXPECT_EQ(storedIoEvents(root),
              (QList<QStringList>{{"di", "02_0", "1", "E", "0"}, {"di", "02_0", "0", "E", "0"}}));
    EXPECT_TRUE(server.isRunning());
}

/*
 * A syslog that takes nothing (its socket full and never read) holds up neither the start-up nor
 * the polling thread nor the front end: single input changes still reach the live-data client
 * within one polling period (250 ms) plus 100 ms, measured from the moment the control tool has
 * set the input; the median of the changes is held to that bound, and none may take more than a
 * second, which leaves room for a busy machine.
 */
TEST_F(Zova2ServerIoE2eTest, InputChangesReachLiveDataWhileSyslogTakesNothing)
{
    StuckSyslog syslog;
    if (!syslog.active())
        GTEST_SKIP() << "needs a private /dev/log (tests/with-stuck-syslog as root)";
    ASSERT_TRUE(startServer({kIoPort}));
    ASSERT_TRUE(waitForPolling());
    LinePeer subscriber;
    ASSERT_TRUE(subscriber.connectTo(kIoPort));
    subscriber.send("get®livedata®di\n");
    ASSERT_EQ(subscriber.nextLine(), QByteArray("done®livedata®di"));

    std::vector<qint64> latencies;
    for (int i = 0; i < 6; ++i) {
        const char *value = i % 2 == 0 ? "1" : "0";
        ASSERT_EQ(ask(QStringLiteral("set di 0 4 ") + QLatin1String(value)), QStringLiteral("ok"));
        QElapsedTimer clock;
        clock.start();
        const QByteArray expected = QByteArray("di®04_0®") + value + "®";
        ASSERT_TRUE(subscriber.nextLine().startsWith(expected)) << "change " << i;
        latencies.push_back(clock.elapsed());
    }
    std::vector<qint64> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    const qint64 median = sorted[sorted.size() / 2];
    std::printf("live data of single input changes while syslog takes nothing: median %lld ms, max %lld ms\n",
                static_cast<long long>(median), static_cast<long long>(sorted.back()));
    EXPECT_LE(median, 350);
    EXPECT_LE(sorted.back(), 1000);

    LinePeer query;
    ASSERT_TRUE(query.connectTo(kIoPort));
    query.send("get®modbus®config®0\n");
    EXPECT_EQ(query.nextLine(), QByteArray("modbus®config®0®9600®2®3®1000"));
    EXPECT_TRUE(server.isRunning());
}

/*
 * One client floods the I/O front end with 20,000 lines of get®system®config®all (each refreshes
 * the extension modules) and reads none of its answers. Meanwhile, three times, another client's
 * command is answered and an input change is stored, each within a second: the median of the three
 * is held to that, and none may take more than three seconds, which leaves room for a busy machine.
 * Beside each storage time stands the time the change reached a live-data client, the step that the
 * flood could delay; the write to the data database comes after it.
 */
TEST_F(Zova2ServerIoE2eTest, FloodFromOneClientStarvesNeitherEventsNorOtherClients)
{
    ASSERT_TRUE(startWithRecordedDoor());

    QByteArray flood;
    for (int i = 0; i < 20000; ++i)
        flood += "get®system®config®all\n";
    QTcpSocket flooder;
    flooder.connectToHost(QHostAddress::LocalHost, kIoPort);
    ASSERT_TRUE(flooder.waitForConnected(kWaitMs));
    flooder.write(flood);
    ASSERT_TRUE(QTest::qWaitFor([&] { return flooder.bytesToWrite() < flood.size() - 100000; }, kWaitMs))
        << "the flood is under way";

    LinePeer other;
    ASSERT_TRUE(other.connectTo(kIoPort));
    LinePeer watcher;
    ASSERT_TRUE(watcher.connectTo(kIoPort));
    watcher.send("get®livedata®di\n");
    ASSERT_EQ(watcher.nextLine(), QByteArray("done®livedata®di"));
    std::vector<qint64> answered;
    std::vector<qint64> shown;
    std::vector<qint64> stored;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        QElapsedTimer clock;
        clock.start();
        other.send("get®modbus®config®0\n");
        ASSERT_EQ(other.nextLine(), QByteArray("modbus®config®0®9600®2®3®1000"));
        answered.push_back(clock.elapsed());

        const QByteArray state = QByteArray::number(round % 2);
        ASSERT_EQ(ask(QStringLiteral("set di 0 2 ") + state), QStringLiteral("ok"));
        clock.restart();
        const QByteArray shownLine = "di®02_0®" + state + "®";
        QByteArray line = watcher.nextLine();
        while (!line.startsWith(shownLine) && line != "<no line>")
            line = watcher.nextLine();
        ASSERT_TRUE(line.startsWith(shownLine));
        shown.push_back(clock.elapsed());
        ASSERT_TRUE(QTest::qWaitFor([&] { return storedIoEvents(root).size() == round; }, kWaitMs));
        stored.push_back(clock.elapsed());
    }
    const int floodAnswers = flooder.readAll().count('\n');
    for (size_t i = 0; i < stored.size(); ++i)
        std::printf("during the flood, change %zu: another client answered after %lld ms, the change shown "
                    "as live data after %lld ms and stored after %lld ms\n",
                    i + 1, static_cast<long long>(answered[i]), static_cast<long long>(shown[i]),
                    static_cast<long long>(stored[i]));
    std::printf("%d of 20000 flood lines answered by then\n", floodAnswers);
    std::sort(answered.begin(), answered.end());
    std::sort(stored.begin(), stored.end());
    EXPECT_LE(answered[1], 1000);
    EXPECT_LE(stored[1], 1000);
    EXPECT_LE(answered[2], 3000);
    EXPECT_LE(stored[2], 3000);
    EXPECT_LT(floodAnswers, 20000) << "the flood still went on";
    EXPECT_TRUE(server.isRunning());
}

/* Milliseconds of processor time the process has used, from /proc; -1 when it cannot be read. */
qint64 processCpuMs(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The fields behind the command name, which is in parentheses, begin with the state (field 3);
    // user and system time are fields 14 and 15, in clock ticks.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const qint64 ticks = fields.value(11).toLongLong() + fields.value(12).toLongLong();
    return ticks * 1000 / ::sysconf(_SC_CLK_TCK);
}

/*
 * A peer opens more idle connections to the production-test port (any address, no login) than the
 * program has file handles. While they are held, the program stays near idle (its processor time
 * over a few seconds is held to well below what a thread that spins takes, with room for a busy
 * machine) and keeps most of its handles free, another port answers within five seconds (the
 * answer takes some 30 ms; a spinning program took 15 s) and an input change is stored in the data
 * database. Where the private syslog is at hand, it takes nothing: without a syslog daemon the
 * program's log lines would go to the console, whose writes count as its processor time.
 */
TEST_F(Zova2ServerIoE2eTest, IdleConnectionsBeyondTheFileHandlesLeaveTheProgramIdleAndStoring)
{
    constexpr int kFileHandles = 256;
    constexpr int kIdleConnections = 320;
    constexpr int kHoldMs = 3000;
    const StuckSyslog syslog;
    ASSERT_TRUE(startWithRecordedDoor());
    ASSERT_TRUE(server.waitForPort(kTestStationPort, kWaitMs));
    const rlimit fileHandles{kFileHandles, kFileHandles};
    ASSERT_EQ(::prlimit(pid_t(server.pid()), RLIMIT_NOFILE, &fileHandles, nullptr), 0);

    std::vector<std::unique_ptr<QTcpSocket>> peers;
    int connected = 0;
    for (int i = 0; i < kIdleConnections; ++i) {
        peers.push_back(std::make_unique<QTcpSocket>());
        QObject::connect(peers.back().get(), &QAbstractSocket::connected, [&connected] { ++connected; });
        peers.back()->connectToHost(QHostAddress::LocalHost, kTestStationPort);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return connected == kIdleConnections; }, kWaitMs)) << connected;

    const qint64 cpuBefore = processCpuMs(server.pid());
    QElapsedTimer held;
    held.start();
    QTest::qWait(kHoldMs);
    const qint64 cpuMs = processCpuMs(server.pid()) - cpuBefore;
    const qint64 heldMs = held.elapsed();
    const int handlesInUse =
        static_cast<int>(QDir(QStringLiteral("/proc/%1/fd").arg(server.pid())).count()) - 2;

    QElapsedTimer clock;
    clock.start();
    LinePeer query;
    ASSERT_TRUE(query.connectTo(kIoPort));
    query.send("get®modbus®config®0\n");
    const QByteArray answer = query.nextLine();
    const qint64 answeredMs = clock.elapsed();

    clock.restart();
    EXPECT_EQ(ask(QStringLiteral("set di 0 2 1")), QStringLiteral("ok"));
    const bool stored = QTest::qWaitFor([this] { return storedIoEvents(root).size() == 1; }, kWaitMs);
    const qint64 storedMs = clock.elapsed();

    std::printf(
        "%d idle connections to port %d (%d connected) of a program with %d file handles: %d handles "
        "in use, processor time %lld ms in %lld ms (%lld%%); port %d answered after %lld ms; an input "
        "change %s after %lld ms\n",
        kIdleConnections, kTestStationPort, connected, kFileHandles, handlesInUse,
        static_cast<long long>(cpuMs), static_cast<long long>(heldMs),
        static_cast<long long>(cpuMs * 100 / heldMs), kIoPort, static_cast<long long>(answeredMs),
        stored ? "was stored" : "was not stored", static_cast<long long>(storedMs));
    EXPECT_LT(cpuMs * 10, heldMs * 3);
    EXPECT_LT(handlesInUse, kFileHandles / 2);
    EXPECT_EQ(answer, QByteArray("modbus®config®0®9600®2®3®1000"));
    EXPECT_LE(answeredMs, 5000);
    EXPECT_TRUE(stored);
    EXPECT_TRUE(server.isRunning());
}

/* The answer lines of a configuration list, up to its "done". */
QList<QByteArray> configList(LinePeer &peer, const QByteArray &request)
{
    peer.send(request + '\n');
    QList<QByteArray> lines;
    for (QByteArray line = peer.nextLine(); line != "done" && line != "<no line>"; line = peer.nextLine())
        lines << line;
    return lines;
}

/*
 * The hardware outlives the program, as on the device: after a restart the relay and the analog
 * output still drive what was written, the pulses counted meanwhile are there, the module that a
 * search gave an address keeps it and the Modbus settings stay. The restarted program switches
 * nothing off and shows all of it once its polling thread has read it.
 */
TEST_F(Zova2ServerIoE2eTest, RestartFindsTheHardwareAsItWasLeft)
{
    ASSERT_TRUE(root.mkdir(kDataDir));
    ASSERT_TRUE(execSql(root.file(kIoDb), {ioSettingsSchema()}));
    ASSERT_TRUE(startServer({kIoPort}));
    {
        LinePeer gui;
        ASSERT_TRUE(gui.connectTo(kIoPort));
        gui.send("put®config®do®00_0®setValue®1\n");
        EXPECT_EQ(gui.nextLine(), QByteArray("do®00_0®1®0®REL1 (11/12/14)®®0"));
        gui.send("put®config®ao®00_0®setValue®5\n");
        EXPECT_EQ(gui.nextLine(), QByteArray("ao®00_0®5.00®0®AO1 (O1/-)®®0"));
        gui.send("put®modbus®config®1®19200®0®5®500\n");
        EXPECT_EQ(gui.nextLine(), QByteArray("modbus®config®1®19200®0®5®500"));
        ASSERT_EQ(ask(QStringLiteral("set count 0 1 42")), QStringLiteral("ok"));
        ASSERT_EQ(ask(QStringLiteral("attach TQ-AO2")), QStringLiteral("ok"));
        gui.send("put®search®modules\n");
        EXPECT_EQ(gui.nextLine(), QByteArray("search®modules®done"));
    }
    server.stop();
    ASSERT_TRUE(root.exists(QStringLiteral("/var/run/qj-io-api.state")));

    ASSERT_TRUE(QFile::remove(root.file(QStringLiteral("/var/etc/info/zova2_mac.info"))));
    ASSERT_TRUE(startServer({kIoPort}));
    EXPECT_EQ(ask(QStringLiteral("get do 0 0")), QStringLiteral("1"));
    EXPECT_EQ(ask(QStringLiteral("get ao 0 0")), QStringLiteral("15999"));
    LinePeer gui;
    ASSERT_TRUE(gui.connectTo(kIoPort));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return configList(gui, "get®config®do®all").contains("do®00_0®1®0®REL1 (11/12/14)®®0®"); },
        kWaitMs));
    EXPECT_TRUE(configList(gui, "get®config®ao®all").contains("ao®00_0®5.00®0®AO1 (O1/-)®®0®"));
    EXPECT_TRUE(configList(gui, "get®config®di®all").contains("di®01_0®0®0®1®0®42®DI2 (2+/2-)®®"));
    gui.send("get®modbus®config®1\n");
    EXPECT_EQ(gui.nextLine(), QByteArray("modbus®config®1®19200®0®5®500"));
    gui.send("get®modules\n");
    EXPECT_TRUE(gui.nextLine().startsWith("modules®extension#1®TQ-AO2®0®"));
    EXPECT_TRUE(server.isRunning());
}

} // namespace
