/*
 * Calls the four setConfigFromGui handlers directly on a controller started for each test over
 * simulated hardware and a real io database. Each call is checked for three things: the answer
 * text it returns, how many live-data announcements it emits, and what its iosettings row holds
 * afterwards, read back with SQL. Other tests drive hardware values and check the simulated
 * registers or words, and the record held by the controller. A last fixture leaves out the
 * iosettings table so that every write fails.
 */
#include "io/zova2iocontroller.h"

#include "iocontrollerfixture.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QStringList>

/*
 * Point configuration from the web interface on a started controller over the simulated hardware
 * and a real io database: what each handler answers, stores and announces, and the values it
 * refuses.
 */
namespace {

using iotest::ioRow;

QString u(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

/* A base unit of 4 relays, 2 transistor outputs, 6 DIs, 2 AIs and 1 AO; a measuring module in
 * slot 2 and a relay module in error in slot 3. */
class IoGuiConfigTest : public iotest::IoControllerFixture
{
protected:
    // The base unit has 6 DIs, so DI7 and beyond are missing points and answer ERROR.
    void SetUp() override
    {
        qjiosim::Layout layout;
        layout.switchChannels = 4;
        layout.transistorOutputs = 2;
        layout.digitalInputs = 6;
        layout.analogInputs = 2;
        layout.analogOutputs = 1;
        layout.modules = {{2, "TQ-AX5c"}, {3, "TQ-RD44"}};
        // The relay module in slot 3 is put into error, so writes to its outputs are refused.
        ASSERT_TRUE(qjiosim::reset(layout) && qjiosim::setModuleError(3, true));
        // This row gives REL1 the description "Heating", which appears in later do answers.
        ASSERT_TRUE(writeIoDatabase({ioRow(u("do®00_0"), QStringLiteral("Heating"))}));
        ASSERT_TRUE(startController());
    }

    /* A column of the point's row in the io database; "<no row>" without one. */
    QString stored(const QString &column, const QString &ioAddress) const
    {
        // Returns the first column of the first matching row. "<no row>" tells a point with no row
        // apart from one whose stored value is empty.
        const QList<QStringList> rows = queryRows(
            root.file(iotest::kIoDb),
            QStringLiteral("SELECT %1 FROM iosettings WHERE address = '%2'").arg(column, ioAddress));
        return rows.isEmpty() ? QStringLiteral("<no row>") : rows.first().first();
    }
};

// handler is a member-function pointer, so one table drives all four handlers. An empty answer
// means the handler returned an empty string.
struct ConfigCase
{
    const char *name;
    QString (ZOVA2IOCOntroller::*handler)(const QString &, const QString &, const QString &);
    const char *key;
    const char *parameter;
    const char *value;
    const char *answer;
    int liveData;       // announcements of the changed record
    const char *column; // io database column that must hold storedValue afterwards
    const char *ioAddress;
    const char *storedValue;
};

const auto DI = &ZOVA2IOCOntroller::setConfigFromGuiDI;
const auto DO = &ZOVA2IOCOntroller::setConfigFromGuiDO;
const auto AI = &ZOVA2IOCOntroller::setConfigFromGuiAI;
const auto AO = &ZOVA2IOCOntroller::setConfigFromGuiAO;

/* The cases run in order; later ones see what earlier ones stored. */
TEST_F(IoGuiConfigTest, StoredSettingsAnswersAndAnnouncements)
{
    // Cases share the database and the controller, so later rows read earlier results. Sending an
    // unchanged value is stored without an announcement. Points missing on the hardware answer
    // ERROR yet still store a description or pulse-counter state, but not a record range. setS0
    // takes only 0 or 1. Keys must be a two-digit number and an allowed slot.
    const ConfigCase cases[] = {
        {"di description", DI, "03_0", "description", "Boiler", "di®03_0®0®0®1®0®0®DI4 (4+/4-)®Boiler", 1,
         "description", "di®03_0", "Boiler"},
        {"same description again: stored, not announced", DI, "03_0", "description", "Boiler",
         "di®03_0®0®0®1®0®0®DI4 (4+/4-)®Boiler", 0, "description", "di®03_0", "Boiler"},
        {"quotes and backslashes stored as sent", DI, "04_0", "description", "it's C:\\x",
         "di®04_0®0®0®1®0®0®DI5 (5+/5-)®it's C:\\x", 1, "description", "di®04_0", "it's C:\\x"},
        {"description of a missing point is stored", DI, "09_0", "description", "Spare",
         "di®09_0®ERROR®0®®®®®", 0, "description", "di®09_0", "Spare"},
        {"pulse counter on", DI, "02_0", "setS0", "1", "di®02_0®0®0®1®1®0®DI3 (3+/3-)®", 1, "pcactive",
         "di®02_0", "1"},
        {"pulse counter of a missing point", DI, "09_0", "setS0", "1", "di®09_0®ERROR®®®®®®", 0, "pcactive",
         "di®09_0", "1"},
        {"pulse counter state 2 refused", DI, "02_0", "setS0", "2", "", 0, "pcactive", "di®02_0", "1"},
        {"pulse counter state empty refused", DI, "02_0", "setS0", "", "", 0, "pcactive", "di®02_0", "1"},
        {"record range", DI, "01_0", "setRecRange", "3", "di®01_0®0®3®1®0®0®DI2 (2+/2-)®", 1, "record",
         "di®01_0", "3"},
        {"record range of a missing point", DI, "10_0", "setRecRange", "-5", "", 0, "record", "di®10_0",
         "<no row>"},
        {"pulse count is not stored", DI, "01_0", "setPC", "17", "di®01_0®0®3®1®0®0®DI2 (2+/2-)®", 0,
         "record", "di®01_0", "3"},
        {"do description", DO, "04_0", "description", "Pump", "do®04_0®0®0®DO1 (D1/-)®Pump®0", 1,
         "description", "do®04_0", "Pump"},
        {"do record range", DO, "00_0", "setRecRange", "2", "do®00_0®0®2®REL1 (11/12/14)®Heating®0", 1,
         "record", "do®00_0", "2"},
        {"do description of a missing point", DO, "06_0", "description", "Later", "do®06_0®ERROR®0®®Later®0",
         0, "description", "do®06_0", "Later"},
        {"ai description", AI, "01_0", "description", "Flow", "ai®01_0®0.0®0®0®AI2 (E2/-)®Flow", 1,
         "description", "ai®01_0", "Flow"},
        {"ai record range", AI, "00_0", "setRecRange", "-6", "ai®00_0®0.0®-6®0®AI1 (E1/-)®®0", 1, "record",
         "ai®00_0", "-6"},
        {"ai description of a missing point", AI, "02_0", "description", "x", "ai®02_0®ERROR®0®0®®x", 0,
         "description", "ai®02_0", "x"},
        {"ai unknown parameter", AI, "00_0", "setPC", "5", "", 0, "record", "ai®00_0", "-6"},
        {"ao description", AO, "00_0", "description", "Valve", "ao®00_0®0.0®0®AO1 (O1/-)®Valve®0", 1,
         "description", "ao®00_0", "Valve"},
        {"ao record range", AO, "00_0", "setRecRange", "-8", "ao®00_0®0.0®-8®AO1 (O1/-)®Valve®0", 1, "record",
         "ao®00_0", "-8"},
        {"ao record range of a missing point", AO, "01_0", "setRecRange", "1", "", 0, "record", "ao®01_0",
         "<no row>"},
        {"key without a two-digit number", DI, "3_0", "description", "x", "", 0, "description", "di®3_0",
         "<no row>"},
        {"key with three digits below 100", DI, "003_0", "description", "x", "", 0, "description", "di®003_0",
         "<no row>"},
        {"key with slot 7", DI, "03_7", "description", "x", "", 0, "description", "di®03_7", "<no row>"},
        {"key with a third part", DI, "03_0_1", "description", "x", "", 0, "description", "di®03_0_1",
         "<no row>"},
        {"key that is no number", DO, "ab_0", "description", "x", "", 0, "description", "do®ab_0",
         "<no row>"},
    };
    // A new spy for each case counts only the announcements of that call.
    for (const ConfigCase &c : cases) {
        SCOPED_TRACE(c.name);
        QSignalSpy liveData(controller.get(), &ZOVA2IOCOntroller::sigNewLiveDataToGUIClients);
        // Invokes the handler chosen in the table on the shared controller.
        EXPECT_EQ(((*controller).*c.handler)(u(c.key), u(c.parameter), u(c.value)), u(c.answer));
        EXPECT_EQ(liveData.count(), c.liveData);
        EXPECT_EQ(stored(u(c.column), u(c.ioAddress)), u(c.storedValue));
    }
    EXPECT_EQ(controller->getRecordTick(), 15000) << "-6 and -8 give a 15 s tick";
}

/* The announcement is the configuration telegram of the changed point, as live data of its kind. */
TEST_F(IoGuiConfigTest, ChangedRecordIsAnnouncedWithItsTelegram)
{
    // The announcement ends with an extra "®" that the returned answer lacks. Compare "…®Valve®0"
    // from the table with "…®Mixer®0®" here.
    QSignalSpy liveData(controller.get(), &ZOVA2IOCOntroller::sigNewLiveDataToGUIClients);
    controller->setConfigFromGuiAO(u("00_0"), u("description"), u("Mixer"));
    ASSERT_EQ(liveData.count(), 1);
    EXPECT_EQ(liveData.at(0).at(0).toString(), u("ao®00_0®0.0®0®AO1 (O1/-)®Mixer®0®"));
    EXPECT_EQ(liveData.at(0).at(1).toString(), QStringLiteral("ao"));
}

/* An output is switched on or off; its record follows only a write the library took. */
TEST_F(IoGuiConfigTest, DigitalOutputValue)
{
    // Any nonzero number switches the output on and text that is not a number switches it off. DO2
    // (05_0) is bit 0x0200 of the slot 0 word, missing point 06_0 answers ERROR, and 00_3 sits on
    // the module in error.
    const struct
    {
        const char *key;
        const char *value;
        const char *answer;
        uint16_t word; // the hardware's DO word of the slot afterwards
        int slot;
    } cases[] = {
        {"00_0", "1", "do®00_0®1®0®REL1 (11/12/14)®Heating®0", 0x0001, 0},
        {"00_0", "0", "do®00_0®0®0®REL1 (11/12/14)®Heating®0", 0x0000, 0},
        {"05_0", "5", "do®05_0®1®0®DO2 (D2/-)®®0", 0x0200, 0},
        {"05_0", "abc", "do®05_0®0®0®DO2 (D2/-)®®0", 0x0000, 0},
        {"06_0", "1", "do®06_0®ERROR®0®®®0", 0x0000, 0},
        {"00_3", "1", "do®00_3®ERROR®0®REL1 (11/12/14)®®0", 0x0000, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        QSignalSpy liveData(controller.get(), &ZOVA2IOCOntroller::sigNewLiveDataToGUIClients);
        EXPECT_EQ(controller->setConfigFromGuiDO(u(c.key), u("setValue"), u(c.value)), u(c.answer));
        EXPECT_EQ(qjiosim::doWord(c.slot), c.word);
        // setValue never emits a live-data announcement, even when the output changes.
        EXPECT_EQ(liveData.count(), 0);
    }
    // The write to the module in error was refused, so the stored state stays 0.
    EXPECT_EQ(controller->getDoConfigOfSlot(3).value(u("00_3"))->getValue(), 0u)
        << "the module in error refused the write; the record kept its state";
    EXPECT_EQ(controller->getDoConfigOfSlot(0).value(u("05_0"))->getValue(), 0u);
}

/* The answer shows the sensor the point now has: the one given when taken, else the record's. */
TEST_F(IoGuiConfigTest, AnalogInputSensor)
{
    // The library takes sensor 5, and the answer echoes it after the record range.
    EXPECT_EQ(controller->setConfigFromGuiAI(u("00_0"), u("setConfig"), u("5")),
              u("ai®00_0®0.0®0®5®AI1 (E1/-)®"));
    EXPECT_EQ(qjiosim::aiSensor(0, 0), 5);
    EXPECT_EQ(controller->setConfigFromGuiAI(u("00_0"), u("setConfig"), u("40")),
              u("ai®00_0®0.0®0®5®AI1 (E1/-)®"))
        << "sensor 40 does not exist";
    // 263 is 256 + 7, so the library receives 7 and the answer shows 7.
    EXPECT_EQ(controller->setConfigFromGuiAI(u("00_0"), u("setConfig"), u("263")),
              u("ai®00_0®0.0®0®7®AI1 (E1/-)®"))
        << "the library's sensor id is the low 8 bits";
    EXPECT_EQ(qjiosim::aiSensor(0, 0), 7);
    // A missing point answers ERROR but still echoes the requested sensor.
    EXPECT_EQ(controller->setConfigFromGuiAI(u("05_0"), u("setConfig"), u("3")), u("ai®05_0®ERROR®0®3®®"));
}

/* A measuring module takes up to three values at once, for its point and the next two. */
TEST_F(IoGuiConfigTest, MeasuringModuleValues)
{
    // The value splits on "_" into up to three parts, written for point 110 and the next two, and
    // the handler returns an empty string.
    EXPECT_EQ(controller->setConfigFromGuiAI(u("110_2"), u("setValue"), u("5_7_1")), QString());
    EXPECT_EQ(qjiosim::moduleRegister(2, 32, 1), 5u);
    EXPECT_EQ(qjiosim::moduleRegister(2, 32, 2), 7u);
    EXPECT_EQ(qjiosim::moduleRegister(2, 16, 6), 1u);

    // "9__9" loses its empty part, so only two values are written, and the third register keeps
    // the 1 from before.
    EXPECT_EQ(controller->setConfigFromGuiAI(u("110_2"), u("setValue"), u("9__9")), QString());
    EXPECT_EQ(qjiosim::moduleRegister(2, 32, 1), 9u);
    EXPECT_EQ(qjiosim::moduleRegister(2, 32, 2), 9u) << "empty parts are dropped: two values";
    EXPECT_EQ(qjiosim::moduleRegister(2, 16, 6), 1u);

    // Four parts are refused: nothing is written and one log line records the count.
    EXPECT_EQ(controller->setConfigFromGuiAI(u("110_2"), u("setValue"), u("2_2_2_2")), QString());
    EXPECT_EQ(qjiosim::moduleRegister(2, 32, 1), 9u) << "four values are refused";
    EXPECT_EQ(qjiosim::moduleRegister(2, 32, 2), 9u);
    EXPECT_EQ(log.count(QStringLiteral("ZOVA2IOCOntroller::setConfigFromGuiAI : 4 values")), 1);
}

TEST_F(IoGuiConfigTest, AnalogOutputValueIsReadBack)
{
    // The answer shows the value read back from the output with two decimals, "4.50". The number
    // in the simulated register is what the library stored for it.
    EXPECT_EQ(controller->setConfigFromGuiAO(u("00_0"), u("setValue"), u("4.5")),
              u("ao®00_0®4.50®0®AO1 (O1/-)®®0"));
    EXPECT_EQ(qjiosim::aoValue(0, 0), 14399);
    // The base unit has one AO, so 01_0 is missing and answers ERROR.
    EXPECT_EQ(controller->setConfigFromGuiAO(u("01_0"), u("setValue"), u("4.5")), u("ao®01_0®ERROR®0®®®0"));
}

/* Without the table the database refuses every write: no answer, an error line, the record unchanged. */
class IoGuiConfigWithoutTableTest : public iotest::IoControllerFixture
{
};

// The layout is the default and the database holds only an unrelated table, so every write to
// iosettings fails.
TEST_F(IoGuiConfigWithoutTableTest, RefusedWriteLeavesTheRecordAndAnswersNothing)
{
    qjiosim::Layout layout;
    ASSERT_TRUE(qjiosim::reset(layout));
    // The directory holding the io database has to exist before the file can be created in it.
    root.mkdir(QStringLiteral("/var/www/html/resources/data"));
    ASSERT_TRUE(execSql(root.file(iotest::kIoDb), {QStringLiteral("CREATE TABLE other (x TEXT)")}));
    ASSERT_TRUE(startController());
    QSignalSpy liveData(controller.get(), &ZOVA2IOCOntroller::sigNewLiveDataToGUIClients);
    // Both refused writes return an empty string and emit no announcement.
    EXPECT_EQ(controller->setConfigFromGuiDI(u("03_0"), u("description"), u("Boiler")), QString());
    EXPECT_EQ(controller->setConfigFromGuiAI(u("00_0"), u("setRecRange"), u("-3")), QString());
    EXPECT_EQ(liveData.count(), 0);
    // The records held in memory kept their old description and range.
    EXPECT_EQ(controller->getDiConfigOfSlot(0).value(u("03_0"))->getDescription(), QString());
    EXPECT_EQ(controller->getAiConfigOfSlot(0).value(u("00_0"))->getRecordRange(), 0);
    // With no record range stored, the record tick stays at 60000 ms.
    EXPECT_EQ(controller->getRecordTick(), 60000);
    // A failed DI description is logged under onNewGUICommand, while a failed AI range is logged
    // under setConfigFromGuiAI.
    EXPECT_TRUE(log.has(u("ZOVA2IOCOntroller::onNewGUICommand : cannot set description for 'di®03_0'"),
                        LogEntry::Error));
    EXPECT_TRUE(log.has(u("ZOVA2IOCOntroller::setConfigFromGuiAI : cannot set record range for 'ai®00_0'"),
                        LogEntry::Error));
}

} // namespace
