#include "core/localconfig.h"
#include "core/logengineregistry.h"
#include "meters/zova2counterscontroller.h"
#include "net/zova2guicntrthread.h"

#include "capturinglogengine.h"
#include "counterdbfixture.h"
#include "linepeer.h"
#include "mbus_sim_peer.h"
#include "qcoreappenvironment.h"
#include "serverprocess.h"
#include "sqlitefixture.h"
#include "testroot.h"
#include "waituntil.h"

#include <gtest/gtest.h>

#include <memory>

/*
 * A search and a counter setup from the web interface, end to end: a client of the GUI counter
 * front end on 127.0.0.1:15050 (in this process), the counters controller, the real meterhub on
 * 127.0.0.1:15010 and the meter simulator on its line (a terminal at <root>/dev/ttymxc5). The test
 * runs in a network namespace of its own.
 */

namespace {

const auto *const kQtApp = ::testing::AddGlobalTestEnvironment(new QCoreAppEnvironment);

const QString kSep = QString(QChar(0x00AE));
const QString kIni = QStringLiteral("/var/opt/etc/zova2server.ini");
const QByteArray kListening = QByteArrayLiteral("openTCPListenerSocket");
constexpr quint16 kGuiCounterPort = 15050;
/* A connection attempt every 10000 ms, and room for a loaded machine. */
constexpr int kConnectWaitMs = 25000;
/* A search or a setup walks over silent addresses, each costing meterhub its answer time. */
constexpr int kWalkWaitMs = 120000;

QByteArray line(const char *text)
{
    return QString::fromUtf8(text).replace(QLatin1Char('^'), kSep).toUtf8();
}

/* The next line of the peer that is not a search progress line; "<no line>" after timeoutMs. */
QByteArray nextAnswer(LinePeer &peer, int timeoutMs)
{
    QByteArray received;
    waitUntil(
        [&] {
            received = peer.nextLine();
            return !received.startsWith(line("search^progress^")) && received != "<no line>";
        },
        timeoutMs);
    return received;
}

std::string sourceFile(const char *path)
{
    return qgetenv("ZOVA_SOURCE_DIR").toStdString() + '/' + path;
}

class SearchAndSetupE2eTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(LogEngineRegistry::registerEngine(&log));
        root.mkdir(QStringLiteral("/var/www/html/resources/data"));
        root.mkdir(QStringLiteral("/dev"));
        root.mkdir(QStringLiteral("/var/run/meterhub"));
        root.mkdir(QStringLiteral("/var/opt/log"));
        root.write(kIni, "[Database]\nload_modbus_templates=false\n");
        LocalConfig::load(root.file(kIni));
        // The web interface has configured the meter that the setup moves, at its new rate.
        ASSERT_TRUE(execSql(root.file(kCounterDb),
                            counterDbSchema() << QStringLiteral(
                                "INSERT INTO Counter (znr,address,prim,bus,devicetype,baud) VALUES "
                                "(1,'12345678-TEC-16-1',0,'MBUS','0',9600)")));
        ASSERT_TRUE(execSql(root.file(kCounterDiscoveryDb), counterDiscoveryDbSchema()));

        // A meter at 2400 Bd with three neighbours below its number that hear every rate (baud 0),
        // a meter at 9600 Bd that a search at 2400 Bd does not find, and a DIZ meter with a load
        // profile.
        const std::string made = sourceFile("tests/data/mbus-sim/");
        simulator = std::make_unique<mhtest::MeterSimulator>(
            root.file(QStringLiteral("/dev/ttymxc5")).toStdString(), false,
            std::vector<std::string>{
                "meter primary=5 secondary=12345678-TEC-16-1 baud=2400 telegrams=tecson.hex",
                "meter primary=6 secondary=12345677-TEC-16-1 baud=0 telegrams=tecson.hex",
                "meter primary=8 secondary=12345676-TEC-16-1 baud=0 telegrams=tecson.hex",
                "meter primary=9 secondary=12345675-TEC-16-1 baud=0 telegrams=tecson.hex",
                "meter primary=7 secondary=20132205-SIE-6-7 baud=9600 telegrams=siemens_water.hex",
                "meter primary=20 secondary=00623702-EMH-0-2 baud=2400 telegrams=emh_diz.hex "
                "after=5108FF48:" +
                    made + "diz_profile_1.hex," + made + "diz_profile_2.hex"});
        ASSERT_TRUE(simulator->ready());
        root.write(QStringLiteral("/var/opt/etc/counter.conf"),
                   "mbus_server_log_level=INFO mbus_server_debug_tcp_connection=1\n"
                   "bus_0=/dev/ttymxc5\npath_output=/var/run/meterhub\n");
        meterhub.setEnv(QStringLiteral("ZOVA_ROOT"), root.path());
        meterhub.setWorkingDirectory(root.path());
        // meterhub serves one client at a time: its listening socket is awaited in its output.
        ASSERT_TRUE(meterhub.start());
        ASSERT_TRUE(meterhub.waitFor([this] { return meterhub.standardOutput().contains(kListening); }));

        front.startThread();
        ASSERT_TRUE(waitUntil([this] { return front.listeningPort() == kGuiCounterPort; }));
        QObject::connect(&front, &ZOVA2GuiCntrThread::sigNewGuiCommand, &controller,
                         &ZOVA2CountersController::onNewGUICommand);
        QObject::connect(&front, &ZOVA2GuiCntrThread::sigTcpConnectionClosed, &controller,
                         &ZOVA2CountersController::onTcpServerDisconnected);
        QObject::connect(&controller, &ZOVA2CountersController::sigNewDataToGUIClient, &front,
                         &ZOVA2GuiCntrThread::onNewAnswerToGuiClient);
        emit controller.sigStart();
        ASSERT_TRUE(waitUntil([this] { return controller.isConnected(); }, kConnectWaitMs));
        controller.onSystemInitCompleted();
        ASSERT_TRUE(gui.connectTo(kGuiCounterPort));
    }

    void TearDown() override
    {
        front.stopThread();
        LogEngineRegistry::destroy();
    }

    TestRoot root;
    CapturingLogEngine log;
    std::unique_ptr<mhtest::MeterSimulator> simulator;
    ServerProcess meterhub{ServerProcess::binary(QStringLiteral("meterhub"))};
    ZOVA2GuiCntrThread front;
    ZOVA2CountersController controller;
    LinePeer gui;
};

TEST_F(SearchAndSetupE2eTest, SearchFillsTheDiscoveryDatabase)
{
    gui.send(line("set^counter^setup\n"));
    gui.send(line("search^mbus^2400^pa^4-7\n"));
    EXPECT_EQ(nextAnswer(gui, kWalkWaitMs), line("search^end"));
    const QList<QStringList> found =
        queryRows(root.file(kCounterDiscoveryDb),
                  QStringLiteral("SELECT c.address, c.prim, c.baud, count(d.id) FROM Counter c "
                                 "LEFT JOIN Datapoints d ON d.znr = c.znr GROUP BY c.znr ORDER BY c.prim"));
    ASSERT_EQ(found.size(), 2) << "only the meters at the searched rate";
    EXPECT_EQ(found.at(0).mid(0, 3), (QStringList{"12345678-TEC-16-1", "5", "2400"}));
    EXPECT_EQ(found.at(1).mid(0, 3), (QStringList{"12345677-TEC-16-1", "6", "2400"}));
    EXPECT_GT(found.at(0).at(3).toInt(), 0) << "with the meter's datapoints";
}

/*
 * A found DIZ meter is configured for its load profile: meterhub takes the configuration, the
 * controller fetches the profile's datapoints and stores them after the meter's own, without the
 * meter's time, with the configuration and device type.
 */
TEST_F(SearchAndSetupE2eTest, DizConfigurationOfAFoundMeterStoresItsProfileDatapoints)
{
    gui.send(line("set^counter^setup\n"));
    gui.send(line("search^mbus^2400^pa^20\n"));
    ASSERT_EQ(nextAnswer(gui, kWalkWaitMs), line("search^end"));
    const QString discovery = root.file(kCounterDiscoveryDb);
    const int own =
        queryRows(discovery, QStringLiteral("SELECT count(*) FROM Datapoints")).value(0).value(0).toInt();
    ASSERT_GT(own, 0);

    gui.send(line("set^diz^config^pa^20^2400^2^3;15^4\n"));
    EXPECT_EQ(nextAnswer(gui, kWalkWaitMs), line("diz^config^ack^") + QByteArray::number(own + 1));
    EXPECT_EQ(
        queryRows(discovery,
                  QStringLiteral("SELECT dpnr, name FROM Datapoints WHERE dpnr > %1 ORDER BY dpnr").arg(own)),
        (QList<QStringList>{{QString::number(own + 1), "Time Point"},
                            {QString::number(own + 2), "Energy"},
                            {QString::number(own + 3), "Energy"},
                            {QString::number(own + 4), "Power"}}));
    EXPECT_EQ(queryRows(discovery, QStringLiteral("SELECT config, devicetype, first_lp_dp FROM Counter")),
              (QList<QStringList>{{"3;15", "4", QString::number(own + 1)}}));
    EXPECT_TRUE(simulator->printed("meter 6 snd_ud 51 04 FF 49 00 00 03 00")) << "the meter was configured";
}

/*
 * The setup finds the meter and its three neighbours below at the old rate, changes the meter's
 * rate, finds them all again at the new rate and answers with the neighbours, the last found
 * first; the meter then answers at the new rate.
 */
TEST_F(SearchAndSetupE2eTest, CounterSetupMovesTheMeterToTheNewRate)
{
    gui.send(line("set^mbus^bd^2400^x^12345678-TEC-16-1^9600\n"));
    EXPECT_EQ(nextAnswer(gui, kWalkWaitMs),
              line("mbus^bd^ack^sa^12345675-TEC-16-1^12345676-TEC-16-1^12345677-TEC-16-1"));
    EXPECT_TRUE(simulator->printed("meter 1 baud 9600"));
    for (const char *neighbour : {"meter 2 baud", "meter 3 baud", "meter 4 baud"})
        EXPECT_TRUE(simulator->linesStarting(neighbour).empty()) << "the neighbours keep their rate";

    gui.send(line("testalive^1\n"));
    EXPECT_EQ(nextAnswer(gui, kWalkWaitMs), line("testalive^ack")) << "the configured meter at 9600 Bd";
}

} // namespace
