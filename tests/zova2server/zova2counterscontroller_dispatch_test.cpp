/*
 * Drives the counters controller's answer dispatcher through the CountersBench fixture. Each test
 * starts the controller against a scripted meterhub, queues request lines with a kind number,
 * feeds meterhub lines through reply, and then checks three things: the GUI answers, the pending
 * state Probe reads out, and the rows of the counter database. A second queued line such as "NEXT"
 * marks whether the link has moved on, because meterhub only receives it once the outstanding
 * request is settled. Where table cases share one controller, each case ends with nothing
 * outstanding, so the next starts from an idle link.
 */
#include "countersbench.h"
#include "qcoreappenvironment.h"

#include <QSignalSpy>

/*
 * The answer dispatcher against a scripted meterhub: each answer matched to the request it answers,
 * the GUI answers of every command family, refusals and time-outs, the counter database changes that
 * answers make, and the link going on afterwards.
 */

namespace {

using namespace countersbench;

// The namespace-scope initialiser registers QCoreAppEnvironment with gtest before main runs; the
// pointer is kept only so the registration happens.
const auto *const kQtApp = ::testing::AddGlobalTestEnvironment(new QCoreAppEnvironment);

// The secondary address that the request lines of these tests spell out in full.
const QString kMeter = QStringLiteral("12345678-ABC-1-7");

// Adds a synchronised send and a database lookup to CountersBench.
class DispatcherTest : public CountersBench
{
protected:
    /* Queues the request and waits until meterhub has it. */
    void send(const QString &line, int kind)
    {
        // The kind number travels with the line; the refusal and GUI answer tests below show it
        // selects which command family answers the GUI.
        controller->enqueueControllerRequest(wire(line), kind);
        // An ASSERT inside a void helper only returns from send, so a caller's later checks still
        // run after a mismatch.
        ASSERT_EQ(meterhub.nextLine(), wire(line));
    }

    QString counterColumn(quint32 znr, const QString &column) const
    {
        // Column and znr are formatted into the SQL text, so column must be a real column name of
        // Counter.
        const QList<QStringList> rows =
            queryRows(root.file(kCounterDb),
                      QStringLiteral("SELECT %1 FROM Counter WHERE znr = %2").arg(column).arg(znr));
        return rows.isEmpty() ? QStringLiteral("<none>") : rows.first().first();
    }
};

// Probe::fits only judges whether an answer belongs to a request; nothing is queued, so the cases
// cannot disturb each other.
TEST_F(DispatcherTest, ValuesLinesFitOnlyTheMeterThatWasAsked)
{
    struct Case
    {
        const char *request;
        const char *answer;
        bool fits;
    };
    const Case cases[] = {
        {"GETVALS^MBUS^2400^SA^10.0.0.1:10001:12345678-ABC-1-7", "CNTRVALS^MBUS^SA^12345678-ABC-1-7^PA^5^V^1",
         true},
        {"GETVALS^MBUS^2400^SA^12345678-ABC-1-7", "CNTRVALS^MBUS^SA^87654321-ABC-1-7^V^1", false},
        {"GETVALS^MBUS^2400^PA^10.0.0.1:10001:5", "CNTRVALS^MBUS^PA^5^V^1", true},
        {"GETVALS^MBUS^2400^PA^5", "CNTRVALS^MBUS^PA^9^V^1", false},
        {"GETVALS^MBUS^2400^PA^5", "CNTRVALS^MBUS^SA^12345678-ABC-1-7^V^1", false},
        {"GETVALS^MBUS^2400^PA^5", "CNTRVALS^MBUS^SA^5^V^1", false},
        {"GETVALS^MBUS^2400^SA^12345678", "CNTRVALS^MBUS^PA^12345678^V^1", false},
        {"GETVALS^MBUS^2400^pa^5", "CNTRVALS^MBUS^PA^5^V^1", true},
        {"GETVALS^MODBUS^0^PA^3^em24.json^REGISTER^100", "CNTRVALS^MODBUS^PA^3^100^1", true},
        {"GETVALS^MODBUS^0^PA^3^em24.json^REGISTER^100", "CNTRVALS^MODBUS^PA^4^100^1", false},
        {"GETVALS^MODBUS^0^PA^127.0.0.1:5022:4^em24.json^REGISTER^7",
         "CNTRVALS^MODBUS^PA^127.0.0.1:5022:4^7^1", true},
        {"GETVALS^MBUS^2400^PA^3", "CNTRVALS^MODBUS^PA^3^100^1", false},
        {"GETVALS^MBUS^2400^SA^12345678-ABC-1-7", "GETVALS^NACK^MBUS^SA^12345678-ABC-1-7^NO_ANSWER", true},
        {"GETVALS^MBUS^2400^SA^12345678-ABC-1-7", "TESTALIVE^ACK", false},
        {"GETVALS^MBUS^2400^SA^12345678-ABC-1-7", "BUSY", true},
        {"TESTALIVE^MBUS^2400^SA^12345678-ABC-1-7", "TESTALIVE^BUSY", true},
        {"TESTALIVE^MBUS^2400^SA^12345678-ABC-1-7", "NACK", true},
        {"ASSIGN^MBUS^2400^5^12345678-ABC-1-7", "SETBAUD^ACK", false},
        {"DIZCONFIG^MBUS^2400^PA^5^1^2", "DATAPOINTS^PA^5^DP^Energy^1^kWh^1", false},
        {"SEARCH^MBUS^2400^PA^1^250", "DIZCONFIG^ACK", false},
        {"TEST^MBUS^2400^RECEIVE", "ACK", true},
        {"LOGLEVEL^INFO", "ERROR: unknown reason", true},
    };
    startController();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request + std::string(" <- ") + c.answer);
        EXPECT_EQ(Probe::fits(*controller, wire(c.request), wire(c.answer)), c.fits);
    }
}

/* Late and unsolicited lines leave the wait alone; the answer of the request ends it. */
TEST_F(DispatcherTest, ForeignLinesAreDroppedAndEventsDoNotEndTheWait)
{
    // The spy counts lines handed to the production-test verifier.
    startController();
    QSignalSpy verifier(controller.get(), &ZOVA2CountersController::sigNewMessageToVerifier);
    ZOVA2CounterPtr meter = ZOVA2CounterPtr::create(ZOVA2Counter::BUS_MBUS, 5, kMeter);
    meter->setZnr(7);
    meter->setBaud(2400);
    // sendTestAlive builds the SA request itself from the meter's address and the baud rate 2400.
    controller->sendTestAlive(meter, 4, QString());
    ASSERT_EQ(meterhub.nextLine(), wire("TESTALIVE^MBUS^2400^SA^12345678-ABC-1-7"));
    // NEXT is queued behind the presence test and only shows up at meterhub once that test is
    // answered.
    controller->enqueueControllerRequest(QStringLiteral("NEXT"), 0);

    // An ACK of another command neither fits nor ends the wait; it is logged once at error level.
    reply(QStringLiteral("DIZCONFIG^ACK"));
    // A TEST line is forwarded to the verifier without ending the wait.
    reply(QStringLiteral("TEST^MBUS^RECEIVED^Hi"));
    EXPECT_TRUE(Probe::requestPending(*controller)) << "still waiting for the presence test";
    EXPECT_TRUE(meterhub.quietFor(200));
    EXPECT_EQ(verifier.size(), 1);
    EXPECT_EQ(log.countAtLevel(QStringLiteral("ZOVA2CountersController::parseAndDispatchControllerMessage : "
                                              "answer '") +
                                   wire("DIZCONFIG^ACK"),
                               LogEntry::Error),
              1);

    // The matching answer ends the wait: the GUI gets it in lower case, and NEXT goes out.
    reply(QStringLiteral("TESTALIVE^ACK"));
    EXPECT_EQ(guiAnswers(), QStringList{wire("testalive^ack")});
    EXPECT_EQ(meterhub.nextLine(), QStringLiteral("NEXT"));
    // Answers NEXT so that nothing is outstanding when the late line arrives.
    reply(QStringLiteral("ACK"));

    // Arrives with no request outstanding.
    reply(QStringLiteral("TESTALIVE^ACK"));
    EXPECT_TRUE(guiAnswers().isEmpty()) << "a late answer with nothing outstanding is dropped";
}

/* A "TEST" line goes to the production-test server also while the request outstanding takes any
 * line as its answer: the wait goes on until that answer. */
TEST_F(DispatcherTest, ATestLineEndsNoWait)
{
    startController();
    QSignalSpy verifier(controller.get(), &ZOVA2CountersController::sigNewMessageToVerifier);
    // Kind 0: a TEST transmit whose wait is ended by whatever line comes next, except a TEST line.
    send(QStringLiteral("TEST^MBUS^2400^TRANSMIT^Hi"), 0);
    controller->enqueueControllerRequest(QStringLiteral("NEXT"), 0);
    // Goes to the verifier but leaves the transmit outstanding.
    reply(QStringLiteral("TEST^MBUS^RECEIVED^Hi"));
    EXPECT_EQ(verifier.size(), 1);
    EXPECT_TRUE(meterhub.quietFor(200)) << "the next request waits for the answer";
    // Any other line counts as the transmit's answer and releases NEXT.
    reply(QStringLiteral("ACK"));
    EXPECT_EQ(meterhub.nextLine(), QStringLiteral("NEXT"));
}

/*
 * An abort is owed one "ACK". Sent on an idle link it is the request waited for, and its "ACK" ends
 * that wait; an abort whose connection was lost is owed nothing on the next one. Either way the
 * "ACK" of the request after it is that request's answer.
 */
TEST_F(DispatcherTest, AnAbortIsOwedOneAcknowledgeOnItsOwnConnection)
{
    startController();
    // The first round is answered with ACK; the second loses the connection before the abort is
    // acknowledged.
    for (const bool lost : {false, true}) {
        SCOPED_TRACE(lost ? "connection lost before the acknowledge" : "acknowledged");
        // Kind 4 on an idle link, so the abort itself is the request being waited for.
        send(QStringLiteral("ABORT"), 4);
        // Queued behind the abort; the "tm^config" GUI answer below ties it to kind 5.
        controller->enqueueControllerRequest(wire(QStringLiteral("TMCONFIG^MBUS^2400^PA^5^1^0")), 5);
        if (lost) {
            // Dropping the client, waiting for the controller to notice, and reconnecting gives
            // the abort a new connection on which no ACK is owed.
            meterhub.dropClient();
            ASSERT_TRUE(waitUntil([this] { return !controller->isConnected(); }));
            Probe::reconnect(*controller);
            ASSERT_TRUE(meterhub.waitForClient());
        } else {
            reply(QStringLiteral("ACK"));
        }
        // Whichever branch ran, TMCONFIG goes out next and the following ACK is its answer, not
        // the abort's.
        ASSERT_EQ(meterhub.nextLine(), wire(QStringLiteral("TMCONFIG^MBUS^2400^PA^5^1^0")));
        reply(QStringLiteral("ACK"));
        EXPECT_EQ(guiAnswers(), QStringList{wire(QStringLiteral("tm^config^ack"))});
        EXPECT_FALSE(Probe::requestPending(*controller));
    }
}

TEST_F(DispatcherTest, SearchLinesReachTheSearchClientUntilTheSearchEnds)
{
    startController();
    // The search client id comes back as the second argument of every search GUI answer.
    Probe::setSearchClient(*controller, QStringLiteral("search-1"));
    for (const bool found : {true, false}) {
        SCOPED_TRACE(found ? "a meter found" : "nothing found");
        // Kind 6 marks the search request.
        send(QStringLiteral("SEARCH^MBUS^2400^PA^1^250"), 6);
        controller->enqueueControllerRequest(QStringLiteral("NEXT"), 0);
        // START produces no GUI answer; only PROGRESS and END are recorded below.
        reply(QStringLiteral("SEARCH^START"));
        reply(QStringLiteral("SEARCH^PROGRESS^7"));
        if (found)
            reply(QStringLiteral("COUNTER^5^12345678-ABC-1-7^DP^Volume^1^m3^1"));
        // Until END arrives, NEXT stays queued even though lines keep arriving.
        EXPECT_TRUE(meterhub.quietFor(200)) << "the search holds the link";
        reply(QStringLiteral("SEARCH^END"));
        EXPECT_EQ(meterhub.nextLine(), QStringLiteral("NEXT"));
        reply(QStringLiteral("ACK"));

        // Each recorded entry holds the answer line as its first argument and the client as its
        // second.
        ASSERT_EQ(gui->size(), 2);
        EXPECT_EQ(gui->at(0).at(0).toString(), wire("search^progress^7"));
        EXPECT_EQ(gui->at(1).at(0).toString(), found ? wire("search^end") : wire("search^end^nothing"));
        EXPECT_EQ(gui->at(1).at(1).toString(), QStringLiteral("search-1"));
        EXPECT_FALSE(Probe::searchActive(*controller));
        // Clears the recorded answers so that the second round counts only its own.
        gui->clear();
    }
}

TEST_F(DispatcherTest, AGuiRequestWithoutAnswerIsRefusedInItsCommandFamily)
{
    struct Case
    {
        const char *request;
        int kind;
        int dataZnr;
        // Null where the time-out is answered to nobody.
        const char *refusal; // none for requests of the sampling cycle
    };
    // Reading the table: the same GETVALS is refused as "data^12^nack" when data request 12 is
    // pending. Without one it is refused as "tm^config^nack" for kind 5, or as "smconfig^nack" for
    // kind 0x44. FREEZE of kind 0 stays silent.
    const Case cases[] = {
        {"GETVALS^MBUS^2400^SA^12345678-ABC-1-7", 5, 12, "data^12^nack"},
        {"GETVALS^MBUS^2400^PA^5", 5, -1, "tm^config^nack"},
        {"GETVALS^MBUS^2400^pa^5", 0x44, -1, "smconfig^nack"},
        {"TMCONFIG^MBUS^2400^PA^5^1^0", 5, -1, "tm^config^nack"},
        {"DIZCONFIG^MBUS^2400^PA^5^1^2", 5, -1, "diz^config^nack"},
        {"DIZGETCLOCK^MBUS^2400^PA^5^1^0", 5, -1, "diz^clock^nack"},
        {"TESTALIVE^MBUS^2400^PA^5", 4, -1, "testalive^nack"},
        {"ASSIGN^MBUS^2400^6^12345678-ABC-1-7", 4, -1, "mbus^pa^nack"},
        {"FREEZE^MBUS^2400^0x36 0x12 0x4d 0x3c", 0, -1, nullptr},
    };
    startController();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        // -1 means no data request is pending before the send.
        Probe::setDataRequest(*controller, c.dataZnr);
        send(QString::fromUtf8(c.request), c.kind);
        controller->enqueueControllerRequest(QStringLiteral("NEXT"), 0);
        // Fires the time-out at once instead of waiting out its period.
        Probe::timeOut(*controller);
        EXPECT_EQ(guiAnswers(), c.refusal ? QStringList{wire(c.refusal)} : QStringList());
        // A time-out clears each pending flag and the data request, whichever family it was.
        EXPECT_FALSE(Probe::configRequestPending(*controller));
        EXPECT_FALSE(Probe::smConfigPending(*controller));
        EXPECT_EQ(Probe::dataRequestZnr(*controller), -1);
        EXPECT_EQ(meterhub.nextLine(), QStringLiteral("NEXT")) << "the link goes on";
        reply(QStringLiteral("ACK"));
    }
}

TEST_F(DispatcherTest, BusyNackAndAckAnswerTheGuiByTheRequestTheyRefuse)
{
    struct Case
    {
        const char *request;
        int kind;
        const char *answer;
        const char *gui; // none when the GUI hears nothing
    };
    // A BUSY on a presence test reaches the GUI as "busy", but the same BUSY on a kind 5 GETVALS
    // does not. TEST's NACK becomes "error^nack", while its ACK and a kind 0x10 NACK are not
    // answered to the GUI.
    const Case cases[] = {
        {"TESTALIVE^MBUS^2400^PA^5", 4, "BUSY", "busy"},
        {"GETVALS^MBUS^2400^PA^5", 5, "BUSY", nullptr},
        {"TMCONFIG^MBUS^2400^PA^5^1^0", 5, "NACK", "tm^config^nack"},
        {"TMCONFIG^MBUS^2400^PA^5^1^0", 5, "ACK", "tm^config^ack"},
        {"TEST^MBUS^2400^RECEIVE", 0, "NACK", "error^nack"},
        {"TEST^MBUS^2400^RECEIVE", 0, "ACK", nullptr},
        {"GETVALS^MBUS^2400^PA^5", 0x10, "NACK", nullptr},
    };
    startController();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.request) + " <- " + c.answer);
        send(QString::fromUtf8(c.request), c.kind);
        reply(QString::fromUtf8(c.answer));
        EXPECT_EQ(guiAnswers(), c.gui ? QStringList{wire(c.gui)} : QStringList());
        EXPECT_FALSE(Probe::configRequestPending(*controller));
        // BUSY, NACK and ACK each end the request they answer.
        EXPECT_FALSE(Probe::requestPending(*controller));
    }
}

/* Only a SETBAUD acknowledgement with four or more addresses found turns the setup to the new baud
 * rate; an address assignment is always answered to the GUI. */
TEST_F(DispatcherTest, AnAssignAcknowledgementNeverMovesTheCounterSetup)
{
    // Four distinct secondary addresses; a case's found count takes the first found of them.
    const QStringList four = {QStringLiteral("12345678-ABC-1-7"), QStringLiteral("12345677-ABC-1-7"),
                              QStringLiteral("12345676-ABC-1-7"), QStringLiteral("12345675-ABC-1-7")};
    struct Case
    {
        const char *request;
        const char *answer;
        int found;
        const char *gui;
        int foundAfter;
        bool newBaud;
    };
    // Reading the table: SETBAUD^ACK with one address found answers "mbus^bd^ack" and leaves the
    // count at 1. With four found it answers nothing, drops the count to 0 and turns on the new
    // baud rate. ASSIGN answers are always passed to the GUI and keep the count at 4. A foundAfter
    // of -1 skips the count check.
    const Case cases[] = {
        {"ASSIGN^MBUS^2400^6^12345678-ABC-1-7", "ASSIGN^ACK", 4, "mbus^pa^ack", 4, false},
        {"ASSIGN^MBUS^2400^6^12345678-ABC-1-7", "ASSIGN^NACK^NO_ANSWER", 4, "mbus^pa^nack^no_answer", 4,
         false},
        {"SETBAUD^MBUS^2400^SA^12345678-ABC-1-7^9600", "SETBAUD^ACK", 1, "mbus^bd^ack", 1, false},
        {"SETBAUD^MBUS^2400^SA^12345678-ABC-1-7^9600", "SETBAUD^ACK", 4, nullptr, 0, true},
        {"SETBAUD^MBUS^2400^SA^12345678-ABC-1-7^9600", "SETBAUD^NACK^NO_ANSWER", 1, "mbus^bd^nack^no_answer",
         -1, false},
    };
    startController();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.request) + " <- " + c.answer);
        // Seeds the setup with 2400 and the first c.found addresses.
        Probe::setSetup(*controller, 0, 2400, four.mid(0, c.found));
        send(QString::fromUtf8(c.request),
             QString::fromUtf8(c.request).startsWith(QLatin1String("ASSIGN")) ? 4 : 0);
        reply(QString::fromUtf8(c.answer));
        EXPECT_EQ(guiAnswers(), c.gui ? QStringList{wire(c.gui)} : QStringList());
        if (c.foundAfter >= 0) {
            EXPECT_EQ(Probe::setupFoundCount(*controller), c.foundAfter);
        }
        EXPECT_EQ(Probe::setupUseNewBaud(*controller), c.newBaud);
        // Empties the setup so that the next case starts without one.
        Probe::setSetup(*controller, 0, 0, {});
    }
}

/* With more than four addresses found and none left to test, stepping the offset never reached 0:
 * the walk ends there and the setup goes on with the rate change. */
TEST_F(DispatcherTest, TheSetupWalkEndsWhenNoAddressIsLeftToTest)
{
    startController();
    // Five addresses, more than the four at which a SETBAUD ACK moves the setup on.
    Probe::setSetup(*controller, -1, 2400,
                    {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d"),
                     QStringLiteral("e")});
    // The pattern's address is the one the rate change below is sent to.
    Probe::setSetupPattern(*controller, QStringLiteral("00000000-ABC-1-7"));
    // Kind 8 marks a presence test of the setup walk.
    send(QStringLiteral("TESTALIVE^MBUS^2400^SA^00000004-ABC-1-7"), 8);
    reply(QStringLiteral("TESTALIVE^NACK^NO_ANSWER"));
    // Only the start of the line is checked: SETBAUD to the pattern address, with the new rate
    // after it.
    EXPECT_TRUE(meterhub.nextLine().startsWith(wire("SETBAUD^MBUS^2400^SA^00000000-ABC-1-7^")));
    // The five addresses found are kept while the rate change runs.
    EXPECT_EQ(Probe::setupFoundCount(*controller), 5);
}

TEST_F(DispatcherTest, AGuiPresenceTestIsTriedAgainByPrimaryAddress)
{
    // Meter 7 has use_sec 0 and meter 8 has use_sec 1; they differ in nothing else the retry could
    // depend on.
    counterSql(
        {QStringLiteral("INSERT INTO Counter (znr,address,prim,bus,baud,use_sec) VALUES "
                        "(7,'12345678-ABC-1-7',5,'MBUS',2400,0),(8,'87654321-ABC-1-7',5,'MBUS',2400,1)"),
         QStringLiteral("INSERT INTO Datapoints (id,znr,dpnr) VALUES (71,7,1),(81,8,1)"),
         QStringLiteral("INSERT INTO Datapoints_extension (id) VALUES (71),(81)")});
    startController();
    const auto meter = [](quint32 znr, const QString &address) {
        ZOVA2CounterPtr counter = ZOVA2CounterPtr::create(ZOVA2Counter::BUS_MBUS, 5, address);
        counter->setZnr(znr);
        counter->setBaud(2400);
        return counter;
    };
    controller->sendTestAlive(meter(7, kMeter), 4, QString());
    ASSERT_EQ(meterhub.nextLine(), wire("TESTALIVE^MBUS^2400^SA^12345678-ABC-1-7"));
    // The SA test of meter 7 fails and is retried by its primary address 5 without telling the
    // GUI.
    reply(QStringLiteral("TESTALIVE^NACK^NO_ANSWER"));
    EXPECT_TRUE(guiAnswers().isEmpty()) << "the retry's answer is the one answered";
    EXPECT_EQ(meterhub.nextLine(), wire("TESTALIVE^MBUS^2400^PA^5"));
    EXPECT_EQ(Probe::primRetry(*controller), QSet<quint32>{7});

    // The answer names PA 6. That address is written to the prim column, and the GUI gets a plain
    // "testalive^ack".
    reply(QStringLiteral("TESTALIVE^ACK^PA^6"));
    EXPECT_EQ(guiAnswers(), QStringList{wire("testalive^ack")});
    EXPECT_TRUE(Probe::primRetry(*controller).isEmpty());
    EXPECT_EQ(Probe::primConfirmed(*controller), QSet<quint32>{7});
    EXPECT_EQ(counterColumn(7, QStringLiteral("prim")), QStringLiteral("6"))
        << "the address it answered with";
    // 0 means that no presence test is being tracked any longer.
    EXPECT_EQ(Probe::testAliveZnr(*controller), 0);

    controller->sendTestAlive(meter(8, QStringLiteral("87654321-ABC-1-7")), 4, QString());
    ASSERT_EQ(meterhub.nextLine(), wire("TESTALIVE^MBUS^2400^SA^87654321-ABC-1-7"));
    // Meter 8 is not retried; its NACK goes straight to the GUI.
    reply(QStringLiteral("TESTALIVE^NACK^NO_ANSWER"));
    EXPECT_EQ(guiAnswers(), QStringList{wire("testalive^nack")})
        << "a meter that keeps its secondary address";
}

/* The meter of a DIZ configuration: device type 4 with load-profile datapoints from number 3 on. */
class DizConfigTest : public DispatcherTest
{
protected:
    // Every test of this fixture starts with meter 9 stored, with first_lp_dp 3 and datapoints 1
    // to 4, and with the controller already running.
    void SetUp() override
    {
        DispatcherTest::SetUp();
        counterSql(
            {QStringLiteral("INSERT INTO Counter (znr,address,prim,bus,devicetype,baud,config,first_lp_dp) "
                            "VALUES (9,'12345678-ABC-1-7',5,'MBUS','4',2400,'',3)"),
             QStringLiteral(
                 "INSERT INTO Datapoints (id,znr,dpnr) VALUES (91,9,1),(92,9,2),(93,9,3),(94,9,4)"),
             QStringLiteral("INSERT INTO Datapoints_extension (id) VALUES (91),(92),(93),(94)")});
        startController();
    }

    int datapointCount() const
    {
        return queryRows(root.file(kCounterDb), QStringLiteral("SELECT id FROM Datapoints WHERE znr = 9"))
            .size();
    }
};

TEST_F(DizConfigTest, ARefusedConfigurationIsNeverStored)
{
    struct Case
    {
        const char *answer;
        const char *gui;
        bool stored;
    };
    const Case cases[] = {
        {"DIZCONFIG^NACK^NO_ANSWER", "diz^config^nack^no_answer", false},
        {"DIZCONFIG^ACK", "diz^config^ack^0", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        // Seeds a pending DIZ configuration for meter 9 with type 5 and text "0;15"; these are the
        // values that are stored once acknowledged.
        Probe::setDizConfig(*controller, 9, 5, QStringLiteral("0;15"));
        send(QStringLiteral("DIZCONFIG^MBUS^2400^SA^12345678-ABC-1-7^2^0"), 5);
        reply(QString::fromUtf8(c.answer));
        EXPECT_EQ(guiAnswers(), QStringList{wire(c.gui)});
        EXPECT_EQ(counterColumn(9, QStringLiteral("devicetype")),
                  c.stored ? QStringLiteral("5") : QStringLiteral("4"));
        EXPECT_EQ(counterColumn(9, QStringLiteral("config")), c.stored ? QStringLiteral("0;15") : QString());
        // Storing removes the datapoints numbered from first_lp_dp 3 on: 4 rows become 2.
        EXPECT_EQ(datapointCount(), c.stored ? 2 : 4) << "the load-profile datapoints go with the profile";
        EXPECT_EQ(Probe::dizConfigZnr(*controller), -1);
        EXPECT_FALSE(Probe::configRequestPending(*controller));
    }
}

TEST_F(DizConfigTest, LoadProfileDatapointsAreFetchedAfterTheAcknowledgement)
{
    // The "2" of "2;15" is the load-profile count; it reappears as the last field of the request
    // and of the DATAPOINTS request that follows the ACK.
    Probe::setDizConfig(*controller, 9, 5, QStringLiteral("2;15"));
    send(QStringLiteral("DIZCONFIG^MBUS^2400^SA^12345678-ABC-1-7^2^2"), 5);
    reply(QStringLiteral("DIZCONFIG^ACK"));
    EXPECT_EQ(meterhub.nextLine(), wire("DATAPOINTS^MBUS^2400^SA^12345678-ABC-1-7^2"));
    // No GUI answer until the datapoints have come in.
    EXPECT_TRUE(guiAnswers().isEmpty());
    reply(QStringLiteral("DATAPOINTS^NACK^NO_ANSWER"));
    EXPECT_EQ(guiAnswers(), QStringList{wire("diz^config^nack")}) << "no datapoints came";

    // Without its last two fields the request gives the ACK nothing to count, so the answer is
    // "nothing".
    send(QStringLiteral("DIZCONFIG^MBUS^2400^SA^12345678-ABC-1-7"), 5);
    reply(QStringLiteral("DIZCONFIG^ACK"));
    EXPECT_EQ(guiAnswers(), QStringList{wire("diz^config^nack^nothing")}) << "a request without its count";
}

TEST_F(DizConfigTest, AConfigurationThatCannotBeStoredIsRefused)
{
    // Meter 99 has no row, so the ACK cannot be stored and is refused.
    Probe::setDizConfig(*controller, 99, 5, QStringLiteral("0;15"));
    send(QStringLiteral("DIZCONFIG^MBUS^2400^SA^12345678-ABC-1-7^2^0"), 5);
    reply(QStringLiteral("DIZCONFIG^ACK"));
    EXPECT_EQ(guiAnswers(), QStringList{wire("diz^config^nack")}) << "no such meter";

    ASSERT_TRUE(
        execSql(root.file(kCounterDiscoveryDb),
                {QStringLiteral("INSERT INTO Counter (znr,address,prim,bus,devicetype,baud,first_lp_dp) "
                                "VALUES (1,'12345678-ABC-1-7',5,'MBUS','4',2400,0)"),
                 QStringLiteral("INSERT INTO Datapoints (znr,dpnr) VALUES (1,1)")}));
    // Znr -1 makes the ACK look the meter up by primary address in the discovery database; the
    // gateway prefix of the PA field does not hinder the match with prim 5.
    Probe::setDizConfig(*controller, -1, 5, QStringLiteral("0;15"));
    send(QStringLiteral("DIZCONFIG^MBUS^2400^PA^10.0.0.1:10001:5^2^0"), 5);
    reply(QStringLiteral("DIZCONFIG^ACK"));
    EXPECT_EQ(guiAnswers(), QStringList{wire("diz^config^ack^0")}) << "a found meter by its primary address";
    EXPECT_EQ(
        queryRows(root.file(kCounterDiscoveryDb), QStringLiteral("SELECT devicetype, config FROM Counter")),
        (QList<QStringList>{{QStringLiteral("5"), QStringLiteral("0;15")}}));
}

TEST_F(DispatcherTest, ClockAnswersForTheGuiAndForTheSamplingCycle)
{
    startDataDb(true);
    counterSql({QStringLiteral("INSERT INTO Counter (znr,address,prim,bus,devicetype,baud,config) VALUES "
                               "(9,'12345678-ABC-1-7',5,'MBUS','4',2400,'2;15')"),
                QStringLiteral("INSERT INTO Datapoints (id,znr,dpnr) VALUES (91,9,1)"),
                QStringLiteral("INSERT INTO Datapoints_extension (id) VALUES (91)")});
    startController();
    send(QStringLiteral("DIZGETCLOCK^MBUS^2400^PA^5^1^0"), 5);
    // The GUI answer is lower-cased, and the time stamp's trailing " S" is dropped while "12 U"
    // keeps its letter.
    reply(QStringLiteral("DIZGETCLOCK^MBUS^PA^5^9^Time Stamp^13.12.26 18:54 S^Energy^12 U"));
    EXPECT_EQ(guiAnswers(), QStringList{wire("diz^clock^mbus^pa^5^9^time stamp^13.12.26 18:54^energy^12 u")})
        << "in UTC mode a local time stamp loses its zone letter";

    send(QStringLiteral("DIZSETCLOCK^MBUS^2400^PA^5^1^0^UC"), 5);
    reply(QStringLiteral("DIZSETCLOCK^ACK"));
    EXPECT_EQ(guiAnswers(), QStringList{wire("diz^clock^ack")});

    const QDateTime cycle(QDate(2026, 12, 13), QTime(18, 54));
    // The cycle time set here, not the clock's reading, is what last_sync receives.
    Probe::setCycleTime(*controller, cycle);
    // Kind 0 is the sampling cycle's clock setting, which the GUI does not hear about.
    send(QStringLiteral("DIZSETCLOCK^MBUS^2400^SA^12345678-ABC-1-7^1^9^UC"), 0);
    reply(QStringLiteral("DIZSETCLOCK^ACK^MBUS^SA^12345678-ABC-1-7^PA^5^9"));
    EXPECT_TRUE(guiAnswers().isEmpty());
    // The ACK names meter 9, which is recorded as clock-set and stamped in the database.
    EXPECT_EQ(Probe::clockSetCounters(*controller), QSet<quint32>{9});
    EXPECT_EQ(counterColumn(9, QStringLiteral("last_sync")), QStringLiteral("2026-12-13 18:54:00"));
}

} // namespace
