/*
 * Drives a ZOVA2CountersController against a ScriptedMeterhub peer and reads its link state
 * through ZOVA2CountersControllerProbe, which touches the controller's members directly. SetUp
 * registers a capturing log engine and loads a minimal ini from a TestRoot. start builds the
 * controller and emits sigStart. startConnected also waits until the peer has accepted and the
 * controller reports a connection. Tests that loop over cases call startConnected on each pass and
 * end it by closing the peer and resetting the controller, so every pass starts with a fresh peer
 * and controller. RequestLinesTest seeds the counter database before starting and then asks the
 * controller to build lines for chosen meters.
 */
#include "core/localconfig.h"
#include "core/logengineregistry.h"
#include "core/logentry.h"
#include "meters/zova2counterscontroller.h"

#include "capturinglogengine.h"
#include "counterdbfixture.h"
#include "linepeer.h"
#include "qcoreappenvironment.h"
#include "scriptedmeterhub.h"
#include "sqlitefixture.h"
#include "testroot.h"
#include "waituntil.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <memory>
#include <set>

/*
 * The counters controller's link to meterhub against a scripted peer on 127.0.0.1:15010 (the test
 * runs in a network namespace of its own): connection and reconnection, one request at a time, the
 * answer timer, the queue and its hand-over from another thread, and the request lines it builds.
 */

/* The tests' view of the controller's link state. */
struct ZOVA2CountersControllerProbe
{
    using Controller = ZOVA2CountersController;

    // Copies only the texts of the requests still waiting, in queue order; a request already sent
    // is no longer in the queue, as AbortOvertakesTheQueue shows.
    static QStringList queuedLines(const Controller &c)
    {
        QStringList lines;
        for (const Controller::ControllerRequest &request : c.m_requestQueue)
            lines << request.line;
        return lines;
    }
    // Kind codes of the waiting requests, in the same order as queuedLines, so the two lists pair
    // up index by index.
    static QList<int> queuedKinds(const Controller &c)
    {
        QList<int> kinds;
        for (const Controller::ControllerRequest &request : c.m_requestQueue)
            kinds << request.kind;
        return kinds;
    }
    static bool requestPending(const Controller &c) { return c.m_requestPending; }
    // Sets the uuid that search answers are addressed to, without running a search; the abort test
    // uses it to see which client is told.
    static void setSearchClient(Controller &c, const QString &uuid) { c.m_searchClientUuid = uuid; }
    /* A sampling cycle that is reading the meter. */
    static void readInCycle(Controller &c, const ZOVA2CounterPtr &counter)
    {
        // Both fields together make the controller treat the outstanding request as part of a
        // cycle, so a time-out or loss fails this meter.
        c.m_samplingActive = true;
        c.m_currentCounter = counter;
    }
    static QSet<ZOVA2CounterPtr> failedCounters(const Controller &c) { return c.m_failedCounters; }
    static bool hasCurrentCounter(const Controller &c) { return !c.m_currentCounter.isNull(); }
    /* searchActive, configRequestPending, setupTestPending, smConfigPending. */
    static std::vector<bool> kindFlags(const Controller &c)
    {
        // The order matches the flags column of KindBitsTakeEffectWhenTheRequestIsSent; index 0 is
        // the search flag that the time-out tests read.
        return {c.m_searchActive, c.m_configRequestPending, c.m_setupTestPending, c.m_smConfigPending};
    }
    static QString keptRequestText(const Controller &c) { return c.m_keptRequestText; }
    static QString configRequestText(const Controller &c) { return c.m_configRequestText; }
    // Marks a meter's primary address as confirmed, so its request lines switch from the secondary
    // to the primary address where its row allows it.
    static void confirmPrimary(Controller &c, quint32 znr) { c.m_primConfirmed.insert(znr); }
    // Replaces the set of datapoint ids due this cycle; buildValuesRequest lists only the
    // registers whose ids are in it.
    static void setDue(Controller &c, const std::set<quint32> &ids) { c.m_dueDatapoints = ids; }
    // Lets valuesRequest point the controller at a meter without running a cycle.
    static void setCurrent(Controller &c, const ZOVA2CounterPtr &counter) { c.m_currentCounter = counter; }
    static int testAliveZnr(const Controller &c) { return c.m_testAliveZnr; }
};

namespace {

using Probe = ZOVA2CountersControllerProbe;

// Registered at static initialisation so that a QCoreApplication exists for every test; gtest
// takes ownership of the environment.
const auto *const kQtApp = ::testing::AddGlobalTestEnvironment(new QCoreAppEnvironment);

const QString kSep = QString(QChar(0x00AE));
const QString kIni = QStringLiteral("/var/opt/etc/zova2server.ini");

/* "^" stands for the separator "®". */
QString wire(const char *text)
{
    // Every caret becomes the separator, so a wire line built this way can never hold a literal
    // caret; for example, wire("SEARCH^END") gives SEARCH, the separator, END.
    return QString::fromUtf8(text).replace(QLatin1Char('^'), kSep);
}

class CountersControllerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The engine is registered before the controller exists; TearDown destroys the registry
        // only after the controller is gone.
        ASSERT_TRUE(LogEngineRegistry::registerEngine(&log));
        root.mkdir(QStringLiteral("/var/www/html/resources/data"));
        // Turns off the loading of Modbus templates for the controller under test.
        root.write(kIni, "[Database]\nload_modbus_templates=false\n");
        LocalConfig::load(root.file(kIni));
    }

    void TearDown() override
    {
        // The controller goes first, so its destructor still runs while the log engine is
        // registered.
        controller.reset();
        LogEngineRegistry::destroy();
    }

    void start()
    {
        // Emitting sigStart runs the start-up, which tries to connect to meterhub at once, as the
        // single connect debug line in the first test shows.
        controller = std::make_unique<ZOVA2CountersController>();
        emit controller->sigStart();
    }

    /* Started and connected to the scripted meterhub; with ready, also past system initialisation. */
    void startConnected(bool ready)
    {
        // The peer listens before start, so the first connection attempt finds it instead of
        // waiting for the reconnect timer.
        ASSERT_TRUE(meterhub.listen());
        start();
        ASSERT_TRUE(meterhub.waitForClient());
        // waitForClient only proves that the peer accepted; the controller learns of the
        // connection through its event loop, hence the poll.
        ASSERT_TRUE(waitUntil([this] { return controller->isConnected(); }));
        // This releases the request queue; without it requests only pile up, as
        // RequestsWaitForSystemInitialisationAndGoOneAtATime shows.
        if (ready)
            controller->onSystemInitCompleted();
    }

    TestRoot root;
    CapturingLogEngine log;
    ScriptedMeterhub meterhub;
    std::unique_ptr<ZOVA2CountersController> controller;
};

TEST_F(CountersControllerTest, ConnectsWhenMeterhubComesAndAgainAfterItLeft)
{
    // No peer listens yet, so the first attempt fails and logs exactly one connect line. The
    // reconnect timer then has to find the peer once it appears. After dropClient the controller
    // must notice the loss and reconnect by itself.
    start();
    EXPECT_TRUE(controller->isStarted());
    EXPECT_FALSE(controller->isConnected());
    EXPECT_EQ(
        log.countAtLevel(QStringLiteral("ZOVA2CountersController::onConnectToMeterhub : check connection, "
                                        "connecting to meterhub"),
                         LogEntry::Debug),
        1);

    ASSERT_TRUE(meterhub.listen());
    ASSERT_TRUE(meterhub.waitForClient()) << "the reconnect timer tries every 10000 ms";
    EXPECT_TRUE(waitUntil([this] { return controller->isConnected(); }));

    meterhub.dropClient();
    EXPECT_TRUE(waitUntil([this] { return !controller->isConnected(); }));
    ASSERT_TRUE(meterhub.waitForClient()) << "and again after meterhub has gone";
    EXPECT_TRUE(waitUntil([this] { return controller->isConnected(); }));
}

TEST_F(CountersControllerTest, RequestsWaitForSystemInitialisationAndGoOneAtATime)
{
    startConnected(false);
    controller->enqueueControllerRequest(QStringLiteral("FIRST"), 0);
    controller->enqueueControllerRequest(QStringLiteral("SECOND"), 0);
    EXPECT_TRUE(meterhub.quietFor(300)) << "nothing goes out before system initialisation";

    // Completing initialisation does not flush the two queued requests by itself; only the next
    // enqueue sends the head of the queue.
    controller->onSystemInitCompleted();
    EXPECT_TRUE(controller->isSystemInitCompleted());
    EXPECT_TRUE(meterhub.quietFor(300)) << "the queue waits for the next hand-over or answer";

    controller->enqueueControllerRequest(QStringLiteral("THIRD"), 0);
    // Each ACK or NACK releases the next request, so FIRST, SECOND and THIRD go out strictly in
    // order, whatever the answer says.
    EXPECT_EQ(meterhub.nextLine(), QStringLiteral("FIRST"));
    EXPECT_TRUE(meterhub.quietFor(300)) << "one request outstanding at a time";
    meterhub.answer(QStringLiteral("ACK"));
    EXPECT_EQ(meterhub.nextLine(), QStringLiteral("SECOND"));
    meterhub.answer(QStringLiteral("NACK"));
    EXPECT_EQ(meterhub.nextLine(), QStringLiteral("THIRD"));
    meterhub.answer(QStringLiteral("ACK"));
    // After the last answer the pending flag clears, so FOURTH finds the link idle.
    EXPECT_TRUE(waitUntil([this] { return !Probe::requestPending(*controller); }));
    EXPECT_TRUE(meterhub.quietFor(200));

    controller->enqueueControllerRequest(QStringLiteral("FOURTH"), 0);
    EXPECT_EQ(meterhub.nextLine(), QStringLiteral("FOURTH")) << "an idle link sends at once";
}

TEST_F(CountersControllerTest, KindBitsTakeEffectWhenTheRequestIsSent)
{
    struct Case
    {
        int kind;
        std::vector<bool> flags; // search, configuration, setup test, S0/M configuration
        bool kept;
    };
    // Read from the table: bit 0x4 keeps the line as kept request text; bit 0x1 sets the
    // configuration flag and stores the line as configuration text; 0x2 together with 0x4 sets the
    // search flag; 0x8 sets the setup test flag; 0x40 together with 0x4 sets the S0/M flag. For
    // example, 0x03 sets only the configuration flag and keeps nothing.
    const Case cases[] = {
        {0, {false, false, false, false}, false},   {4, {false, false, false, false}, true},
        {5, {false, true, false, false}, true},     {6, {true, false, false, false}, true},
        {8, {false, false, true, false}, false},    {0x44, {false, false, false, true}, true},
        {0x03, {false, true, false, false}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        startConnected(true);
        const QString line = QStringLiteral("REQUEST%1").arg(c.kind);
        controller->enqueueControllerRequest(line, c.kind);
        EXPECT_EQ(meterhub.nextLine(), line);
        EXPECT_EQ(Probe::kindFlags(*controller), c.flags);
        EXPECT_EQ(Probe::keptRequestText(*controller), c.kept ? line : QString());
        EXPECT_EQ(Probe::configRequestText(*controller), (c.kind & 1) ? line : QString());
        // Ends the pass, so the next startConnected listens and connects afresh.
        meterhub.close();
        controller.reset();
    }
}

TEST_F(CountersControllerTest, AbortOvertakesTheQueue)
{
    startConnected(true);
    // The search, kind 6, is outstanding; the abort, kind 4, goes out at once, ahead of QUEUED and
    // while an answer is still awaited. QUEUED waits for the search's end answer.
    controller->enqueueControllerRequest(wire("SEARCH^MBUS^2400^PA^1^250"), 6);
    EXPECT_EQ(meterhub.nextLine(), wire("SEARCH^MBUS^2400^PA^1^250"));
    controller->enqueueControllerRequest(QStringLiteral("QUEUED"), 0);
    controller->enqueueControllerRequest(QStringLiteral("ABORT"), 4);
    EXPECT_EQ(meterhub.nextLine(), QStringLiteral("ABORT")) << "sent while the search is awaited";
    EXPECT_EQ(Probe::queuedLines(*controller), QStringList{QStringLiteral("QUEUED")});
    meterhub.answer(wire("SEARCH^END"));
    EXPECT_EQ(meterhub.nextLine(), QStringLiteral("QUEUED"));
}

/* No search runs: the search client is told there is nothing to abort, meterhub hears nothing, and
 * the request behind the abort goes out. */
TEST_F(CountersControllerTest, AbortWithoutASearchAnswersTheSearchClient)
{
    startConnected(true);
    controller->enqueueControllerRequest(QStringLiteral("BUSY"), 0);
    ASSERT_EQ(meterhub.nextLine(), QStringLiteral("BUSY"));
    Probe::setSearchClient(*controller, QStringLiteral("uuid-7"));
    QSignalSpy answers(controller.get(), &ZOVA2CountersController::sigNewDataToGUIClient);
    // No search flag is set, so the abort is answered locally through sigNewDataToGUIClient,
    // addressed to the search client's uuid, and nothing is written to meterhub.
    controller->enqueueControllerRequest(QStringLiteral("ABORT"), 4);
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers.at(0).at(0).toString(), wire("search^end^nothing"));
    EXPECT_EQ(answers.at(0).at(1).toString(), QStringLiteral("uuid-7"));

    // BUSY is still awaited; the second abort is again answered locally and AFTER queues behind
    // it. The ACK for BUSY must then send AFTER.
    controller->enqueueControllerRequest(QStringLiteral("ABORT"), 4);
    controller->enqueueControllerRequest(QStringLiteral("AFTER"), 0);
    meterhub.answer(QStringLiteral("ACK"));
    EXPECT_EQ(meterhub.nextLine(), QStringLiteral("AFTER"))
        << "the link does not idle behind an answered abort";
    EXPECT_EQ(answers.size(), 2);
}

/* Outside a sampling cycle a request that gets no answer is given up after 20000 ms and the next
 * queued one goes out; the flags of its kind stay. */
TEST_F(CountersControllerTest, AnswerTimerGivesUpAfterTwentySeconds)
{
    startConnected(true);
    controller->enqueueControllerRequest(wire("SEARCH^MBUS^2400^PA^1^250"), 6);
    QElapsedTimer clock;
    clock.start();
    ASSERT_EQ(meterhub.nextLine(), wire("SEARCH^MBUS^2400^PA^1^250"));
    controller->enqueueControllerRequest(QStringLiteral("NEXT"), 0);
    // The extra 10000 ms only widens the wait for the line. The lower bound on the elapsed time
    // checks that it was the timer that released NEXT.
    EXPECT_EQ(meterhub.nextLine(ZOVA2CountersController::kAnswerTimeoutMs + 10000), QStringLiteral("NEXT"));
    // The timer may fire up to 5 % early (a coarse timer).
    EXPECT_GE(clock.elapsed(), ZOVA2CountersController::kAnswerTimeoutMs * 95 / 100 - 100);
    EXPECT_TRUE(Probe::kindFlags(*controller)[0]) << "the search flag stays until an answer clears it";
}

TEST_F(CountersControllerTest, TimeOutOrLossInASamplingCycleFailsTheMeterAndItsFollowUps)
{
    // Runs once with a time-out and once with a dropped connection while a GETVALS, kind 0x10, is
    // outstanding in a cycle. Of the queue 0x20, 0x10, 0, 0x20, the entries before the first kind
    // 0 are dropped, which leaves 0 and the later 0x20.
    for (const bool lost : {false, true}) {
        SCOPED_TRACE(lost ? "connection lost" : "time-out");
        startConnected(true);
        controller->enqueueControllerRequest(wire("GETVALS^MBUS^2400^PA^1"), 0x10);
        ASSERT_EQ(meterhub.nextLine(), wire("GETVALS^MBUS^2400^PA^1"));
        for (int kind : {0x20, 0x10, 0, 0x20})
            controller->enqueueControllerRequest(QStringLiteral("KIND%1").arg(kind), kind);
        // A meter object made for the test; readInCycle makes it the meter being read, so the
        // failure is recorded on it and read back through getReason.
        const ZOVA2CounterPtr meter = ZOVA2CounterPtr::create(ZOVA2Counter::BUS_MBUS, 1, QString());
        Probe::readInCycle(*controller, meter);

        if (lost) {
            meterhub.dropClient();
            ASSERT_TRUE(waitUntil([this] { return !controller->isConnected(); }));
        } else {
            // Calls the answer timer's slot by name instead of waiting 20000 ms; the results are
            // checked right after the call.
            ASSERT_TRUE(QMetaObject::invokeMethod(controller.get(), "onTimeout"));
        }
        EXPECT_EQ(meter->getReason(),
                  lost ? QStringLiteral("SERVICE_DISCONNECT") : QStringLiteral("SERVICE_TIMEOUT"));
        EXPECT_TRUE(Probe::failedCounters(*controller).isEmpty())
            << "the cycle went on: with no meter left it stored the failed one and ended";
        EXPECT_FALSE(Probe::hasCurrentCounter(*controller));
        EXPECT_EQ(Probe::queuedKinds(*controller), (QList<int>{0, 0x20}))
            << "only the follow-ups at the head go";
        meterhub.close();
        controller.reset();
    }
}

TEST_F(CountersControllerTest, ALostConnectionEndsWhatItsRequestsStarted)
{
    struct Case
    {
        int kind;
        size_t flag;
    };
    // Each case pairs a kind with the index of the flag it sets. A time-out comes first, then a
    // dropped connection, which must clear all four flags and the pending request.
    for (const Case &c : {Case{6, 0}, Case{5, 1}, Case{8, 2}, Case{0x44, 3}}) {
        SCOPED_TRACE(c.kind);
        startConnected(true);
        controller->enqueueControllerRequest(QStringLiteral("REQUEST"), c.kind);
        ASSERT_EQ(meterhub.nextLine(), QStringLiteral("REQUEST"));
        ASSERT_TRUE(QMetaObject::invokeMethod(controller.get(), "onTimeout"));
        EXPECT_EQ(Probe::kindFlags(*controller)[c.flag], c.kind == 6)
            << "a time-out leaves a search (a step may be slow); a GUI command is refused, a setup "
               "test counts as silent";

        meterhub.dropClient();
        ASSERT_TRUE(waitUntil([this] { return !controller->isConnected(); }));
        EXPECT_EQ(Probe::kindFlags(*controller), (std::vector<bool>{false, false, false, false}));
        EXPECT_FALSE(Probe::requestPending(*controller));
        meterhub.close();
        controller.reset();
    }
}

TEST_F(CountersControllerTest, AConnectionThatComesUpSendsTheWaitingRequest)
{
    // Initialisation is complete but no peer listens, so LOST is written to an unconnected client
    // and logged as an error. WAITING stays in the queue until a connection comes up, and is sent
    // then.
    start();
    controller->onSystemInitCompleted();
    controller->enqueueControllerRequest(QStringLiteral("LOST"), 0);
    EXPECT_GE(log.count(QStringLiteral("ZOVA2TcpClient: Error: TCP client disconnected!")), 1)
        << "a request sent while meterhub is away reaches no one";
    controller->enqueueControllerRequest(QStringLiteral("WAITING"), 0);
    EXPECT_EQ(Probe::queuedLines(*controller), QStringList{QStringLiteral("WAITING")});

    ASSERT_TRUE(meterhub.listen());
    ASSERT_TRUE(meterhub.waitForClient());
    EXPECT_EQ(meterhub.nextLine(), QStringLiteral("WAITING"));
}

/* The production-test server hands its requests over from its own thread. */
TEST_F(CountersControllerTest, RequestsFromAnotherThreadAreHandedIntoTheControllersThread)
{
    startConnected(true);
    QSignalSpy verifier(controller.get(), &ZOVA2CountersController::sigNewMessageToVerifier);
    // The enqueue calls run on a worker QThread. The queue is still empty after that thread has
    // finished, so the calls were handed to the controller's thread and take effect only once this
    // thread processes events.
    QThread *productionTest = QThread::create([this] {
        controller->enqueueControllerRequest(wire("TEST^MBUS^2400^RECEIVE"), 0);
        controller->enqueueControllerRequest(wire("TEST^MBUS^2400^TRANSMIT^hello"), 0);
    });
    productionTest->start();
    ASSERT_TRUE(productionTest->wait(5000));
    // QThread::create gives a thread that nobody owns, so it is deleted here once wait has
    // confirmed that it finished.
    delete productionTest;
    EXPECT_TRUE(Probe::queuedLines(*controller).isEmpty()) << "nothing touched the queue from that thread";

    EXPECT_EQ(meterhub.nextLine(), wire("TEST^MBUS^2400^RECEIVE"));
    meterhub.answer(QStringLiteral("ACK"));
    EXPECT_EQ(meterhub.nextLine(), wire("TEST^MBUS^2400^TRANSMIT^hello"));
    meterhub.answer(QStringLiteral("ACK"));
    // A third line, sent after both ACKs, is a received test message. It goes to the verifier
    // signal and is logged at debug level.
    meterhub.answer(wire("TEST^MBUS^RECEIVED^Hi there"));
    ASSERT_TRUE(waitUntil([&] { return verifier.size() == 1; }));
    EXPECT_EQ(verifier.at(0).at(0).toString(), wire("TEST^MBUS^RECEIVED^Hi there"));
    EXPECT_TRUE(
        log.has(wire("ZOVA2CountersController::onDataReceived : received: TEST^MBUS^RECEIVED^Hi there"),
                LogEntry::Debug));
}

/* Meters of the counter database for the request lines. */
class RequestLinesTest : public CountersControllerTest
{
protected:
    void SetUp() override
    {
        CountersControllerTest::SetUp();
        // Meter 1 holds its Modbus unit number in prim and meter 2 holds an address string there;
        // both use model EM 24, whose template is em24.json. Datapoints 11 to 13 belong to meter 1
        // with registers 102, 100 and 104, and datapoint 21 belongs to meter 2 with register 7.
        ASSERT_TRUE(execSql(
            root.file(kCounterDb),
            counterDbSchema()
                << QStringLiteral("INSERT INTO ModbusCounterModels (modelname,template) VALUES "
                                  "('EM 24','em24.json')")
                << QStringLiteral("INSERT INTO Counter (znr,address,prim,bus,devicetype,baud) VALUES "
                                  "(1,'127.0.0.1:5022:3',3,'MODBUS','EM 24',9600)")
                << QStringLiteral("INSERT INTO Counter (znr,address,prim,bus,devicetype,baud) VALUES "
                                  "(2,'ignored','127.0.0.1:5022:4','MODBUS','EM 24',9600)")
                << QStringLiteral("INSERT INTO Datapoints (id,znr,dpnr,register) VALUES (11,1,1,'102'),"
                                  "(12,1,2,'100'),(13,1,3,'104'),(21,2,1,'7')")
                << QStringLiteral("INSERT INTO Datapoints_extension (id) VALUES (11),(12),(13),(21)")));
        // There is no peer and no system initialisation, so requests queued by these tests stay in
        // the queue.
        start();
    }

    /* The GETVALS line of the meter with that id. */
    QString valuesRequest(quint32 znr)
    {
        // Only the id is set; the bus, address and datapoints of the line come from that id's rows
        // in the counter database.
        const ZOVA2CounterPtr counter = ZOVA2CounterPtr::create();
        counter->setZnr(znr);
        Probe::setCurrent(*controller, counter);
        return controller->buildValuesRequest();
    }

    /* An M-Bus meter row. */
    void addMbusMeter(quint32 znr, const char *address, int prim, int useSec = 0)
    {
        // The bus is MBUS and the baud 2400, which gives the GETVALS^MBUS^2400 prefix that the
        // cases expect.
        ASSERT_TRUE(execSql(root.file(kCounterDb),
                            {QStringLiteral("INSERT INTO Counter (znr,address,prim,bus,baud,use_sec) VALUES "
                                            "(%1,'%2',%3,'MBUS',2400,%4)")
                                 .arg(znr)
                                 .arg(QString::fromUtf8(address))
                                 .arg(prim)
                                 .arg(useSec)}));
    }
};

TEST_F(RequestLinesTest, ModbusValuesNameTheModelAndTheDueRegisters)
{
    // For meter 1 the due ids 11 and 12 give registers 102, then 100. Id 13 is not due and 21
    // belongs to meter 2, which gets register 7. Once only 21 is due, meter 1 has nothing due.
    Probe::setDue(*controller, {11, 12, 21});
    EXPECT_EQ(valuesRequest(1), wire("GETVALS^MODBUS^9600^PA^3^em24.json^REGISTER^102,100"))
        << "in ascending datapoint id";
    EXPECT_EQ(valuesRequest(2), wire("GETVALS^MODBUS^9600^PA^127.0.0.1:5022:4^em24.json^REGISTER^7"))
        << "a prim column that holds no number holds the address";
    Probe::setDue(*controller, {21});
    EXPECT_EQ(valuesRequest(1), QString()) << "no due datapoint, no request";
}

TEST_F(RequestLinesTest, MbusMetersByPrimaryAddressOnlyOnceConfirmed)
{
    struct Case
    {
        quint32 znr;
        const char *address;
        int prim;
        int useSec;
        const char *before;
        const char *confirmed;
    };
    // Before confirmation every row goes by its secondary address, as stored. After confirmation,
    // an address ending in a colon gets the primary number appended after PA, and other addresses
    // give PA with the number alone. Prim 0, prim 251 and use_sec 1 keep the secondary address.
    const Case cases[] = {
        {10, "10.0.0.1:10001:", 5, 0, "SA^10.0.0.1:10001:", "PA^10.0.0.1:10001:5"},
        {11, "12345678-ABC-1-7", 5, 0, "SA^12345678-ABC-1-7", "PA^5"},
        {12, ":12345678", 5, 0, "SA^:12345678", "PA^5"},
        {13, "12345678-ABC-1-7", 0, 0, "SA^12345678-ABC-1-7", "SA^12345678-ABC-1-7"},
        {14, "12345678-ABC-1-7", 251, 0, "SA^12345678-ABC-1-7", "SA^12345678-ABC-1-7"},
        {15, "12345678-ABC-1-7", 5, 1, "SA^12345678-ABC-1-7", "SA^12345678-ABC-1-7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.znr);
        addMbusMeter(c.znr, c.address, c.prim, c.useSec);
        EXPECT_EQ(valuesRequest(c.znr), wire("GETVALS^MBUS^2400^") + wire(c.before));
        Probe::confirmPrimary(*controller, c.znr);
        EXPECT_EQ(valuesRequest(c.znr), wire("GETVALS^MBUS^2400^") + wire(c.confirmed));
    }
}

TEST_F(RequestLinesTest, OtherBusesAndTextsThatWouldInjectAField)
{
    ASSERT_TRUE(execSql(
        root.file(kCounterDb),
        {QStringLiteral("INSERT INTO Counter (znr,address,prim,bus,baud) VALUES (30,'a',1,'SYSTEM',0)"),
         QStringLiteral("INSERT INTO Counter (znr,address,prim,bus,baud) VALUES (31,'a',1,'PROFIBUS',"
                        "9600)")}));
    // Bus SYSTEM gives no line, and the unknown bus PROFIBUS gives bus none with the baud and an
    // empty last field.
    EXPECT_EQ(valuesRequest(30), QString());
    EXPECT_EQ(valuesRequest(31), wire("GETVALS^none^9600^"));

    // The separator is written here as its UTF-8 bytes. This address and the one with a newline
    // are refused, each with one error naming the meter.
    addMbusMeter(32,
                 "12345678-ABC-1-7\xC2\xAE"
                 "EXIT",
                 5);
    addMbusMeter(33, "12345678-ABC-1-7\nEXIT", 5);
    for (quint32 znr : {32u, 33u}) {
        SCOPED_TRACE(znr);
        // Cleared so that the error count holds for this meter alone.
        log.clear();
        EXPECT_EQ(valuesRequest(znr), QString());
        EXPECT_EQ(
            log.countAtLevel(
                QStringLiteral("ZOVA2CountersController::buildValuesRequest : counter %1 skipped").arg(znr),
                LogEntry::Error),
            1);
    }
}

TEST_F(RequestLinesTest, PresenceTestsByBus)
{
    const auto meter = [](int bus, quint32 znr, int prim, const QString &address) {
        ZOVA2CounterPtr counter = ZOVA2CounterPtr::create(bus, prim, address);
        counter->setZnr(znr);
        counter->setBaud(2400);
        counter->setDeviceType(QStringLiteral("EM 24"));
        return counter;
    };
    Probe::confirmPrimary(*controller, 41);
    // Meter 40's own address A gives way to the secondary address passed as third argument. Meter
    // 41 is confirmed and its address ends in a colon, so its line takes PA with 5 appended.
    controller->sendTestAlive(meter(ZOVA2Counter::BUS_MBUS, 40, 5, QStringLiteral("A")), 4,
                              QStringLiteral("87654321-XYZ-1-7"));
    controller->sendTestAlive(meter(ZOVA2Counter::BUS_MBUS, 41, 5, QStringLiteral("10.0.0.1:10001:")), 4,
                              QString());
    controller->sendTestAlive(meter(ZOVA2Counter::BUS_MBUS, 42, 5, QStringLiteral("12345678-ABC-1-7")), 8,
                              QString());
    controller->sendTestAlive(meter(ZOVA2Counter::BUS_MBUS, 43, 0, QStringLiteral("11111111-ABC-1-7")), 8,
                              QString());
    // Modbus lines carry baud 0, whatever the meter's baud, and the template of its device type
    // from the database; prim -1 puts the address where the number goes.
    controller->sendTestAlive(meter(ZOVA2Counter::BUS_MODBUS, 44, 3, QStringLiteral("x")), 4, QString());
    controller->sendTestAlive(meter(ZOVA2Counter::BUS_MODBUS, 45, -1, QStringLiteral("127.0.0.1:5022:9")), 4,
                              QString());
    controller->sendTestAlive(meter(ZOVA2Counter::BUS_SYSTEM, 46, 3, QStringLiteral("y")), 0, QString());
    // The carriage return in this address keeps meter 47 out of the queue, so eight calls yield
    // seven lines.
    controller->sendTestAlive(meter(ZOVA2Counter::BUS_MBUS, 47, 0, QStringLiteral("a\rb")), 4, QString());

    EXPECT_EQ(
        Probe::queuedLines(*controller),
        (QStringList{
            wire("TESTALIVE^MBUS^2400^SA^87654321-XYZ-1-7"), wire("TESTALIVE^MBUS^2400^PA^10.0.0.1:10001:5"),
            wire("TESTALIVE^MBUS^2400^SA^12345678-ABC-1-7"), wire("TESTALIVE^MBUS^2400^SA^11111111-ABC-1-7"),
            wire("TESTALIVE^MODBUS^0^PA^3^em24.json"),
            wire("TESTALIVE^MODBUS^0^PA^127.0.0.1:5022:9^em24.json"), wire("TESTALIVE^SYSTEM^2400^SA^y")}));
    // Each queued request keeps the kind passed to sendTestAlive.
    EXPECT_EQ(Probe::queuedKinds(*controller), (QList<int>{4, 4, 8, 8, 4, 4, 0}));
    EXPECT_EQ(Probe::testAliveZnr(*controller), 42) << "the first meter tested by its secondary address";
}

} // namespace
