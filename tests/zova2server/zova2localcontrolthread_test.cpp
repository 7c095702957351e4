#include "core/zova2_db_zovamx.h"
#include "core/zova2model.h"
#include "net/zova2localcontrolthread.h"

#include "iocontrollerfixture.h"
#include "linepeer.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest/QTest>

#include <algorithm>
#include <climits>

/*
 * The local console in its own thread, on a free loopback port, over a started controller on the
 * simulated hardware that lives in the test's thread (as the controller lives in the main thread of
 * the program): its answers, what it changed on the hardware, and the topology document.
 */
namespace {

QString u(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

/* A base unit of 6 relays, 2 triacs, 4 transistor outputs, 4 DIs, 2 AIs and 2 AOs; a relay module
 * in slot 1 and a DI module in error in slot 4. */
class LocalControlTest : public iotest::IoControllerFixture
{
protected:
    void SetUp() override
    {
        if (ZOVA2Model::instance())
            ZOVA2Model::setModelName(QStringLiteral("ZOVA2-M"));
        else
            ZOVA2Model::init(QStringLiteral("ZOVA2-M"));
        qjiosim::Layout layout;
        layout.switchChannels = 8;
        layout.transistorOutputs = 4;
        layout.digitalInputs = 4;
        layout.analogInputs = 2;
        layout.analogOutputs = 2;
        layout.modules = {{1, "TQ-RD44"}, {4, "TQ-DI8"}};
        ASSERT_TRUE(qjiosim::reset(layout) && qjiosim::setModuleError(4, true));
        ASSERT_TRUE(writeIoDatabase({iotest::ioRow(u("di®00_0"), QStringLiteral("Door"))}));
        ASSERT_TRUE(startController());
        // The polling thread's first pass reports every value; the records show its readings then.
        ASSERT_TRUE(QTest::qWaitFor(
            [this] { return controller->getAIValueByAddress(u("01_0")) == u("0.00"); }, LinePeer::kWaitMs));
        console.setIOController(controller.get());
        console.setListenPort(0);
        console.startThread();
        ASSERT_TRUE(QTest::qWaitFor([this] { return console.listeningPort() != 0; }, LinePeer::kWaitMs));
        ASSERT_TRUE(peer.connectTo(console.listeningPort()));
    }

    void TearDown() override
    {
        console.stopThread();
        qputenv("PATH", m_path);
    }

    /* One command line and its one answer line. */
    QString ask(const QString &command)
    {
        peer.send(command.toUtf8() + '\n');
        return QString::fromUtf8(peer.nextLine());
    }

    /* The topology document of "topo": every line up to the closing bracket of the array. */
    QJsonArray topology()
    {
        peer.send("topo\n");
        const QByteArray document = peer.linesUntil("]");
        QJsonParseError error;
        const QJsonDocument json = QJsonDocument::fromJson(document, &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << document.toStdString();
        return json.array();
    }

    /* A fake hostname program first in PATH for the rest of the test. */
    void installHostName(const QByteArray &script)
    {
        ASSERT_TRUE(root.write(QStringLiteral("/bin-fake/hostname"), script, true));
        qputenv("PATH", root.file(QStringLiteral("/bin-fake")).toLocal8Bit() + ':' + m_path);
    }

    ZOVA2LocalControlThread console;
    LinePeer peer;

private:
    const QByteArray m_path = qgetenv("PATH");
};

struct ConsoleCase
{
    const char *command;
    const char *answer;
};

TEST_F(LocalControlTest, GetAnswersTheValueOrErr)
{
    for (const ConsoleCase &c : std::initializer_list<ConsoleCase>{
             {"get_do_0_00", "0"},
             {"get_di_0_03", "0"},
             {"get_ai_0_01", "0.00"},
             {"get_ao_0_01", "0.0"},
             {"get_dicount_0_02", "0"},
             {"get_aisensor_0_00", "0"},
             {"get_do_1_03", "0"},
             {"get_di_0_05", "err"},       // the base unit has four inputs
             {"get_di_00_0", "err"},       // slot and index swapped: the key 0_00 names no point
             {"get_di_4_00", "err"},       // module in error
             {"get_ao_1_00", "err"},       // the relay module has no analog output
             {"get_aisensor_0_09", "err"}, // 254 for a missing input
             {"get_xx_0_00", "err"},
             {"get_do_0_00_1", "err"}, // five words
             {"get_do_0", "err"},
             {"  get__do_0_00  ", "0"}, // blanks and doubled underscores change nothing
         }) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(ask(u(c.command)), u(c.answer));
    }
}

/* An output is on or off; a number that does not fit 32 bits is clamped as well. */
TEST_F(LocalControlTest, SetDigitalOutput)
{
    const struct
    {
        const char *command;
        const char *answer;
        uint16_t word; // the hardware's DO word of the base unit afterwards
    } cases[] = {
        {"set_do_0_01_1", "ok", 0x0002},
        {"set_do_0_01_0", "ok", 0x0000},
        {"set_do_0_01_5", "range", 0x0002},
        {"set_do_0_01_-3", "range", 0x0000},
        {"set_do_0_01_99999999999", "range", 0x0002},
        {"set_do_0_01_-99999999999", "range", 0x0000},
        {"set_do_0_01_x", "err", 0x0000},
        {"set_do_0_01_-", "err", 0x0000},
        {"set_do_0_01_1.0", "err", 0x0000},
        {"set_do_0_08_1", "ok", 0x0100}, // the first transistor output sits on bit 8
        {"set_do_0_20_1", "err", 0x0100},
        {"set_di_0_00_1", "err", 0x0100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(ask(u(c.command)), u(c.answer));
        EXPECT_EQ(qjiosim::doWord(0), c.word);
    }
    ASSERT_TRUE(qjiosim::setOutputHand(0, 2, true));
    EXPECT_EQ(ask(u("set_do_0_02_1")), u("man"));
    EXPECT_EQ(qjiosim::doWord(0), 0x0100) << "an output in manual mode is not written";
}

TEST_F(LocalControlTest, SetAnalogOutput)
{
    const struct
    {
        const char *command;
        const char *answer;
        int16_t raw; // the hardware's value of AO 1 afterwards
    } cases[] = {
        {"set_ao_0_01_5", "ok", 15999},    {"set_ao_0_01_12.5", "range", 32766},
        {"set_ao_0_01_-1", "range", 0},    {"set_ao_0_01_10.24", "ok", 32766},
        {"set_ao_0_01_abc", "err", 32766}, {"set_ao_0_01_nan", "err", 32766},
        {"set_ao_0_01_inf", "err", 32766}, {"set_ao_0_05_1", "err", 32766},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(ask(u(c.command)), u(c.answer));
        EXPECT_EQ(qjiosim::aoValue(0, 1), c.raw);
    }
    EXPECT_EQ(ask(u("get_ao_0_01")), u("10.24")) << "32766 read back";
    ASSERT_TRUE(qjiosim::setAnalogOutputHand(0, true));
    EXPECT_EQ(ask(u("set_ao_0_00_1")), u("man"));
    EXPECT_EQ(qjiosim::aoValue(0, 0), 0);
}

TEST_F(LocalControlTest, SetSensorAndPulseCount)
{
    QSignalSpy liveData(controller.get(), &ZOVA2IOCOntroller::sigNewLiveDataToGUIClients);
    for (const ConsoleCase &c : std::initializer_list<ConsoleCase>{
             {"set_aisensor_0_01_5", "ok"},
             {"get_aisensor_0_01", "5"},
             {"set_aisensor_0_01_40", "err"},  // no such sensor
             {"set_aisensor_0_01_261", "err"}, // beyond 8 bits, not cut to 5
             {"set_aisensor_0_01_x", "err"},
             {"set_aisensor_0_07_1", "err"},
             {"get_aisensor_0_01", "5"},
             {"set_dicount_0_02_42", "ok"},
             {"set_dicount_0_02_-1", "range"},
             {"set_dicount_0_02_2147483648", "err"},
             {"set_dicount_0_02_-", "err"},
             {"set_dicount_0_02_4x", "err"},
             {"set_dicount_4_00_1", "err"}, // module in error
         }) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(ask(u(c.command)), u(c.answer));
    }
    EXPECT_EQ(qjiosim::aiSensor(0, 1), 5);
    EXPECT_EQ(qjiosim::pulseCount(0, 2), 42u);
    const QString announced = u("ai®01_0®0.00®0®5®AI2 (E2/-)®®");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return std::any_of(liveData.cbegin(), liveData.cend(), [&](const QList<QVariant> &args) {
                return args.at(0).toString() == announced;
            });
        },
        LinePeer::kWaitMs))
        << "a sensor set from the console is announced";
}

/* Exactly one answer per command line, also for lines that name no command. */
TEST_F(LocalControlTest, EveryLineGetsOneAnswer)
{
    LinePeer first;
    ASSERT_TRUE(first.connectTo(console.listeningPort()));
    first.send("get_livedata_0_00\n");
    EXPECT_EQ(first.nextLine(), QByteArray("err")) << "a first line with get and livedata is answered too";

    peer.send("get_do_0_00\nxyz\n\ntopo_x\nset_do_0_00\r\nstatus-led_2_3\n");
    for (const char *answer : {"0", "err", "err", "err", "err", "err"})
        EXPECT_EQ(peer.nextLine(), QByteArray(answer));
    EXPECT_EQ(log.count(QStringLiteral("ZOVA2LocalControlThread::parseAndDispatchConsoleCommand : unknown "
                                       "command 'xyz'")),
              1);
    EXPECT_EQ(log.count(QStringLiteral("ZOVA2LocalControlThread::parseAndDispatchConsoleCommand")), 1)
        << "only a single unknown word is logged";
    QTest::qWait(100);
    EXPECT_EQ(peer.pending(), QByteArray());
}

TEST_F(LocalControlTest, StatusLedRequestTravelsNegated)
{
    QSignalSpy led(&console, &ZOVA2LocalControlThread::sigSetStatusLed);
    for (const ConsoleCase &c : std::initializer_list<ConsoleCase>{{"status-led_2", "ok"},
                                                                   {"status-led_x", "ok"},
                                                                   {"status-led_-2147483648", "ok"},
                                                                   {"status-led_2_3", "err"},
                                                                   {"status-led", "err"}}) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(ask(u(c.command)), u(c.answer));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return led.count() == 3; }, LinePeer::kWaitMs));
    EXPECT_EQ(led.at(0).at(0).toInt(), -2);
    EXPECT_EQ(led.at(1).at(0).toInt(), 0);
    EXPECT_EQ(led.at(2).at(0).toInt(), INT_MAX) << "-INT_MIN does not fit: the nearest number";
}

QJsonObject attribute(const char *address, const char *type, const char *access)
{
    return QJsonObject{{QStringLiteral("ModbusAddress"), QLatin1String(address)},
                       {QStringLiteral("ModbusDataType"), QLatin1String(type)},
                       {QStringLiteral("ModbusAccess"), QLatin1String(access)}};
}

/* The signal of a point by its "Address" in the slot object; empty when there is none. */
QJsonObject signalOf(const QJsonObject &unit, const QString &address)
{
    for (const QJsonValue &point : unit.value(QStringLiteral("Signals")).toArray()) {
        if (point.toObject().value(QStringLiteral("Address")).toString() == address)
            return point.toObject();
    }
    return QJsonObject();
}

/* The registers of the points, by kind, slot and sub-type, as the Modbus TCP server numbers them. */
TEST_F(LocalControlTest, TopologyAttributes)
{
    installHostName("#!/bin/sh\necho first\necho zova-7\necho\n");
    const QJsonArray units = topology();
    ASSERT_EQ(units.size(), 3) << "slots 0, 1 and 4 (a module in error is still there)";
    const QJsonObject base = units.at(0).toObject();
    const QJsonObject relays = units.at(1).toObject();
    EXPECT_EQ(base.value(QStringLiteral("Slot")).toInt(-1), 0);
    EXPECT_EQ(base.value(QStringLiteral("Type")).toString(), u("ZOVA2-M"));
    EXPECT_EQ(base.value(QStringLiteral("Name")).toString(), u("zova-7")) << "the last non-empty line";
    EXPECT_FALSE(base.contains(QStringLiteral("ModbusAddress")));
    EXPECT_EQ(relays.value(QStringLiteral("ModbusAddress")).toInt(), 100);
    EXPECT_EQ(units.at(2).toObject().value(QStringLiteral("ModbusAddress")).toInt(), 400);
    EXPECT_EQ(base.value(QStringLiteral("Signals")).toArray().size(), 4 + 12 + 2 + 2);

    const struct
    {
        const QJsonObject &unit;
        const char *address;
        QJsonObject attributes;
    } cases[] = {
        {base,
         "di_0_00",
         {{"Level", attribute("15.0", "Bit", "ReadOnly")},
          {"PulseCounter", attribute("4000", "UInt64", "ReadWrite")},
          {"FrequencyDetection", attribute("700", "Float32", "ReadOnly")}}},
        {base,
         "di_0_03",
         {{"Level", attribute("15.3", "Bit", "ReadOnly")},
          {"PulseCounter", attribute("4012", "UInt64", "ReadWrite")},
          {"FrequencyDetection", attribute("706", "Float32", "ReadOnly")}}},
        {base,
         "do_0_04", // the second triac, a switch output on bit 4
         {{"Level", attribute("11.4", "Bit", "ReadWrite")},
          {"ManualMode", attribute("10.4", "Bit", "ReadOnly")}}},
        {base,
         "do_0_08", // the first transistor output
         {{"Level", attribute("11.8", "Bit", "ReadWrite")},
          {"ManualMode", attribute("10.8", "Bit", "ReadOnly")},
          {"ShortDetection", attribute("12.8", "Bit", "ReadOnly")}}},
        {base,
         "do_0_11",
         {{"Level", attribute("11.11", "Bit", "ReadWrite")},
          {"ManualMode", attribute("10.11", "Bit", "ReadOnly")},
          {"ShortDetection", attribute("12.11", "Bit", "ReadOnly")}}},
        {base, "ai_0_01", {{"Level", attribute("42", "Float32", "ReadOnly")}}},
        {base,
         "ao_0_01",
         {{"Level", attribute("21", "Int16", "ReadWrite")},
          {"ManualMode", attribute("28.1", "Bit", "ReadOnly")},
          {"ShortDetection", attribute("29.1", "Bit", "ReadOnly")}}},
        {relays,
         "di_1_02",
         {{"Level", attribute("115.2", "Bit", "ReadOnly")},
          {"PulseCounter", attribute("4108", "UInt64", "ReadWrite")}}},
        {relays,
         "do_1_03",
         {{"Level", attribute("111.3", "Bit", "ReadWrite")},
          {"ManualMode", attribute("110.3", "Bit", "ReadOnly")}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        const QJsonObject point = signalOf(c.unit, QLatin1String(c.address));
        EXPECT_EQ(point.value(QStringLiteral("Attributes")).toObject(), c.attributes);
    }
    EXPECT_EQ(signalOf(base, u("di_0_00")).value(QStringLiteral("Description")).toString(), u("Door"));
    EXPECT_EQ(signalOf(base, u("do_0_03")).value(QStringLiteral("Name")).toString(), u("TRI1 (T13/T14)"));
}

/* The base unit has a "Name" only from a hostname program that ends well and prints a line. */
TEST_F(LocalControlTest, TopologyNameAndLocation)
{
    const struct
    {
        const char *name;
        QByteArray script;
        bool hasName;
    } cases[] = {
        {"fails", "#!/bin/sh\necho zova-7\nexit 1\n", false},
        {"prints nothing", "#!/bin/sh\necho\n", false},
        {"prints a name", "#!/bin/sh\nprintf 'zova-8'\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        installHostName(c.script);
        EXPECT_EQ(topology().at(0).toObject().contains(QStringLiteral("Name")), c.hasName);
    }

    EXPECT_FALSE(topology().at(0).toObject().contains(QStringLiteral("Location")))
        << "no settings database handed over";
    root.mkdir(QStringLiteral("/var/www/html/resources/data"));
    ASSERT_TRUE(
        execSql(root.file(QStringLiteral("/var/www/html/resources/data/zovamx")),
                {settingsSchema(), QStringLiteral("INSERT INTO settings (key, value) VALUES ('location', "
                                                  "'Hall 3')")}));
    ZOVA2_DB_ZOVAMX settings;
    controller->setDatabases(nullptr, &settings);
    EXPECT_EQ(topology().at(0).toObject().value(QStringLiteral("Location")).toString(), u("Hall 3"));
    controller->setDatabases(nullptr, nullptr);
}

/* Without a model name and modules the document is an empty array, in the indented form. */
TEST_F(LocalControlTest, EmptyTopology)
{
    ZOVA2Model::setModelName(QString());
    ASSERT_TRUE(qjiosim::execute("unplug 1") == "ok" && qjiosim::execute("unplug 4") == "ok");
    controller->buildExtModulesConfig();
    peer.send("topo\n");
    EXPECT_EQ(peer.nextLine(), QByteArray("["));
    EXPECT_EQ(peer.nextLine(), QByteArray("]"));
    QTest::qWait(100);
    EXPECT_EQ(peer.pending(), QByteArray());
    ZOVA2Model::setModelName(QStringLiteral("ZOVA2-M"));
}

} // namespace
