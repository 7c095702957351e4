/*
 * Drives ZOVA2CountersController's search and counter-setup steps directly, through a probe struct
 * that reads and sets the controller's members. Each test runs against real SQLite counter and
 * discovery databases built in SetUp, and against a scripted meterhub that the controller must be
 * connected to before any test starts. The tests set the controller state that a GUI command would
 * set, then call handleNewCounter or a setup step. They check the stored rows, the lines meterhub
 * receives and answers with, and the answers emitted toward the GUI client.
 */
#include "core/localconfig.h"
#include "core/logengineregistry.h"
#include "core/logentry.h"
#include "meters/zova2counterscontroller.h"

#include "capturinglogengine.h"
#include "counterdbfixture.h"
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
 * Meter search and counter setup on real counter databases: the meters a search reports and the
 * datapoints a DIZ configuration returns as they are stored, and the counter setup's own steps
 * (the addresses it walks, its requests, its answer) against a scripted meterhub on 127.0.0.1:15010
 * (the test runs in a network namespace of its own).
 */

/* The tests' hold on the state that the GUI commands and the answers set. */
struct ZOVA2CountersControllerProbe
{
    using Controller = ZOVA2CountersController;
    // The tests read the result as 0 for a stored search hit, the number of the first new
    // datapoint after a DIZ configuration (3 below), and -1 for a refused line.
    static int handleNewCounter(Controller &c, const QString &line) { return c.handleNewCounter(line); }
    // The rate stored in the baud column of each found meter: set to 9600 here, the discovery rows
    // then read 9600.
    static void setSearchBaud(Controller &c, int baud) { c.m_searchBaud = baud; }
    /* A DIZ configuration under way: its request, meter (-1: a found one), text and device type. */
    static void configureDiz(Controller &c, const QString &request, int znr, const QString &text, int type)
    {
        c.m_configRequestText = request;
        // znr -1 makes the controller look the meter up in the discovery database by the request's
        // address; a znr such as 1 names a meter of the counter database, and 99, which exists in
        // neither, is refused.
        c.m_dizConfigZnr = znr;
        c.m_dizConfigText = text;
        c.m_dizConfigType = type;
    }
    static void markDizConfigured(Controller &c, quint32 znr) { c.m_dizConfigured.insert(znr); }
    // After storing a configured meter's new datapoints, the controller takes it out of this set.
    static bool dizConfigured(const Controller &c, quint32 znr) { return c.m_dizConfigured.contains(znr); }
    static QString nextAddress(Controller &c, const QString &pattern, int offset)
    {
        // nextSecondaryAddress adds the offset to the eight-digit number of the pattern: 00000012
        // with -12 gives 00000000. -13 would go below zero and 99999999 with +1 would pass eight
        // digits, so both give an empty address, as does a pattern without four parts.
        c.m_setupPattern = pattern;
        c.m_setupOffset = offset;
        return c.nextSecondaryAddress();
    }
    static bool start(Controller &c, const QString &pattern, int oldBaud, int newBaud)
    {
        // Returns false, and sends meterhub nothing, for an identification number that is not
        // eight digits.
        return c.startCounterSetup(pattern, oldBaud, newBaud);
    }
    static void found(Controller &c, const QString &address)
    {
        // Files the address under the setup's old rate, as if a test at that rate had found it.
        c.m_setupFound.insert(c.m_setupOldBaud, address);
    }
    // Puts the walk in its phase after the rate change, so the next continueSetup ends the setup
    // and answers.
    static void useNewBaud(Controller &c) { c.m_setupUseNewBaud = true; }
    static void continueSetup(Controller &c) { c.continueCounterSetup(); }
    // This uuid comes back as the second element of each answer emitted toward the GUI.
    static void setConfigClient(Controller &c, const QString &uuid) { c.m_configClientUuid = uuid; }
    /* The answer timer runs out now. */
    static void timeOut(Controller &c) { c.onTimeout(); }
    static bool setupIdle(const Controller &c)
    {
        // Every setup field is back at its start value; the tests expect this after both an ack
        // and a nack.
        return c.m_setupPattern.isEmpty() && c.m_setupFound.isEmpty() && !c.m_setupUseNewBaud &&
               c.m_setupOffset == 0 && c.m_setupOldBaud == 0 && c.m_setupNewBaud == 0;
    }
};

namespace {

using Probe = ZOVA2CountersControllerProbe;

// Registered during static initialisation, so the Qt application exists before any fixture builds
// a controller.
const auto *const kQtApp = ::testing::AddGlobalTestEnvironment(new QCoreAppEnvironment);

const QString kSep = QString(QChar(0x00AE));
const QString kIni = QStringLiteral("/var/opt/etc/zova2server.ini");

/* "^" stands for the separator "®". */
QString wire(const char *text)
{
    return QString::fromUtf8(text).replace(QLatin1Char('^'), kSep);
}

class SearchAndSetupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The captured log lets a test count the error entries that a failed storage writes.
        ASSERT_TRUE(LogEngineRegistry::registerEngine(&log));
        // The configuration is loaded before the controller is built, which is when it could read
        // it.
        root.write(kIni, "[Database]\nload_modbus_templates=false\n");
        LocalConfig::load(root.file(kIni));
        root.mkdir(QStringLiteral("/var/www/html/resources/data"));
        // A configured DIZ meter (id 1) whose load profile starts at datapoint 3, with a stale 4.
        ASSERT_TRUE(execSql(
            root.file(kCounterDb),
            counterDbSchema()
                << QStringLiteral(
                       "INSERT INTO Counter (znr,address,prim,bus,devicetype,baud,config,first_lp_dp) "
                       "VALUES (1,'12345678-DIZ-1-2',0,'MBUS','4',2400,'2;15',3)")
                << QStringLiteral("INSERT INTO Datapoints (id,znr,dpnr,register,name,range) VALUES "
                                  "(11,1,1,'-1','Energy',1),(12,1,2,'-1','Power',1),(13,1,3,'-1','LP old',1),"
                                  "(14,1,4,'-1','LP stale',1)")
                << QStringLiteral("INSERT INTO Datapoints_extension (id) VALUES (11),(12),(13),(14)")));
        // A found meter with primary address 7 and two datapoints, no load profile yet.
        ASSERT_TRUE(execSql(
            root.file(kCounterDiscoveryDb),
            counterDiscoveryDbSchema()
                << QStringLiteral("INSERT INTO Counter (znr,address,prim,bus,devicetype,baud) VALUES "
                                  "(5,'87654321-DIZ-1-2',7,'MBUS','0',2400)")
                << QStringLiteral("INSERT INTO Datapoints (znr,dpnr,name) VALUES (5,1,'E'),(5,2,'P')")));
        // The scripted meterhub listens before sigStart, so the controller's first connection
        // attempt finds it.
        ASSERT_TRUE(meterhub.listen());
        controller = std::make_unique<ZOVA2CountersController>();
        // The tests read meterhub's lines one by one and expect silence between steps, so the
        // controller gets a quiet sampling clock.
        controller->setClock(quietSamplingClock());
        emit controller->sigStart();
        ASSERT_TRUE(meterhub.waitForClient());
        ASSERT_TRUE(waitUntil([this] { return controller->isConnected(); }));
        // Called only once the connection stands, as in a running server.
        controller->onSystemInitCompleted();
    }

    void TearDown() override
    {
        // The controller is destroyed first, while its log engine is still registered.
        controller.reset();
        LogEngineRegistry::destroy();
    }

    QList<QStringList> rows(const QString &db, const QString &sql) { return queryRows(root.file(db), sql); }

    TestRoot root;
    CapturingLogEngine log;
    ScriptedMeterhub meterhub;
    std::unique_ptr<ZOVA2CountersController> controller;
};

TEST_F(SearchAndSetupTest, FoundMetersGoToTheDiscoveryDatabaseWithTheSearchRate)
{
    // A search at 9600 Bd; the COUNTER line below carries primary address 3 and two DP groups of
    // name, factor, unit and register.
    Probe::setSearchBaud(*controller, 9600);
    const QString found = wire("COUNTER^3^11223344-ABC-1-7^DP^Energy^1^Wh^1^DP^Volume^0.01^m3^2");
    EXPECT_EQ(Probe::handleNewCounter(*controller, found), 0);
    // The second report of the same meter must not add rows: the query still returns exactly two
    // datapoints.
    EXPECT_EQ(Probe::handleNewCounter(*controller, found), 0) << "found again: its row is replaced";
    const QString sql =
        QStringLiteral("SELECT c.address,c.prim,c.baud,d.dpnr,d.name,d.register FROM Counter c, "
                       "Datapoints d WHERE d.znr=c.znr AND c.address='11223344-ABC-1-7' ORDER BY d.dpnr");
    EXPECT_EQ(rows(kCounterDiscoveryDb, sql), (QList<QStringList>{
                                                  {"11223344-ABC-1-7", "3", "9600", "1", "Energy", "1"},
                                                  {"11223344-ABC-1-7", "3", "9600", "2", "Volume", "2"},
                                              }));

    // With its Datapoints table gone, the discovery database can no longer store a meter.
    ASSERT_TRUE(execSql(root.file(kCounterDiscoveryDb), {QStringLiteral("DROP TABLE Datapoints")}));
    EXPECT_EQ(Probe::handleNewCounter(*controller, wire("COUNTER^4^55667788-ABC-1-7^DP^E^1^Wh^1")), 0)
        << "a meter that cannot be stored does not end the search";
    // The failure is logged once as an error, and handleNewCounter still returns 0.
    EXPECT_EQ(
        log.countAtLevel(
            QStringLiteral("ZOVA2CountersController::handleNewCounter : Database storage of counter failed!"),
            LogEntry::Error),
        1);
}

/*
 * The new datapoints of a configured meter replace those from its first load-profile datapoint on;
 * the meter's time is no datapoint, and a shorter profile leaves no stale datapoint behind.
 */
TEST_F(SearchAndSetupTest, DizDatapointsReplaceTheLoadProfileOfAConfiguredMeter)
{
    // Meter 1 is configured for profile text 1;15 and device type 5, replacing its 2;15 and type
    // 4.
    Probe::configureDiz(*controller, wire("DIZCONFIG^MBUS^2400^SA^12345678-DIZ-1-2^1^1"), 1,
                        QStringLiteral("1;15"), 5);
    Probe::markDizConfigured(*controller, 1);
    // The Time Stamp group has register 0, the meter's time; only LP energy becomes a datapoint,
    // numbered from first_lp_dp 3, so the old 3 and the stale 4 go.
    const QString line = wire("DATAPOINTS^SA^12345678-DIZ-1-2^DP^Time Stamp^1^^0^DP^LP energy^0.1^kWh^2");
    // 3 is the meter's first_lp_dp, where the new datapoints start.
    EXPECT_EQ(Probe::handleNewCounter(*controller, line), 3);
    EXPECT_EQ(rows(kCounterDb, QStringLiteral("SELECT dpnr,name FROM Datapoints WHERE znr=1 ORDER BY dpnr")),
              (QList<QStringList>{{"1", "Energy"}, {"2", "Power"}, {"3", "LP energy"}}));
    EXPECT_EQ(
        rows(kCounterDb, QStringLiteral("SELECT config,devicetype,first_lp_dp FROM Counter WHERE znr=1")),
        (QList<QStringList>{{"1;15", "5", "3"}}));
    EXPECT_FALSE(Probe::dizConfigured(*controller, 1)) << "the meter is reloaded into the controller";
}

/* A found meter without a load profile gets its new datapoints after its last one, also when there
 * is only one (the number of entries then equals the first new number); it is found by the primary
 * address behind the router part. */
TEST_F(SearchAndSetupTest, DizDatapointsOfAFoundMeterFollowItsLastDatapoint)
{
    // The address gw:10001:7 names primary address 7 after its last colon, which finds discovery
    // meter 5.
    Probe::configureDiz(*controller, wire("DIZCONFIG^MBUS^2400^PA^gw:10001:7^1^1"), -1,
                        QStringLiteral("1;15"), 4);
    const QString line = wire("DATAPOINTS^PA^gw:10001:7^DP^LP energy^0.1^kWh^2");
    // Meter 5 has datapoints 1 and 2, so the profile starts at 3 = 2 + 1.
    EXPECT_EQ(Probe::handleNewCounter(*controller, line), 3);
    EXPECT_EQ(rows(kCounterDiscoveryDb,
                   QStringLiteral("SELECT dpnr,name FROM Datapoints WHERE znr=5 ORDER BY dpnr")),
              (QList<QStringList>{{"1", "E"}, {"2", "P"}, {"3", "LP energy"}}));
    EXPECT_EQ(rows(kCounterDiscoveryDb, QStringLiteral("SELECT config,devicetype,first_lp_dp FROM Counter")),
              (QList<QStringList>{{"1;15", "4", "3"}}));
}

TEST_F(SearchAndSetupTest, DizDatapointsThatCannotBeStoredAreRefused)
{
    struct Case
    {
        const char *request;
        int znr;
        const char *line;
    };
    // In order: no datapoints, an unknown XP group, a request without an address, an unknown
    // secondary address, an unknown primary address and a meter number that no database holds.
    const Case cases[] = {
        {"DIZCONFIG^MBUS^2400^SA^12345678-DIZ-1-2^1^1", 1, "DATAPOINTS^SA^12345678-DIZ-1-2"},
        {"DIZCONFIG^MBUS^2400^SA^12345678-DIZ-1-2^1^1", 1, "DATAPOINTS^SA^12345678-DIZ-1-2^XP^E^1^Wh"},
        {"DIZCONFIG^MBUS^2400^SA", 1, "DATAPOINTS^SA^12345678-DIZ-1-2^DP^E^1^Wh^2"},
        {"DIZCONFIG^MBUS^2400^SA^99999999-DIZ-1-2^1^1", -1, "DATAPOINTS^SA^99999999-DIZ-1-2^DP^E^1^Wh^2"},
        {"DIZCONFIG^MBUS^2400^PA^9^1^1", -1, "DATAPOINTS^PA^9^DP^E^1^Wh^2"},
        {"DIZCONFIG^MBUS^2400^SA^12345678-DIZ-1-2^1^1", 99, "DATAPOINTS^SA^12345678-DIZ-1-2^DP^E^1^Wh^2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Probe::configureDiz(*controller, wire(c.request), c.znr, QStringLiteral("1;15"), 5);
        EXPECT_EQ(Probe::handleNewCounter(*controller, wire(c.line)), -1);
    }
    // No refused line changed anything: the counter database keeps its 4 datapoints and the
    // discovery database its 2.
    EXPECT_EQ(rows(kCounterDb, QStringLiteral("SELECT count(*) FROM Datapoints")),
              (QList<QStringList>{{"4"}}));
    EXPECT_EQ(rows(kCounterDiscoveryDb, QStringLiteral("SELECT count(*) FROM Datapoints")),
              (QList<QStringList>{{"2"}}));
}

TEST_F(SearchAndSetupTest, SetupWalksTheNeighbouringIdentificationNumbers)
{
    struct Case
    {
        const char *pattern;
        int offset;
        const char *address;
    };
    const Case cases[] = {
        {"00000012-ABC-01-02", 0, "00000012-ABC-01-02"},
        {"00000012-ABC-01-02", -1, "00000011-ABC-01-02"},
        {"00000012-ABC-01-02", 4, "00000016-ABC-01-02"},
        {"00000012-ABC-01-02", -12, "00000000-ABC-01-02"},
        {"00000012-ABC-01-02", -13, ""},
        {"99999999-ABC-01-02", 1, ""},
        {"12345678-ABC-1", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + std::to_string(c.offset));
        EXPECT_EQ(Probe::nextAddress(*controller, QString::fromLatin1(c.pattern), c.offset),
                  QString::fromLatin1(c.address));
    }
}

TEST_F(SearchAndSetupTest, SetupTestsChangesTheRateAndAnswersWithTheOtherMetersFound)
{
    // A seven-digit number, refused before meterhub hears anything.
    EXPECT_FALSE(Probe::start(*controller, QStringLiteral("1234567-ABC-1-7"), 2400, 9600))
        << "no eight-digit identification number";
    EXPECT_TRUE(meterhub.quietFor(100));

    ASSERT_TRUE(Probe::start(*controller, QStringLiteral("12345678-ABC-1-7"), 2400, 9600));
    // The walk starts at offset 0, the meter itself, at the old rate.
    EXPECT_EQ(meterhub.nextLine(), wire("TESTALIVE^MBUS^2400^SA^12345678-ABC-1-7"));
    Probe::continueSetup(*controller); // still at the old rate: the rate change is queued
    meterhub.answer(QStringLiteral("BUSY"));
    EXPECT_EQ(meterhub.nextLine(), wire("SETBAUD^MBUS^2400^SA^12345678-ABC-1-7^9600"));

    QSignalSpy answers(controller.get(), &ZOVA2CountersController::sigNewDataToGUIClient);
    Probe::setConfigClient(*controller, QStringLiteral("gui-1"));
    // The meter and three numbers below it, found in this order.
    for (const char *address :
         {"12345678-ABC-1-7", "12345677-ABC-1-7", "12345676-ABC-1-7", "12345675-ABC-1-7"})
        Probe::found(*controller, QString::fromLatin1(address));
    Probe::useNewBaud(*controller);
    Probe::continueSetup(*controller);
    ASSERT_EQ(answers.size(), 1);
    // The neighbours come out in reverse order of finding, the meter itself left out.
    EXPECT_EQ(answers.at(0),
              (QVariantList{wire("mbus^bd^ack^sa^12345675-ABC-1-7^12345676-ABC-1-7^12345677-ABC-1-7"),
                            QStringLiteral("gui-1")}))
        << "the last found first, without the meter itself";
    EXPECT_TRUE(Probe::setupIdle(*controller));

    // A second setup runs after the first one has left every field at its start value.
    ASSERT_TRUE(Probe::start(*controller, QStringLiteral("12345678-ABC-1-7"), 2400, 9600));
    Probe::found(*controller, QStringLiteral("12345678-ABC-1-7"));
    Probe::useNewBaud(*controller);
    Probe::continueSetup(*controller);
    // With just the meter found, the ack carries no sa list.
    EXPECT_EQ(answers.at(1).at(0), wire("mbus^bd^ack")) << "fewer than four found: no list";
}

/*
 * A test that gets no answer or a refusal counts as silent and the walk goes on; a rate change that
 * gets no answer or is refused ends the setup with the refusal.
 */
TEST_F(SearchAndSetupTest, SetupNeverWaitsForAnAnswerThatDoesNotCome)
{
    QSignalSpy answers(controller.get(), &ZOVA2CountersController::sigNewDataToGUIClient);
    Probe::setConfigClient(*controller, QStringLiteral("gui-1"));
    // Builds the test line for an eight-digit number with the pattern's ABC-1-7 suffix.
    auto test = [](const char *number) {
        return wire("TESTALIVE^MBUS^2400^SA^") + QLatin1String(number) + wire("-ABC-1-7");
    };

    ASSERT_TRUE(Probe::start(*controller, QStringLiteral("12345678-ABC-1-7"), 2400, 9600));
    // The meter itself answers, then offset -1 is tried.
    EXPECT_EQ(meterhub.nextLine(), test("12345678"));
    meterhub.answer(wire("TESTALIVE^ACK"));
    EXPECT_EQ(meterhub.nextLine(), test("12345677"));
    // No answer to 12345677: the walk leaves the numbers below and resumes at +3, counting down
    // toward +1.
    Probe::timeOut(*controller);
    EXPECT_EQ(meterhub.nextLine(), test("12345681")) << "silent: the walk turns upwards";
    meterhub.answer(QStringLiteral("BUSY"));
    EXPECT_EQ(meterhub.nextLine(), test("12345680"));
    meterhub.answer(wire("NACK^INVALID_ARGUMENT"));
    EXPECT_EQ(meterhub.nextLine(), test("12345679"));
    // The last number, +1, is refused, and the rate change follows.
    meterhub.answer(wire("TESTALIVE^BUSY"));
    EXPECT_EQ(meterhub.nextLine(), wire("SETBAUD^MBUS^2400^SA^12345678-ABC-1-7^9600"));
    // No answer to SETBAUD ends the setup with service_timeout.
    Probe::timeOut(*controller);
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers.at(0), (QVariantList{wire("mbus^bd^nack^service_timeout"), QStringLiteral("gui-1")}));
    EXPECT_TRUE(Probe::setupIdle(*controller));

    // The meter itself is silent: offsets 0, 4, 3, 2 and 1, then the rate change, refused.
    ASSERT_TRUE(Probe::start(*controller, QStringLiteral("12345678-ABC-1-7"), 2400, 9600));
    // With the meter silent, the walk resumes at +4 rather than +3 and counts down through +1.
    for (const char *number : {"12345678", "12345682", "12345681", "12345680", "12345679"}) {
        EXPECT_EQ(meterhub.nextLine(), test(number));
        meterhub.answer(wire("TESTALIVE^NACK^NO_ANSWER"));
    }
    EXPECT_EQ(meterhub.nextLine(), wire("SETBAUD^MBUS^2400^SA^12345678-ABC-1-7^9600"));
    // This refusal reaches the controller over the socket, so the nack is awaited rather than read
    // at once.
    meterhub.answer(QStringLiteral("BUSY"));
    ASSERT_TRUE(waitUntil([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers.at(1).at(0), wire("mbus^bd^nack^busy"));
    EXPECT_TRUE(Probe::setupIdle(*controller));
    // After the refusal the controller sends meterhub nothing more.
    EXPECT_TRUE(meterhub.quietFor(100));
}

} // namespace
