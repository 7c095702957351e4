/*
 * Feeds GUI command lines, with fields separated by "®", into a started controller and checks
 * everything it emits in reply. send spies the answer, live-data and counters-request signals
 * around one onNewGUICommand call and gathers what each carried into an Exchange. IoGuiTest shares
 * one controller for the whole suite, built once over a simulated base unit and a two-row io
 * database. Its SetUp resets the model name and the halopoint flag, which single tests change.
 * IoGuiModulesTest starts a new controller for every test, because those tests delete, plug and
 * search modules.
 */
#include "core/zova2model.h"
#include "io/zova2iocontroller.h"

#include "iocontrollerfixture.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QStringList>

#include <ostream>

/*
 * The GUI I/O command vocabulary on a started controller over the simulated hardware: each command
 * family with its exact answers, the live-data answer, the hand-over to meter reading, the
 * refusals, and silence for lines that name no command or end before the fields their row reads.
 */
/* Readable gtest output for lists of texts. */
inline void PrintTo(const QStringList &texts, std::ostream *os)
{
    *os << '{';
    // Each text is quoted, so a failed comparison shows empty entries, e.g. { "a" "" }.
    for (const QString &text : texts)
        *os << " \"" << text.toStdString() << '"';
    *os << " }";
}

namespace {

using iotest::ioRow;

// Every line is sent with this client id, and send checks that each answer is addressed back to
// it.
const QString kUuid = QStringLiteral("{00000000-0000-0000-0000-000000000001}");

/* What one line made the controller send. */
struct Exchange
{
    QStringList answers;
    QStringList liveData;         // text "|" category
    QStringList countersRequests; // counter id "|" uuid
};

// The spies exist only during the call, so send sees only signals emitted before onNewGUICommand
// returns. A reply sent later from the event loop, such as the end of a module search, appears as
// silence here.
Exchange send(ZOVA2IOCOntroller &controller, const QString &line)
{
    QSignalSpy answers(&controller, &ZOVA2IOCOntroller::sigNewAnswerToGUIClient);
    QSignalSpy liveData(&controller, &ZOVA2IOCOntroller::sigNewLiveDataToGUIClients);
    QSignalSpy counters(&controller, &ZOVA2IOCOntroller::sigRequestCountersData);
    controller.onNewGUICommand(line, kUuid);
    Exchange exchange;
    for (const QList<QVariant> &args : answers) {
        // The second argument of an answer is the client it goes to and must match the sender.
        EXPECT_EQ(args.at(1).toString(), kUuid);
        exchange.answers << args.at(0).toString();
    }
    for (const QList<QVariant> &args : liveData)
        exchange.liveData << args.at(0).toString() + QLatin1Char('|') + args.at(1).toString();
    for (const QList<QVariant> &args : counters)
        exchange.countersRequests << args.at(0).toString() + QLatin1Char('|') + args.at(1).toString();
    return exchange;
}

// The literals hold the non-ASCII separator "®", so they are decoded as UTF-8 and not as Latin-1.
QString u(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

QStringList list(std::initializer_list<const char *> texts)
{
    QStringList result;
    for (const char *text : texts)
        result << u(text);
    return result;
}

/* A base unit of 4 relays, 2 transistor outputs, 2 DIs, 3 AIs and 1 AO, without modules. */
class IoGuiTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The model is initialised once per process. SetUp later only switches its name.
        ZOVA2Model::init(QStringLiteral("ZOVA2-M"));
        s_bench = new iotest::IoBench;
        qjiosim::Layout layout;
        layout.switchChannels = 4;
        layout.transistorOutputs = 2;
        layout.digitalInputs = 2;
        layout.analogInputs = 3;
        layout.analogOutputs = 1;
        // The && chain stops at the first failing step. Because the outcome is kept in s_started
        // rather than asserted here, every test fails in SetUp with a clear message.
        s_started = qjiosim::reset(layout) &&
                    s_bench->writeIoDatabase({ioRow(u("di®00_0"), QStringLiteral("Door")),
                                              ioRow(u("ai®01_0"), QStringLiteral("Flow"))}) &&
                    s_bench->startController();
    }

    static void TearDownTestSuite()
    {
        // Deleting the bench is expected to stop the controller shared by all tests in the suite.
        delete s_bench;
        s_bench = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_started) << "the controller did not start";
        ZOVA2Model::setModelName(QStringLiteral("ZOVA2-M"));
        // OutputsAreRefusedWhileTheBacnetServerRuns leaves this flag true, so it is cleared before
        // each test.
        controller().onHalopointActive(false);
    }

    static ZOVA2IOCOntroller &controller() { return *s_bench->controller; }

    static iotest::IoBench *s_bench;
    static bool s_started;
};

iotest::IoBench *IoGuiTest::s_bench = nullptr;
bool IoGuiTest::s_started = false;

// An empty answers list means the line must produce no answer at all.
struct LineCase
{
    const char *name;
    const char *line;
    QStringList answers;
};

TEST_F(IoGuiTest, ConfigurationListsEndWithDone)
{
    // Descriptions come from the two io database rows written in SetUpTestSuite: "Door" on DI1 and
    // "Flow" on AI2. The do list holds the 4 relays first and then the 2 transistor outputs, as in
    // the layout. Verb and noun must match exactly and in lower case, and only the selector "all"
    // is answered.
    const LineCase cases[] = {
        {"ai", "get®config®ai®all",
         list({"ai®00_0®0.0®0®0®AI1 (E1/-)®®", "ai®01_0®0.0®0®0®AI2 (E2/-)®Flow®",
               "ai®02_0®0.0®0®0®AI3 (E3/-)®®", "done"})},
        {"di", "get®config®di®all",
         list({"di®00_0®0®0®1®0®0®DI1 (1+/1-)®Door®", "di®01_0®0®0®1®0®0®DI2 (2+/2-)®®", "done"})},
        {"do", "get®config®do®all",
         list({"do®00_0®0®0®REL1 (11/12/14)®®0®", "do®01_0®0®0®REL2 (21/22/24)®®0®",
               "do®02_0®0®0®REL3 (31/32/34)®®0®", "do®03_0®0®0®REL4 (41/42/44)®®0®",
               "do®04_0®0®0®DO1 (D1/-)®®0®", "do®05_0®0®0®DO2 (D2/-)®®0®", "done"})},
        {"ao", "get®config®ao®all", list({"ao®00_0®0.0®0®AO1 (O1/-)®®0®", "done"})},
        {"extra fields are ignored", "get®config®ao®all®x", list({"ao®00_0®0.0®0®AO1 (O1/-)®®0®", "done"})},
        {"selector other than all", "get®config®ai®1", {}},
        {"no selector", "get®config®ai", {}},
        {"upper-case verb", "GET®config®di®all", {}},
        {"upper-case noun", "get®Config®di®all", {}},
        {"unknown kind", "get®config®dx®all", {}},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send(controller(), u(c.line)).answers, c.answers);
    }
}

/* Without metering the controller answers the meter lists itself; with it, meter reading does. */
TEST_F(IoGuiTest, MeterListsGoToMeterReadingOnMeteringModels)
{
    // With this model name the controller answers itself: counter lists report no metering and
    // datapoints lists are empty. Both need exactly four fields, so five or three fields get no
    // answer.
    ZOVA2Model::setModelName(QStringLiteral("ZOVA2 E8"));
    EXPECT_EQ(send(controller(), u("get®config®counter®all")).answers,
              list({"counter®config®no_metering", "counter®config®done"}));
    EXPECT_EQ(send(controller(), u("get®config®datapoints®7")).answers, list({"datapoints®config®done"}));
    EXPECT_EQ(send(controller(), u("get®config®counter®all®now")).answers, QStringList())
        << "exactly four fields";
    EXPECT_EQ(send(controller(), u("get®config®datapoints")).answers, QStringList());

    // On ZOVA2-M the GUI gets no direct answer. sigRequestCountersData carries the selector
    // ("counter" or the datapoint id 7) and the client id instead.
    ZOVA2Model::setModelName(QStringLiteral("ZOVA2-M"));
    Exchange counters = send(controller(), u("get®config®counter®all"));
    EXPECT_EQ(counters.answers, QStringList());
    EXPECT_EQ(counters.countersRequests, QStringList{QStringLiteral("counter|") + kUuid});
    Exchange datapoints = send(controller(), u("get®config®datapoints®7"));
    EXPECT_EQ(datapoints.answers, QStringList());
    EXPECT_EQ(datapoints.countersRequests, QStringList{QStringLiteral("7|") + kUuid});
}

TEST_F(IoGuiTest, ModbusSerialBusSettings)
{
    // Bus 0 starts with its default settings. A put echoes the settings it stored, which the
    // following get for bus 1 confirms. A refused or unparsable baud rate answers error for that
    // bus. Only buses 0 and 1 are answered, and a put needs all four settings.
    const LineCase cases[] = {
        {"get bus 0", "get®modbus®config®0", list({"modbus®config®0®9600®2®3®1000"})},
        {"put bus 1", "put®modbus®config®1®19200®2®3®1000", list({"modbus®config®1®19200®2®3®1000"})},
        {"get bus 1 after the put", "get®modbus®config®1", list({"modbus®config®1®19200®2®3®1000"})},
        {"refused baud rate", "put®modbus®config®1®12345®2®3®1000", list({"modbus®config®1®error"})},
        {"unparsable field reads 0", "put®modbus®config®0®fast®2®3®1000", list({"modbus®config®0®error"})},
        {"bus 2", "get®modbus®config®2", {}},
        {"put bus 2", "put®modbus®config®2®9600®2®3®1000", {}},
        {"put without its settings", "put®modbus®config®0®9600", {}},
        {"get without a bus", "get®modbus®config", {}},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send(controller(), u(c.line)).answers, c.answers);
    }
}

TEST_F(IoGuiTest, SystemConfigurationListsOutputsOnlyForAll)
{
    // The system configuration is one answer with "#"-separated entries, each carrying the model
    // name. Outputs are appended only for the exact lower-case selector "all" in the fourth field.
    const QString inputs =
        u("system®config#di®00_0®DI1 (1+/1-)®Door®ZOVA2-M®#di®01_0®DI2 (2+/2-)®®ZOVA2-M®"
          "#ai®00_0®AI1 (E1/-)®®ZOVA2-M®0#ai®01_0®AI2 (E2/-)®Flow®ZOVA2-M®0#ai®02_0®AI3 (E3/-)®®ZOVA2-M®0");
    const QString outputs = u("#do®00_0®REL1 (11/12/14)®®ZOVA2-M®#do®01_0®REL2 (21/22/24)®®ZOVA2-M®"
                              "#do®02_0®REL3 (31/32/34)®®ZOVA2-M®#do®03_0®REL4 (41/42/44)®®ZOVA2-M®"
                              "#do®04_0®DO1 (D1/-)®®ZOVA2-M®#do®05_0®DO2 (D2/-)®®ZOVA2-M®"
                              "#ao®00_0®AO1 (O1/-)®®ZOVA2-M®");
    // A line with no selector, "ALL", or a fifth field all give the inputs alone. A different noun
    // gives nothing.
    const struct
    {
        const char *line;
        QStringList answers;
    } cases[] = {
        {"get®system®config", {inputs}},     {"get®system®config®all", {inputs + outputs}},
        {"get®system®config®ALL", {inputs}}, {"get®system®config®all®x", {inputs}},
        {"get®system®status", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(send(controller(), u(c.line)).answers, c.answers);
    }
}

/*
 * The library holds 64 points and 31 bytes of units: a curve beyond either is refused before
 * anything is written, instead of being cut and read back as another curve.
 */
TEST_F(IoGuiTest, UserSensorCurve)
{
    // Builds a curve at both limits: 31 unit characters and 128 values, which make 64 points. The
    // expected answer is the same text with the verb removed.
    QString longest = u("put®usr®curve®") + QString(31, QLatin1Char('u')) + u("®3");
    QString longestAnswer = u("usr®curve®") + QString(31, QLatin1Char('u')) + u("®3");
    for (int i = 0; i < 128; ++i) {
        longest += u("®") + QString::number(i);
        longestAnswer += u("®") + QString::number(i);
    }
    // The cases share the stored curve and run in order, so each get reads what the earlier puts
    // left. The odd-count put answers ERROR yet keeps its units and sensor while keeping the old
    // table. "1e6" is read back as "1e+06".
    const LineCase cases[] = {
        {"nothing stored yet", "get®usr®curve", list({"usr®curve®®0"})},
        {"two points", "put®usr®curve®degC®2®0®0®100®1.5", list({"usr®curve®degC®2®0®0®100®1.5"})},
        {"read back", "get®usr®curve", list({"usr®curve®degC®2®0®0®100®1.5"})},
        {"odd value count", "put®usr®curve®bar®4®0®0®100", list({"usr®curve®ERROR"})},
        {"units and sensor of the odd line stay", "get®usr®curve", list({"usr®curve®bar®4®0®0®100®1.5"})},
        {"no values: empty table", "put®usr®curve®°C®2", list({"usr®curve®°C®2"})},
        {"unparsable values read 0", "put®usr®curve®K®1®x®1e6", list({"usr®curve®K®1®0®1e+06"})},
        {"four fields", "put®usr®curve®degC", list({"usr®curve®ERROR"})},
        {"three fields", "put®usr®curve", list({"usr®curve®ERROR"})},
        {"units too long", "put®usr®curve®uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu®2", list({"usr®curve®ERROR"})},
        {"the refused line changed nothing", "get®usr®curve", list({"usr®curve®K®1®0®1e+06"})},
        {"other noun", "get®usr®table", {}},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send(controller(), u(c.line)).answers, c.answers);
    }
    // Adding two values makes 65 points, which is refused. The get that follows still returns the
    // curve stored at the limits.
    EXPECT_EQ(send(controller(), longest).answers, QStringList{longestAnswer}) << "64 points, 31 bytes";
    EXPECT_EQ(send(controller(), longest + u("®1®2")).answers, list({"usr®curve®ERROR"})) << "65 points";
    EXPECT_EQ(send(controller(), u("get®usr®curve")).answers, QStringList{longestAnswer});
}

TEST_F(IoGuiTest, LiveDataRequestAnswersOnTheLiveDataChannel)
{
    // A livedata request answers only on the live-data channel, with "done®livedata®<category>"
    // and the category as the second argument.
    for (const char *category : {"di", "do", "ai", "ao", "datapoints"}) {
        SCOPED_TRACE(category);
        const Exchange exchange = send(controller(), u("get®livedata®") + QLatin1String(category));
        EXPECT_EQ(exchange.answers, QStringList());
        EXPECT_EQ(exchange.liveData, QStringList{u("done®livedata®") + QLatin1String(category) +
                                                 QLatin1Char('|') + QLatin1String(category)});
    }
    // A category outside the five listed gets nothing on either channel.
    const Exchange other = send(controller(), u("get®livedata®glob"));
    EXPECT_EQ(other.answers, QStringList());
    EXPECT_EQ(other.liveData, QStringList());
}

/* While the BACnet server runs on a BACnet model, outputs are refused; inputs are configured. */
TEST_F(IoGuiTest, OutputsAreRefusedWhileTheBacnetServerRuns)
{
    // The refusal needs both a BACnet model name and the halopoint flag set. Later, switching only
    // the model name back lifts it while the flag is still true.
    ZOVA2Model::setModelName(QStringLiteral("ZOVA2-B"));
    controller().onHalopointActive(true);
    EXPECT_EQ(send(controller(), u("put®config®do®00_0®setValue®1")).answers, list({"bacnetServerActive"}));
    EXPECT_EQ(send(controller(), u("put®config®ao®00_0®description®Valve")).answers,
              list({"bacnetServerActive"}));
    // The refused setValue never reached the simulated hardware: the slot 0 DO word is still 0.
    EXPECT_EQ(qjiosim::doWord(0), 0) << "the output stayed off";
    // Inputs are still configured while outputs are refused. The answer is the changed DI2
    // configuration.
    EXPECT_EQ(send(controller(), u("put®config®di®01_0®setRecRange®0")).answers,
              list({"di®01_0®0®0®1®0®0®DI2 (2+/2-)®"}));
    EXPECT_EQ(send(controller(), u("put®config®do®00_0®setValue")).answers, QStringList())
        << "a short line is silent before the refusal";

    ZOVA2Model::setModelName(QStringLiteral("ZOVA2-M"));
    EXPECT_EQ(send(controller(), u("put®config®do®00_0®setValue®0")).answers,
              list({"do®00_0®0®0®REL1 (11/12/14)®®0"}))
        << "not a BACnet model";
}

TEST_F(IoGuiTest, ModulesSyncPulseAndSearch)
{
    // Without modules the list is the bare "modules®extension". Deleting a slot answers with the
    // same list, but the delete needs its slot field.
    EXPECT_EQ(send(controller(), u("get®modules")).answers, list({"modules®extension"}));
    EXPECT_EQ(send(controller(), u("put®delete®module®3")).answers, list({"modules®extension"}));
    EXPECT_EQ(send(controller(), u("put®delete®module")).answers, QStringList());
    // The search reply comes after send returns, so none is captured here. IoGuiModulesTest waits
    // for it.
    EXPECT_EQ(send(controller(), u("put®search®modules")).answers, QStringList())
        << "the search answers when it ends";
    // Sync-pulse attributes start as four zeros. A put must carry all four values.
    EXPECT_EQ(send(controller(), u("get®syncp®attrs")).answers, list({"syncp®attrs®0®0®0®0"}));
    EXPECT_EQ(send(controller(), u("put®syncp®attrs®1®2")).answers, QStringList()) << "seven fields or none";
}

/* A line that names no command, or ends before the fields its row reads, gets nothing. */
TEST_F(IoGuiTest, LinesThatNameNoCommandAreSilent)
{
    // Covers empty and one-word lines, empty fields, unknown verbs and nouns, an unknown point
    // kind, and lines one field short of their command.
    for (const char *line : {"", "get", "put", "get®", "®config", "get®®x", "set®config®di®all", "get®config",
                             "put®config®di®00_0®description", "put®config®dx®00_0®description®x",
                             "put®search", "put®syncp", "get®syncp®attr", "get®modbus",
                             "put®delete®modules®3", "get®system", "get®livedata", "get®unknown®x"}) {
        SCOPED_TRACE(line);
        // Live data is checked too, so a short get®livedata is not answered on the other channel
        // either.
        const Exchange exchange = send(controller(), u(line));
        EXPECT_EQ(exchange.answers, QStringList());
        EXPECT_EQ(exchange.liveData, QStringList());
    }
}

/* A base unit with a measuring module in slot 2 and a DI module in slot 3, one controller per test. */
class IoGuiModulesTest : public iotest::IoControllerFixture
{
protected:
    void SetUp() override
    {
        // IoGuiTest may already have created the model in this process, and init runs only once.
        if (!ZOVA2Model::instance())
            ZOVA2Model::init(QStringLiteral("ZOVA2-M"));
        ZOVA2Model::setModelName(QStringLiteral("ZOVA2-M"));
        qjiosim::Layout layout;
        // The measuring module sits in slot 2 and the DI module in slot 3. The base unit uses the
        // default layout.
        layout.modules = {{2, "TQ-AX5c"}, {3, "TQ-DI8"}};
        ASSERT_TRUE(qjiosim::reset(layout));
        ASSERT_TRUE(startController());
    }
};

/* Every module query and configuration request reads the module bus again first. */
TEST_F(IoGuiModulesTest, ModulesDeleteSearchAndRefresh)
{
    // The slot 2 entry carries measuring-module fields after its state. The slot 3 entry ends in
    // four ERROR fields.
    const QStringList modules = send(*controller, u("get®modules")).answers;
    ASSERT_EQ(modules.size(), 1);
    EXPECT_TRUE(modules.first().startsWith(u("modules®extension#2®TQ-AX5c®0®")))
        << modules.first().toStdString();
    EXPECT_TRUE(modules.first().endsWith(u("#3®TQ-DI8®0®ERROR®ERROR®ERROR®ERROR")))
        << modules.first().toStdString();

    // After slot 3 is deleted only the slot 2 entry is left, and it is answered without its
    // measuring fields.
    EXPECT_EQ(send(*controller, u("put®delete®module®3")).answers, list({"modules®extension#2®TQ-AX5c®0"}))
        << "without the measuring-module fields";
    // No DI rows from the deleted slot 3 module remain: 8 base-unit inputs plus "done".
    EXPECT_EQ(send(*controller, u("get®config®di®all")).answers.size(), 8 + 1)
        << "the base unit's inputs and done";

    // The module is plugged into the simulation without telling the controller. Its two outputs
    // appear in the next list with slot suffix "_5", two decimals and the module name.
    ASSERT_TRUE(qjiosim::plugModule(5, "TQ-AO2"));
    EXPECT_EQ(
        send(*controller, u("get®config®ao®all")).answers,
        list({"ao®00_0®0.0®0®AO1 (O1/-)®®0®", "ao®01_0®0.0®0®AO2 (O2/-)®®0®", "ao®02_0®0.0®0®AO3 (O3/-)®®0®",
              "ao®00_5®0.00®0®AO1 (1/C2)®®0®TQ-AO2", "ao®01_5®0.00®0®AO2 (2/C2)®®0®TQ-AO2", "done"}));

    // This spy is created outside send so that it can still catch the search result, which is
    // emitted later from the event loop. The test waits up to 10 s for it.
    QSignalSpy answers(controller.get(), &ZOVA2IOCOntroller::sigNewAnswerToGUIClient);
    EXPECT_EQ(send(*controller, u("put®search®modules")).answers, QStringList()) << "nothing while it runs";
    ASSERT_TRUE(answers.wait(10000));
    EXPECT_EQ(answers.first().at(0).toString(), u("search®modules®done"));
    EXPECT_EQ(answers.first().at(1).toString(), kUuid);
    const QString system = send(*controller, u("get®system®config")).answers.value(0);
    EXPECT_TRUE(system.contains(u("#di®00_1®DI1 (1+/1-)®®TQ-DI8®"))) << "the module found again took slot 1";
    EXPECT_TRUE(system.contains(u("#ai®00_2®RMS_star_voltage_L1_N®®TQ-AX5c®"))) << system.toStdString();
}

TEST_F(IoGuiModulesTest, SyncPulseAttributes)
{
    // A put that enables the pulse emits its raster (the fourth value, 3). A put with first value
    // 0 emits SYNCHRO_PULSE_OFF. A short put emits nothing, which makes exactly two emissions.
    QSignalSpy raster(controller.get(), &ZOVA2IOCOntroller::sigSynchroConfigChange);
    EXPECT_EQ(send(*controller, u("put®syncp®attrs®1®2®1®3")).answers, list({"syncp®attrs®1®2®1®3"}));
    EXPECT_EQ(send(*controller, u("get®syncp®attrs")).answers, list({"syncp®attrs®1®2®1®3"}));
    EXPECT_EQ(send(*controller, u("put®syncp®attrs®0®2®1®3")).answers, list({"syncp®attrs®0®2®1®3"}));
    EXPECT_EQ(send(*controller, u("put®syncp®attrs®1®2")).answers, QStringList());
    ASSERT_EQ(raster.count(), 2);
    EXPECT_EQ(raster.at(0).at(0).value<ZOVA2SyncEventEmitter::SYNCHRO_PULSE_RASTER>(), 3);
    EXPECT_EQ(raster.at(1).at(0).value<ZOVA2SyncEventEmitter::SYNCHRO_PULSE_RASTER>(),
              ZOVA2SyncEventEmitter::SYNCHRO_PULSE_OFF);
}

} // namespace
