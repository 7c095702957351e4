/*
 * Runs the GUI counter protocol end to end. LinePeer sockets talk to the ZOVA2GuiCntrThread front
 * end, whose commands reach the counters controller through signal connections, and the
 * controller's requests reach a ScriptedMeterhub that the tests answer by hand. The probe struct
 * reads and seeds the controller's private members directly. SetUp writes an ini file and both
 * SQLite databases before the front end and the controller start. startController can be called
 * again mid-test to swap in a fresh controller and meterhub link. noAnswer is the synchronisation
 * point: the nack to its probe shows that every earlier command of that connection has been
 * handled.
 */
#include "core/localconfig.h"
#include "core/logengineregistry.h"
#include "meters/zova2counterscontroller.h"
#include "net/zova2guicntrthread.h"

#include "capturinglogengine.h"
#include "counterdbfixture.h"
#include "linepeer.h"
#include "qcoreappenvironment.h"
#include "quietsamplingclock.h"
#include "scriptedmeterhub.h"
#include "sqlitefixture.h"
#include "testroot.h"
#include "waituntil.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <memory>

/*
 * The GUI counter protocol over a real socket on 127.0.0.1:15050 (the GUI counter front end in
 * this process) against the counters controller, real counter databases and a scripted meterhub
 * on 15010 (the test runs in a network namespace of its own): the setup lock, searches, the
 * meter-bus requests each command builds from its checked fields and the refusals, the busy rule,
 * and counter maintenance with the meter lists it shows.
 */

/* The tests' view of the controller's state. */
struct ZOVA2CountersControllerProbe
{
    using Controller = ZOVA2CountersController;
    /* configRequestPending, searchActive, setupTestPending, smConfigPending and the kept line. */
    static QString requestState(const Controller &c)
    {
        // The flags become 0 or 1 in a fixed order; kept is 1 when a request text is held.
        return QStringLiteral("config=%1 search=%2 setup=%3 sm=%4 kept=%5")
            .arg(c.m_configRequestPending)
            .arg(c.m_searchActive)
            .arg(c.m_setupTestPending)
            .arg(c.m_smConfigPending)
            .arg(!c.m_keptRequestText.isEmpty());
    }
    static int searchBaud(const Controller &c) { return c.m_searchBaud; }
    static int dizConfigZnr(const Controller &c) { return c.m_dizConfigZnr; }
    static QString dizConfigText(const Controller &c) { return c.m_dizConfigText; }
    static int dizConfigType(const Controller &c) { return c.m_dizConfigType; }
    static int dataRequestZnr(const Controller &c) { return c.m_dataRequestZnr; }
    static const ZOVA2DatapointMap &sampled(const Controller &c) { return c.m_sampledDatapoints; }
    static int samplingIntervalMs(const Controller &c) { return c.m_samplingIntervalMs; }
    /* What maintenance must reset: measuring state, DIZ configuration and clock setting. */
    static void markMeasuring(Controller &c, quint32 id)
    {
        // Both the datapoint set and an accumulator with count 2 are filled, so that a reset of
        // either can be seen.
        c.m_measuringDatapoints.insert(id);
        c.m_measuringAccumulators[id].count = 2;
    }
    static bool measuring(const Controller &c, quint32 id)
    {
        // Counts as measuring while either trace remains.
        return c.m_measuringDatapoints.count(id) > 0 || c.m_measuringAccumulators.contains(id);
    }
    static void markMeter(Controller &c, quint32 znr)
    {
        // Marks the meter as DIZ-configured and clock-set, the state that delete must forget and
        // update must keep.
        c.m_dizConfigured.insert(znr);
        c.m_clockSetCounters.insert(znr);
    }
    static bool meterMarked(const Controller &c, quint32 znr)
    {
        return c.m_dizConfigured.contains(znr) || c.m_clockSetCounters.contains(znr);
    }
};

namespace {

using Probe = ZOVA2CountersControllerProbe;

const auto *const kQtApp = ::testing::AddGlobalTestEnvironment(new QCoreAppEnvironment);

// The separator character "®", code point U+00AE.
const QString kSep = QString(QChar(0x00AE));
// The ini path, taken under the TestRoot directory through root.file.
const QString kIni = QStringLiteral("/var/opt/etc/zova2server.ini");
// The port the front end must be listening on before any peer connects.
constexpr quint16 kGuiCounterPort = 15050;

/* "^" stands for the separator "®". */
QString wire(const char *text)
{
    // Every '^' becomes the separator, so a literal '^' cannot be written through wire: "a^b"
    // becomes "a®b".
    return QString::fromUtf8(text).replace(QLatin1Char('^'), kSep);
}

QByteArray line(const char *text)
{
    // UTF-8 encodes the separator as two bytes, which is how lines go over the socket.
    return wire(text).toUtf8();
}

class GuiCounterProtocolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The log engine is registered first, so that messages from startup are captured too.
        ASSERT_TRUE(LogEngineRegistry::registerEngine(&log));
        // Loaded before the databases and threads start, so the controller sees the setting.
        root.write(kIni, "[Database]\nload_modbus_templates=false\n");
        LocalConfig::load(root.file(kIni));
        layOutDatabases();
        front.startThread();
        // Peers can only connect once the front end listens on its port.
        ASSERT_TRUE(waitUntil([this] { return front.listeningPort() == kGuiCounterPort; }));
        // Meterhub must listen before the controller tries to connect.
        ASSERT_TRUE(meterhub.listen());
        startController();
    }

    void TearDown() override
    {
        // The controller is destroyed before the front end thread stops. destroy drops the
        // registered engines before the log member that was registered goes away.
        controller.reset();
        front.stopThread();
        LogEngineRegistry::destroy();
    }

    /*
     * Meter 1 on M-Bus (sampled datapoints 11 and 12, 13 not sampled), meter 2 a Modbus meter of the
     * demo model (21 to 23), meter 4 an M-Bus meter whose address would break a request line. The
     * discovery database holds a meter found at 2400 Bd and one found at 9600 Bd.
     */
    void layOutDatabases()
    {
        root.mkdir(QStringLiteral("/var/www/html/resources/data"));
        // char(174) puts the separator into meter 4's address, so any request built from it would
        // gain a field. Datapoint rows with range 0 (13 and 23) stay out of the sampled set that
        // the maintenance test first expects.
        ASSERT_TRUE(execSql(
            root.file(kCounterDb),
            counterDbSchema()
                << QStringLiteral("INSERT INTO Counter (znr,address,prim,name,bus,devicetype,baud) VALUES "
                                  "(1,'12345678-ABC-1-7',5,'Heat','MBUS','0',2400),"
                                  "(2,'',1,'Power','MODBUS','Demo energy meter',0),"
                                  "(4,'1234' || char(174) || 'EXIT',0,'Odd','MBUS','0',2400)")
                << QStringLiteral("INSERT INTO Datapoints (id,znr,dpnr,register,name,range) VALUES "
                                  "(11,1,1,'-1','Energy',1),(12,1,2,'-1','Volume',3),(13,1,3,'-1','Flow',0),"
                                  "(21,2,1,'40001','P1',1),(22,2,2,'40003','P2',1),(23,2,3,'40005','P3',0)")
                << QStringLiteral(
                       "INSERT INTO Datapoints_extension (id) VALUES (11),(12),(13),(21),(22),(23)")
                << QStringLiteral("INSERT INTO ModbusCounterModels (address,modelname,template) VALUES "
                                  "(1,'Demo energy meter','demo_energy_meter.json')")));
        // One meter found at 2400 Bd and one at 9600 Bd, so clearing by baud rate can be told
        // apart.
        ASSERT_TRUE(execSql(
            root.file(kCounterDiscoveryDb),
            counterDiscoveryDbSchema()
                << QStringLiteral("INSERT INTO Counter (znr,address,prim,bus,baud) VALUES "
                                  "(1,'11111111-ABC-1-7',1,'MBUS',2400),(2,'22222222-ABC-1-7',2,'MBUS',9600)")
                << QStringLiteral("INSERT INTO Datapoints (znr,dpnr,name) VALUES (1,1,'E'),(2,1,'E')")));
    }

    /* A new controller, started, connected to the scripted meterhub, ready and wired to the front end. */
    void startController()
    {
        // Assigning destroys any previous controller and its connections with it.
        controller = std::make_unique<ZOVA2CountersController>();
        controller->setClock(quietSamplingClock());
        QObject::connect(&front, &ZOVA2GuiCntrThread::sigNewGuiCommand, controller.get(),
                         &ZOVA2CountersController::onNewGUICommand);
        QObject::connect(&front, &ZOVA2GuiCntrThread::sigTcpConnectionClosed, controller.get(),
                         &ZOVA2CountersController::onTcpServerDisconnected);
        QObject::connect(controller.get(), &ZOVA2CountersController::sigNewDataToGUIClient, &front,
                         &ZOVA2GuiCntrThread::onNewAnswerToGuiClient);
        // Each wait below must succeed before onSystemInitCompleted is called last.
        emit controller->sigStart();
        ASSERT_TRUE(meterhub.waitForClient());
        ASSERT_TRUE(waitUntil([this] { return controller->isConnected(); }));
        controller->onSystemInitCompleted();
    }

    /* Nothing is answered to peer: the answer to a probe command is the next line it gets. */
    static ::testing::AssertionResult noAnswer(LinePeer &peer)
    {
        // Znr 999999 has no row, so the probe's own answer is "testalive^nack"; any other first
        // line means an earlier command was answered.
        peer.send(line("testalive^999999\n"));
        const QByteArray next = peer.nextLine();
        if (next == line("testalive^nack"))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "got " << next.toStdString();
    }

    QList<QStringList> discoveryRows()
    {
        // Ordered by znr, so the comparisons can use fixed lists.
        return queryRows(root.file(kCounterDiscoveryDb),
                         QStringLiteral("SELECT address,baud FROM Counter ORDER BY znr"));
    }

    TestRoot root;
    CapturingLogEngine log;
    ZOVA2GuiCntrThread front;
    ScriptedMeterhub meterhub;
    std::unique_ptr<ZOVA2CountersController> controller;
};

TEST_F(GuiCounterProtocolTest, SetupLockFollowsItsHolder)
{
    LinePeer a;
    LinePeer b;
    LinePeer c;
    ASSERT_TRUE(a.connectTo(kGuiCounterPort) && b.connectTo(kGuiCounterPort) && c.connectTo(kGuiCounterPort));

    a.send(line("get^counter^setup\n"));
    // No one holds the lock yet.
    EXPECT_EQ(a.nextLine(), line("counter^setup^idle"));

    // Each connection's commands are taken in order; noAnswer also waits until they are.
    b.send(line("set^counter^setup\n"));
    // b takes the lock without an answer.
    ASSERT_TRUE(noAnswer(b));
    a.send(line("get^counter^setup\n"));
    // The holder receives a bare "testalive" with no separator.
    EXPECT_EQ(b.nextLine(), QByteArray("testalive")) << "the holder is asked whether it is still there";
    EXPECT_TRUE(noAnswer(a)) << "the asking connection waits";
    // The holder's ack answers the waiting connection with "running".
    b.send(line("ack\n"));
    EXPECT_EQ(a.nextLine(), line("counter^setup^running"));
    b.send(line("ack\n"));
    ASSERT_TRUE(noAnswer(b));
    EXPECT_TRUE(noAnswer(a)) << "a second ack finds nobody waiting";

    // a takes the lock over from b.
    a.send(line("set^counter^setup\n"));
    EXPECT_EQ(b.nextLine(), line("counter^setup^running")) << "the previous holder is told";
    // b no longer holds the lock, so its reset is ignored.
    b.send(line("reset^counter^setup\n"));
    ASSERT_TRUE(noAnswer(b));
    c.send(line("get^counter^setup\n"));
    // A still-held lock makes the next ask go to a again.
    EXPECT_EQ(a.nextLine(), QByteArray("testalive")) << "a reset by another connection changes nothing";

    // The holder's connection closes: the waiting connections learn that the setup is free.
    b.send(line("get^counter^setup\n"));
    EXPECT_EQ(a.nextLine(), QByteArray("testalive"));
    ASSERT_TRUE(noAnswer(c));
    // Both b and c wait on a's confirmation when a closes.
    a.socket().disconnectFromHost();
    EXPECT_EQ(b.nextLine(), line("counter^setup^idle"));
    EXPECT_EQ(c.nextLine(), line("counter^setup^idle"));
    c.send(line("get^counter^setup\n"));
    // Afterwards the lock stays free.
    EXPECT_EQ(c.nextLine(), line("counter^setup^idle"));
}

/*
 * Another connection's "ack" (its answer to a "testalive") while a configuration or a counter setup
 * runs: the answer still goes to the connection that asked. Every setup test stays silent, so the
 * setup comes to its rate change.
 */
TEST_F(GuiCounterProtocolTest, AnAckLeavesTheRunningRequestsAnswerWithItsRequester)
{
    struct Case
    {
        const char *command;
        const char *lastRequest;
        const char *reply;
        const char *answer;
    };
    const Case cases[] = {
        {"set^diz^config^SA^12345678-ABC-01-02^2400^4^2;15^5",
         "DIZCONFIG^MBUS^2400^SA^12345678-ABC-01-02^4^2", "DIZCONFIG^NACK^NO_ANSWER",
         "diz^config^nack^no_answer"},
        {"set^mbus^bd^2400^x^12345678-ABC-1-7^9600", "SETBAUD^MBUS^2400^SA^12345678-ABC-1-7^9600",
         "SETBAUD^ACK", "mbus^bd^ack"},
    };
    // The count of this log line rising shows that the other connection's ack was handled before
    // meterhub answers anything.
    const QString ackTaken =
        QStringLiteral("ZOVA2CountersController::onNewGUICommand : GUI command received: ack");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        LinePeer asking;
        LinePeer other;
        ASSERT_TRUE(asking.connectTo(kGuiCounterPort) && other.connectTo(kGuiCounterPort));
        asking.send(line(c.command) + '\n');
        // For the DIZ case this is already the final request. For the SETBAUD case it is the first
        // presence test of the setup.
        QString request = meterhub.nextLine();
        const int acks = log.count(ackTaken);
        other.send(line("ack\n"));
        ASSERT_TRUE(waitUntil([&] { return log.count(ackTaken) > acks; }));
        // Each setup presence test is answered with NACK until the first request that is not a
        // presence test.
        for (; request.startsWith(QStringLiteral("TESTALIVE")); request = meterhub.nextLine())
            meterhub.answer(wire("TESTALIVE^NACK^NO_ANSWER"));
        ASSERT_EQ(request, wire(c.lastRequest));
        meterhub.answer(wire(c.reply));
        EXPECT_EQ(asking.nextLine(), line(c.answer));
        EXPECT_TRUE(noAnswer(other));
        // The next case gets a fresh controller.
        startController(); // a fresh link for the next case
    }
}

TEST_F(GuiCounterProtocolTest, SearchClearsItsBaudRateAndSendsTheLineWrittenAgain)
{
    LinePeer gui;
    ASSERT_TRUE(gui.connectTo(kGuiCounterPort));
    // The search commands below run on a connection that holds the setup lock.
    gui.send(line("set^counter^setup\n"));

    // Refused: upper-case keywords, a rate M-Bus does not know, a range or mask out of form.
    for (const char *refused :
         {"SEARCH^MBUS^2400^PA^1-250", "search^mbus^2401^pa^1-250", "search^mbus^2400^pa^1-251",
          "search^mbus^2400^pa^9-3", "search^mbus^2400^xa^1", "search^mbus^2400^sa^12G4",
          "search^mbus^2400^sa^123456789", "search^mbus^2400^pa"}) {
        SCOPED_TRACE(refused);
        gui.send(line(refused) + '\n');
    }
    EXPECT_TRUE(noAnswer(gui));
    EXPECT_TRUE(meterhub.quietFor(200));
    EXPECT_EQ(discoveryRows().size(), 2) << "a refused search leaves the found meters";

    // The extra "EXIT" field is dropped: the request carries only the checked fields.
    gui.send(line("search^mbus^2400^pa^1-250^EXIT\n"));
    EXPECT_EQ(meterhub.nextLine(), wire("SEARCH^MBUS^2400^PA^1-250")) << "nothing but the checked fields";
    EXPECT_EQ(Probe::searchBaud(*controller), 2400);
    EXPECT_EQ(Probe::requestState(*controller), QStringLiteral("config=0 search=1 setup=0 sm=0 kept=1"));
    // The search at 2400 Bd removes only the meter found at that rate.
    EXPECT_EQ(discoveryRows(),
              (QList<QStringList>{{QStringLiteral("22222222-ABC-1-7"), QStringLiteral("9600")}}));

    // The second search clears the 9600 Bd meter at once, while its request waits behind the
    // running search.
    gui.send(line("search^mbus^9600^sa^12ff\n"));
    EXPECT_TRUE(waitUntil([this] { return discoveryRows().isEmpty(); }))
        << "cleared at once, the request waits";
    gui.send(line("search^mbus^abort\n"));
    // The abort goes out before the waiting search; once the ACK comes, the search follows with
    // its mask in upper case.
    EXPECT_EQ(meterhub.nextLine(), QStringLiteral("ABORT")) << "the abort overtakes the waiting search";
    meterhub.answer(QStringLiteral("ACK"));
    EXPECT_EQ(meterhub.nextLine(), wire("SEARCH^MBUS^9600^SA^12FF"));
}

/* One command: what meterhub receives (empty for nothing) or what the GUI gets at once. */
struct MeterCommand
{
    const char *command;
    const char *request;
    const char *answer;
    // Empty for a command that sends no request.
    const char *state; // request state once sent
};

TEST_F(GuiCounterProtocolTest, MeterCommandsQueueRequestsWrittenFromCheckedFields)
{
    // A GUI configuration request holds its text and sets the config flag; an assignment keeps
    // only the text.
    const char *config = "config=1 search=0 setup=0 sm=0 kept=1";
    const char *kept = "config=0 search=0 setup=0 sm=0 kept=1";
    // Reading the table: "Pa" with "gw.local:10001:007" is accepted, and the gateway's "007"
    // becomes 7. A trailing space, seven digits or a CR in a field each draw the family's nack. An
    // extra field on "get^tm^config" is silently ignored. "get^data^2" joins registers 40001,
    // 40003 and 40005, including the unsampled 23. "set^mbus^bd" starts with a presence test and
    // sets setup=1.
    const MeterCommand cases[] = {
        {"get^tm^config^pa^5^2400", "GETVALS^MBUS^2400^PA^5", "", config},
        {"get^tm^config^Pa^gw.local:10001:007^2400", "GETVALS^MBUS^2400^PA^gw.local:10001:7", "", config},
        {"get^tm^config^pa^5", "", "tm^config^nack", ""},
        {"get^tm^config^pa^5^2400^x", "", "", ""},
        {"get^tm^config^pa^251^2400", "", "tm^config^nack", ""},
        {"get^tm^config^pa^5 ^2400", "", "tm^config^nack", ""},
        {"get^tm^config^sa^1234567-ABC-1-7^2400", "", "tm^config^nack", ""},
        {"get^tm^config^sa^gw\rEXIT:12345678-ABC-1-7^2400", "", "tm^config^nack", ""},
        {"set^tm^config^sa^12345678-ABC-1-7^9600^0x12^-5", "TMCONFIG^MBUS^9600^SA^12345678-ABC-1-7^0x12^-5",
         "", config},
        {"set^tm^config^sa^12345678-ABC-1-7^9600^1^5;EXIT", "", "tm^config^nack", ""},
        {"set^sm^config^pa^3^2400", "GETVALS^MBUS^2400^PA^3", "", "config=0 search=0 setup=0 sm=1 kept=1"},
        {"set^sm^config^pa^3^1200x", "", "smconfig^nack", ""},
        {"set^diz^config^SA^12345678-ABC-01-02^2400^4^2;15^5",
         "DIZCONFIG^MBUS^2400^SA^12345678-ABC-01-02^4^2", "", config},
        {"set^diz^config^znr^1^2400^1^3;4^4", "DIZCONFIG^MBUS^2400^SA^12345678-ABC-1-7^1^3", "", config},
        {"set^diz^config^ZNR^77^2400^1^3;4^4", "", "diz^config^nack", ""},
        {"set^diz^config^ZNR^4^2400^1^3;4^4", "", "diz^config^nack", ""},
        {"set^diz^config^pa^3^2400^1^x;4^4", "", "diz^config^nack", ""},
        {"get^diz^clock^pa^3^2400^1", "DIZGETCLOCK^MBUS^2400^PA^3^1^0", "", config},
        {"set^diz^clock^pa^3^2400^2", "DIZSETCLOCK^MBUS^2400^PA^3^2^0^LC", "", config},
        {"set^diz^clock^pa^3^2400", "", "diz^clock^nack", ""},
        {"set^mbus^pa^2400^12^12345678-ABC-1-7^EXIT", "ASSIGN^MBUS^2400^12^12345678-ABC-1-7", "", kept},
        {"set^mbus^pa^2400^12", "", "mbus^pa^nack^invalid_argument", ""},
        {"set^mbus^pa^2400^twelve^12345678-ABC-1-7", "", "mbus^pa^nack^invalid_argument", ""},
        {"set^mbus^pa^2400^12^1234567A-ABC-1-7", "", "mbus^pa^nack^invalid_argument", ""},
        {"set^mbus^bd^2400^x^12345678-ABC-1-7^9600", "TESTALIVE^MBUS^2400^SA^12345678-ABC-1-7", "",
         "config=0 search=0 setup=1 sm=0 kept=0"},
        {"set^mbus^bd^2400^x^1234567A-ABC-1-7^9600", "", "mbus^bd^nack^invalid_argument", ""},
        {"set^mbus^bd^2400^x^12345678-ABC-1-7^9601", "", "mbus^bd^nack^invalid_argument", ""},
        {"testalive^1", "TESTALIVE^MBUS^2400^SA^12345678-ABC-1-7", "", kept},
        {"testalive^2", "TESTALIVE^MODBUS^0^PA^1^demo_energy_meter.json", "", kept},
        {"testalive^77", "", "testalive^nack", ""},
        {"testalive", "", "testalive^nack", ""},
        {"testalive^1^x", "", "", ""},
        {"get^data^1", "GETVALS^MBUS^2400^SA^12345678-ABC-1-7", "", config},
        {"get^data^2", "GETVALS^MODBUS^0^PA^1^demo_energy_meter.json^REGISTER^40001,40003,40005", "", config},
        {"get^data^77", "", "data^77^nack", ""},
        {"get^data^seven", "", "data^seven^nack", ""},
        {"get^data^4", "", "data^4^nack", ""},
        {"get^data", "", "", ""},
    };
    for (const MeterCommand &c : cases) {
        SCOPED_TRACE(c.command);
        LinePeer gui;
        ASSERT_TRUE(gui.connectTo(kGuiCounterPort));
        gui.send(line(c.command) + '\n');
        // An empty answer means the GUI must get nothing at all, which noAnswer proves.
        if (*c.answer)
            EXPECT_EQ(gui.nextLine(), line(c.answer));
        else
            EXPECT_TRUE(noAnswer(gui));
        // An empty request means meterhub must stay quiet.
        if (*c.request) {
            EXPECT_EQ(meterhub.nextLine(), wire(c.request));
            EXPECT_EQ(Probe::requestState(*controller), QString::fromLatin1(c.state));
        } else {
            EXPECT_TRUE(meterhub.quietFor(100));
        }
        startController(); // a fresh link for the next case
    }
}

/*
 * A meter whose database row would put a field or a line end into its presence request is not
 * asked for: the GUI gets the nack of the other refusals, and the log names the meter and the text.
 */
TEST_F(GuiCounterProtocolTest, TestAliveForAMeterWhoseRowWouldBreakTheRequestIsRefused)
{
    // Meter 5's address holds CR LF and meter 6's Modbus address holds an LF; either would end a
    // request line early.
    ASSERT_TRUE(
        execSql(root.file(kCounterDb),
                {QStringLiteral("INSERT INTO Counter (znr,address,prim,name,bus,devicetype,baud) VALUES "
                                "(5,'1234' || char(13,10) || 'EXIT',0,'Odd','MBUS','0',2400),"
                                "(6,'gw' || char(10) || 'EXIT',-1,'Odd','MODBUS','Demo energy meter',0)")}));
    const struct
    {
        const char *command;
        const char *logged;
    } cases[] = {
        {"testalive^4", "counter 4 skipped, text '1234®EXIT'"},
        {"testalive^5", "counter 5 skipped, text '1234??EXIT'"},
        {"testalive^6", "counter 6 skipped, text 'gw?EXIT'"},
    };
    LinePeer gui;
    ASSERT_TRUE(gui.connectTo(kGuiCounterPort));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        gui.send(line(c.command) + '\n');
        EXPECT_EQ(gui.nextLine(), line("testalive^nack"));
        EXPECT_EQ(log.countAtLevel(QStringLiteral("ZOVA2CountersController::sendTestAlive : ") +
                                       QString::fromUtf8(c.logged),
                                   LogEntry::Error),
                  1);
    }
    // No presence request goes out for any of the three meters.
    EXPECT_TRUE(meterhub.quietFor(100));
}

TEST_F(GuiCounterProtocolTest, RunningCommandsKeepWhatTheirAnswersNeed)
{
    LinePeer gui;
    ASSERT_TRUE(gui.connectTo(kGuiCounterPort));
    // The configuration looked up by znr keeps its meter, text and type until the answer comes.
    gui.send(line("set^diz^config^znr^1^2400^1^3;4^4\n"));
    ASSERT_EQ(meterhub.nextLine(), wire("DIZCONFIG^MBUS^2400^SA^12345678-ABC-1-7^1^3"));
    EXPECT_EQ(Probe::dizConfigZnr(*controller), 1);
    EXPECT_EQ(Probe::dizConfigText(*controller), QStringLiteral("3;4"));
    EXPECT_EQ(Probe::dizConfigType(*controller), 4);

    // While the configuration is outstanding, the commands under the busy rule are refused.
    for (const char *busy :
         {"get^tm^config^pa^5^2400", "get^tm^config^pa", "set^diz^clock^pa^3^2400^2", "get^data^1"}) {
        SCOPED_TRACE(busy);
        gui.send(line(busy) + '\n');
        EXPECT_EQ(gui.nextLine(), QByteArray("busy"));
    }
    // An address assignment is not under the busy rule; it waits in the queue without an answer.
    gui.send(line("set^mbus^pa^2400^12^12345678-ABC-1-7\n"));
    EXPECT_TRUE(noAnswer(gui)) << "the others queue behind it";
    EXPECT_TRUE(meterhub.quietFor(100));

    // A fresh controller has no configuration outstanding, so get^data goes out.
    startController();
    gui.send(line("get^data^2\n"));
    ASSERT_FALSE(meterhub.nextLine().startsWith(QLatin1Char('<')));
    // The data request remembers meter 2 for its answer.
    EXPECT_EQ(Probe::dataRequestZnr(*controller), 2);
}

TEST_F(GuiCounterProtocolTest, MaintenanceKeepsTheSampledDatapointsInLineWithTheDatabase)
{
    const QString counterDb = root.file(kCounterDb);
    // keys() returns the ids in ascending order, so the comparisons use sorted lists.
    auto sampledIds = [this] { return Probe::sampled(*controller).keys(); };
    ASSERT_EQ(sampledIds(), (QList<quint32>{11, 12, 21, 22}));
    // The record pointer is kept to show that a later update changes this same object.
    const ZOVA2DatapointPtr energy = Probe::sampled(*controller).value(11);
    Probe::markMeasuring(*controller, 11);
    Probe::markMeter(*controller, 1);

    // The web interface changes datapoint 11 and samples 13, then names them.
    ASSERT_TRUE(execSql(counterDb, {QStringLiteral("UPDATE Datapoints SET range=5,name='Energy total',"
                                                   "factor='0.001',register='7' WHERE id=11"),
                                    QStringLiteral("UPDATE Datapoints SET range=-5 WHERE id=13")}));
    LinePeer gui;
    ASSERT_TRUE(gui.connectTo(kGuiCounterPort));
    // One line carries three commands separated by '#'. The result shows 13 added, 22 removed, 99
    // ignored and 11 refreshed in place.
    gui.send(line("enable^x^13^99#enable^x^22#enable^x^11^12x\n"));
    ASSERT_TRUE(noAnswer(gui));
    EXPECT_EQ(sampledIds(), (QList<quint32>{11, 12, 13, 21})) << "13 activated, 22 deactivated, 99 unknown";
    EXPECT_EQ(Probe::sampled(*controller).value(11), energy) << "an update keeps the sampled record";
    EXPECT_EQ(energy->getRange(), 5);
    EXPECT_EQ(energy->getName(), QStringLiteral("Energy total")) << "every field is refreshed";
    EXPECT_EQ(energy->getFactor(), QStringLiteral("0.001"));
    EXPECT_EQ(energy->getRegister(), QStringLiteral("7"));
    EXPECT_FALSE(Probe::measuring(*controller, 11)) << "its measuring starts afresh";
    // With 13 sampled the interval is 10000 ms; once 13 is gone it returns to 60000.
    EXPECT_EQ(Probe::samplingIntervalMs(*controller), 10000) << "13 is sampled every 10 s";

    // A meter's datapoints follow the database on "update" and "activate"/"deactivate" of the meter.
    ASSERT_TRUE(execSql(counterDb, {QStringLiteral("UPDATE Datapoints SET range=0 WHERE id=12")}));
    gui.send(line("update^counter^1\n"));
    ASSERT_TRUE(noAnswer(gui));
    EXPECT_EQ(sampledIds(), (QList<quint32>{11, 13, 21}));
    EXPECT_TRUE(Probe::meterMarked(*controller, 1)) << "update leaves the clock setting";
    // Datapoint 13 is deleted only in the database; deactivate re-reads the meter's datapoints and
    // loses it.
    ASSERT_TRUE(execSql(counterDb, {QStringLiteral("DELETE FROM Datapoints WHERE id=13")}));
    gui.send(line("deactivate^counter^1\n"));
    ASSERT_TRUE(noAnswer(gui));
    EXPECT_EQ(sampledIds(), (QList<quint32>{11, 21}));
    EXPECT_EQ(Probe::samplingIntervalMs(*controller), 60000) << "without 13 the minute grid";

    // "delete" forgets the meter without reading the database; the export lists what is sampled.
    gui.send(line("delete^x^1\n"));
    // A non-numeric znr is ignored.
    gui.send(line("delete^x^one\n"));
    ASSERT_TRUE(noAnswer(gui));
    EXPECT_EQ(sampledIds(), (QList<quint32>{21}));
    EXPECT_FALSE(Probe::meterMarked(*controller, 1));
    // Two rows remain for meter 1 (11 and 12): delete changed only the controller's state.
    EXPECT_EQ(queryRows(counterDb, QStringLiteral("SELECT count(*) FROM Datapoints WHERE znr=1")),
              (QList<QStringList>{{QStringLiteral("2")}}))
        << "the counter database stays as the web interface left it";

    QSignalSpy meters(controller.get(), &ZOVA2CountersController::sigNewAnswerToUiGUIClient);
    QSignalSpy datapoints(controller.get(), &ZOVA2CountersController::sigNewDataAddExtensionToGUIClient);
    // "counter" lists the meters that still have sampled datapoints, here only meter 2, followed
    // by a "done" entry.
    controller->onRequestCountersData(QStringLiteral("counter"), QStringLiteral("io-1"));
    ASSERT_EQ(meters.size(), 2);
    EXPECT_EQ(meters.at(0), (QVariantList{wire("counter^config^2^Power^MODBUS"), QStringLiteral("io-1")}));
    EXPECT_EQ(meters.at(1), (QVariantList{wire("counter^config^done"), QStringLiteral("io-1")}));
    // A znr lists that meter's sampled datapoints: 21 only, because 22 was removed and 23 is not
    // sampled.
    controller->onRequestCountersData(QStringLiteral("2"), QStringLiteral("io-1"));
    ASSERT_EQ(datapoints.size(), 2);
    EXPECT_EQ(datapoints.at(0), (QVariantList{wire("datapoints^config^2^21^P1^1"), wire("^1"),
                                              QStringLiteral("21"), QStringLiteral("io-1")}));
    // The closing entry carries an empty text and id "-1".
    EXPECT_EQ(datapoints.at(1), (QVariantList{wire("datapoints^config^done"), QString(), QStringLiteral("-1"),
                                              QStringLiteral("io-1")}));
}

} // namespace
