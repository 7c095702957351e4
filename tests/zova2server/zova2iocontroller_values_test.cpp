/*
 * Checks every by-key read and write of a started controller against both its returned answer and
 * the exact list of simulated library calls it makes. The layout puts modules in slots 1 to 6 and
 * flags slots 4 to 6 in error. IoValuesTest builds that bench in SetUpTestSuite and clears the
 * recorded calls before each case, so every table compares only the calls of the case at hand.
 * IoValueEffectsTest starts afresh for each test and checks what reaches the simulator, the
 * live-data signal and the bounded hand-enable wait.
 */
#include "io/zova2iocontroller.h"

#include "iocontrollerfixture.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSignalSpy>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

/*
 * The operations by point key on a base unit and six extension modules, three of them in error:
 * the answers for good, missing and module-in-error points, and the library calls each makes.
 */
namespace {

using iotest::fields;
using iotest::ioRow;

using Calls = std::vector<std::string>;

QString text(bool answer)
{
    return answer ? QStringLiteral("true") : QStringLiteral("false");
}

/* Slots 1 to 3 in order, 4 to 6 in error; a DI of slot 1 counted up to 2^32 before the start. */
::testing::AssertionResult layOutAndStart(iotest::IoBench &bench)
{
    qjiosim::Layout layout;
    layout.modules = {{1, "TQ-RD44"}, {2, "TQ-AX5c"}, {3, "TQ-AO4"},
                      {4, "TQ-RD44"}, {5, "TQ-PL5"},  {6, "TQ-AO2"}};
    // Any refused step returns a failure before the io database is written or the controller
    // started.
    if (!qjiosim::reset(layout) || !qjiosim::setModuleError(4, true) || !qjiosim::setModuleError(5, true) ||
        !qjiosim::setModuleError(6, true) || !qjiosim::setPulseCount(1, 1, 4294967296ull))
        return ::testing::AssertionFailure() << "the simulated hardware refused the layout";
    // The two rows differ in one setting. The counter cases expect 02_0 to count and 03_0 not to.
    const ::testing::AssertionResult database =
        bench.writeIoDatabase({ioRow(fields({"di", "02_0"}), QString(), 0, 0, 1, 1),
                               ioRow(fields({"di", "03_0"}), QString(), 0, 0, 0, 1)});
    // The controller is started only if the database write succeeded. Otherwise that failure is
    // returned as it is.
    return database ? bench.startController() : database;
}

struct KeyCase
{
    // Used by caseName as the test-name suffix, so it must be unique within a table and hold only
    // letters, digits and underscores.
    const char *name;
    std::function<QString(ZOVA2IOCOntroller &)> run;
    QString answer;
    Calls calls;
};

/* One started controller per table: every case checks only its own answer and calls. */
class IoValuesTest : public ::testing::TestWithParam<KeyCase>
{
protected:
    // Runs once per instantiated table. The start's outcome is stored rather than asserted, so
    // that each case reports it from SetUp.
    static void SetUpTestSuite()
    {
        s_bench = new iotest::IoBench;
        s_started = layOutAndStart(*s_bench);
    }

    static void TearDownTestSuite()
    {
        delete s_bench;
        s_bench = nullptr;
    }

    void SetUp() override
    {
        // A failed start fails every case here, instead of running the case against a controller
        // that is not started.
        ASSERT_TRUE(s_started) << "the controller did not start";
        // iotest::calls() is compared whole, so the log is emptied first and then holds only what
        // this case's operation made.
        qjiosim::clearCalls();
    }

    static iotest::IoBench *s_bench;
    static bool s_started;
};

iotest::IoBench *IoValuesTest::s_bench = nullptr;
bool IoValuesTest::s_started = false;

TEST_P(IoValuesTest, AnswersAndLibraryCalls)
{
    EXPECT_EQ(GetParam().run(*s_bench->controller), GetParam().answer);
    EXPECT_EQ(iotest::calls(), GetParam().calls);
}

std::string caseName(const ::testing::TestParamInfo<KeyCase> &info)
{
    return info.param.name;
}

// A DO read of the base unit is expected to make one transaction and read DO word 0, whether the
// point is a switch or a transistor output.
const Calls kDoWord0 = {"zova_IoTransaction()", "zovaGet_DoValueIn(0)"};

/* Values read with the module check: a point of a module in error reads "ERROR". */
KeyCase valueRead(const char *name, QString (ZOVA2IOCOntroller::*read)(const QString &), const char *key,
                  const char *answer, Calls calls = {})
{
    // The member pointer is applied with .* to the controller. The default empty calls means the
    // read is expected to make no library call at all.
    return {name, [=](ZOVA2IOCOntroller &c) { return (c.*read)(QString::fromLatin1(key)); },
            QString::fromLatin1(answer), calls};
}

// Only the DO reads list calls. Every other read here, the counter reads included, is expected to
// make none. Each point of slots 4 to 6 reads "ERROR", as do malformed keys, slots past 6 and
// unnamed datapoints.
INSTANTIATE_TEST_SUITE_P(
    Values, IoValuesTest,
    ::testing::Values(
        valueRead("di_base", &ZOVA2IOCOntroller::getDIValueStrByAddress, "02_0", "0"),
        valueRead("di_module", &ZOVA2IOCOntroller::getDIValueStrByAddress, "00_1", "0"),
        valueRead("di_module_in_error", &ZOVA2IOCOntroller::getDIValueStrByAddress, "00_4", "ERROR"),
        valueRead("di_missing", &ZOVA2IOCOntroller::getDIValueStrByAddress, "08_0", "ERROR"),
        valueRead("di_key_without_slot", &ZOVA2IOCOntroller::getDIValueStrByAddress, "02", "ERROR"),
        valueRead("di_slot_beyond_six", &ZOVA2IOCOntroller::getDIValueStrByAddress, "02_7", "ERROR"),
        valueRead("di_slot_not_a_number", &ZOVA2IOCOntroller::getDIValueStrByAddress, "02_x", "ERROR"),
        valueRead("do_switch", &ZOVA2IOCOntroller::getDOValueStrByAddress, "05_0", "0", kDoWord0),
        valueRead("do_transistor", &ZOVA2IOCOntroller::getDOValueStrByAddress, "11_0", "0", kDoWord0),
        valueRead("do_module", &ZOVA2IOCOntroller::getDOValueStrByAddress, "03_1", "0",
                  {"zova_IoTransaction()", "zovaGet_DoValueIn(1)"}),
        valueRead("do_module_in_error", &ZOVA2IOCOntroller::getDOValueStrByAddress, "00_4", "ERROR"),
        valueRead("do_missing", &ZOVA2IOCOntroller::getDOValueStrByAddress, "12_0", "ERROR"),
        valueRead("ai_base", &ZOVA2IOCOntroller::getAIValueByAddress, "03_0", "0.0"),
        valueRead("ai_measuring_datapoint", &ZOVA2IOCOntroller::getAIValueByAddress, "112_2", "0.00"),
        valueRead("ai_unnamed_datapoint", &ZOVA2IOCOntroller::getAIValueByAddress, "03_2", "ERROR"),
        valueRead("ai_module_in_error", &ZOVA2IOCOntroller::getAIValueByAddress, "00_5", "ERROR"),
        valueRead("ao_base", &ZOVA2IOCOntroller::getAOValueByAddress, "02_0", "0.0"),
        // A module's output is built with the value it has.
        valueRead("ao_module", &ZOVA2IOCOntroller::getAOValueByAddress, "03_3", "0.00"),
        valueRead("ao_module_in_error", &ZOVA2IOCOntroller::getAOValueByAddress, "00_6", "ERROR"),
        valueRead("ao_missing", &ZOVA2IOCOntroller::getAOValueByAddress, "03_0", "ERROR"),
        valueRead("count_base", &ZOVA2IOCOntroller::getDICounterValueByAddress, "07_0", "0"),
        valueRead("count_module", &ZOVA2IOCOntroller::getDICounterValueByAddress, "01_1", "4294967296"),
        valueRead("count_module_in_error", &ZOVA2IOCOntroller::getDICounterValueByAddress, "00_4", "ERROR"),
        valueRead("count_slot_without_inputs", &ZOVA2IOCOntroller::getDICounterValueByAddress, "00_3",
                  "ERROR"),
        KeyCase{"counter_active",
                [](ZOVA2IOCOntroller &c) { return text(c.isPulseCounterActiveByAddress("02_0")); },
                "true",
                {}},
        KeyCase{"counter_active_not_capable",
                [](ZOVA2IOCOntroller &c) { return text(c.isPulseCounterActiveByAddress("03_0")); },
                "false",
                {}},
        KeyCase{"counter_off",
                [](ZOVA2IOCOntroller &c) { return text(c.isPulseCounterActiveByAddress("00_0")); },
                "false",
                {}},
        KeyCase{"counter_missing",
                [](ZOVA2IOCOntroller &c) { return text(c.isPulseCounterActiveByAddress("0_")); },
                "false",
                {}}),
    caseName);

/* Manual modes, shorted states and sensor ids are read without the module check. */
KeyCase numberRead(const char *name, std::function<int(ZOVA2IOCOntroller &, const QString &)> read,
                   const char *key, int answer, Calls calls = {})
{
    // The answer is an int turned into text. A missing key therefore has no "ERROR" string and
    // answers with a number instead.
    return {name, [=](ZOVA2IOCOntroller &c) { return QString::number(read(c, QString::fromLatin1(key))); },
            QString::number(answer), calls};
}

// Casts each getter's result to int, so numberRead can format all of them the same way.
const auto kDoManual = [](ZOVA2IOCOntroller &c, const QString &k) {
    return int(c.getDOManualModeByAddress(k));
};
const auto kAoManual = [](ZOVA2IOCOntroller &c, const QString &k) {
    return int(c.getAOManualModeByAddress(k));
};
const auto kDoShorted = [](ZOVA2IOCOntroller &c, const QString &k) { return c.getDOShortedByAddress(k); };
const auto kAoShorted = [](ZOVA2IOCOntroller &c, const QString &k) { return c.getAOShortedByAddress(k); };
const auto kSensor = [](ZOVA2IOCOntroller &c, const QString &k) {
    return int(c.getAISensorConfigByAddress(k));
};

// Missing keys answer 999 for DO manual, DO shorted and AO shorted reads, and 254 for AO manual
// and sensor reads. Points of modules in error are still read and answer 0, as the calls for slots
// 4, 5 and 6 show. Shorted reads make no call.
INSTANTIATE_TEST_SUITE_P(ManualModesShortedSensors, IoValuesTest,
                         ::testing::Values(numberRead("do_manual_base", kDoManual, "00_0", 0,
                                                      {"zova_IoTransaction()", "zovaGet_DoHandIn(0)"}),
                                           numberRead("do_manual_module_in_error", kDoManual, "00_4", 0,
                                                      {"zova_IoTransaction()", "zovaGet_DoHandIn(4)"}),
                                           numberRead("do_manual_missing", kDoManual, "99_0", 999),
                                           numberRead("ao_manual_base", kAoManual, "01_0", 0,
                                                      {"zova_IoTransaction()", "zovaGet_AoHandIn(0)"}),
                                           numberRead("ao_manual_module_in_error", kAoManual, "00_6", 0,
                                                      {"zova_IoTransaction()", "zovaGet_AoHandIn(6)"}),
                                           numberRead("ao_manual_missing", kAoManual, "05_0", 254),
                                           numberRead("do_shorted_transistor", kDoShorted, "08_0", 0),
                                           numberRead("do_shorted_switch", kDoShorted, "00_0", 0),
                                           numberRead("do_shorted_module_in_error", kDoShorted, "00_4", 0),
                                           numberRead("do_shorted_missing", kDoShorted, "x_0", 999),
                                           numberRead("ao_shorted_base", kAoShorted, "00_0", 0),
                                           numberRead("ao_shorted_missing", kAoShorted, "00_7", 999),
                                           numberRead("sensor_base", kSensor, "01_0", 0,
                                                      {"zova_IoTransaction()", "zovaGet_AiSensor(0,1)"}),
                                           numberRead("sensor_module_in_error", kSensor, "00_5", 0,
                                                      {"zova_IoTransaction()", "zovaGet_AiSensor(5,0)"}),
                                           numberRead("sensor_missing", kSensor, "04_0", 254)),
                         caseName);

// Wraps a boolean operation, so that its answer is compared as "true" or "false".
KeyCase write(const char *name, std::function<bool(ZOVA2IOCOntroller &)> run, bool answer, Calls calls = {})
{
    return {name, [=](ZOVA2IOCOntroller &c) { return text(run(c)); }, text(answer), calls};
}

// The value travels as text. The table accepts plain and exponent numbers and clamps them: 11
// gives the same raw value as 10.24, and -1 gives 0. Empty text, a trailing unit, inf and nan are
// refused with no call. This path does not check the module state: 00_6 in slot 6 is written.
KeyCase aoWrite(const char *name, const char *key, const char *value, bool answer, Calls calls = {})
{
    return write(
        name, [=](ZOVA2IOCOntroller &c) { return c.setAOValueByAddress(key, QString::fromLatin1(value)); },
        answer, calls);
}

// Counts are accepted only as plain decimal digits up to 18446744073709551615, the uint64 maximum.
// A sign, a blank, a letter, an exponent or one past that maximum is refused with no call. A
// base-unit point uses the QJ-prefixed counter and transaction calls, a module point the plain
// ones with its slot.
KeyCase countWrite(const char *name, const char *key, const char *value, bool answer, Calls calls = {})
{
    return write(
        name,
        [=](ZOVA2IOCOntroller &c) { return c.setDICounterValueByAddress(key, QString::fromLatin1(value)); },
        answer, calls);
}

// A successful AO write sets the value and the default to the same raw number, runs one
// transaction and reads the value back. The table expects 2.5 as 7999, 5 as 15999, 10 as 31999,
// and 10.24 or more as 32766.
Calls aoCalls(int slot, int pin, int raw)
{
    const std::string args = std::to_string(slot) + "," + std::to_string(pin);
    return {"zovaSet_AoValue(" + args + "," + std::to_string(raw) + ")",
            "zovaSet_AoDefault(" + args + "," + std::to_string(raw) + ")", "zova_IoTransaction()",
            "zovaGet_AoValueIn(" + args + ")"};
}

// DO writes pass the slot, a mask holding the point's bit, and the new bits. 09_0 is bit 9 (512),
// 05_0 is bit 5 (32) written as 0, and value 7 on 03_1 sets bit 3 (8). AI writes reach only
// writable measuring-module datapoints: 112_2 keeps the low 16 bits of 65537, and datapoints 110
// and 111 use 32-bit writes. Sensor codes above 37 are refused. On the TQ-PL5 module the state is
// converted first, so 4 is written as 68.
INSTANTIATE_TEST_SUITE_P(
    Writes, IoValuesTest,
    ::testing::Values(
        write("do_transistor_on", [](ZOVA2IOCOntroller &c) { return c.setDOValueByAddress("09_0", 1); }, true,
              {"zovaSet_DoValue(0,512,512)", "zova_IoTransaction()"}),
        write("do_relay_off", [](ZOVA2IOCOntroller &c) { return c.setDOValueByAddress("05_0", 0); }, true,
              {"zovaSet_DoValue(0,32,0)", "zova_IoTransaction()"}),
        write("do_module_on", [](ZOVA2IOCOntroller &c) { return c.setDOValueByAddress("03_1", 7); }, true,
              {"zovaSet_DoValue(1,8,8)", "zova_IoTransaction()"}),
        write(
            "do_module_in_error", [](ZOVA2IOCOntroller &c) { return c.setDOValueByAddress("00_4", 1); },
            false),
        write(
            "do_missing", [](ZOVA2IOCOntroller &c) { return c.setDOValueByAddress("12_0", 1); }, false),
        aoWrite("ao_five", "01_0", "5", true, aoCalls(0, 1, 15999)),
        aoWrite("ao_full_scale", "00_0", "10.24", true, aoCalls(0, 0, 32766)),
        aoWrite("ao_above_full_scale", "00_0", "11", true, aoCalls(0, 0, 32766)),
        aoWrite("ao_negative", "00_0", "-1", true, aoCalls(0, 0, 0)),
        aoWrite("ao_exponent", "00_0", "1e1", true, aoCalls(0, 0, 31999)),
        aoWrite("ao_module_in_error_unchecked", "00_6", "2.5", true, aoCalls(6, 0, 7999)),
        aoWrite("ao_not_a_number", "00_0", "abc", false), aoWrite("ao_empty", "00_0", "", false),
        aoWrite("ao_unit_appended", "00_0", "5V", false), aoWrite("ao_infinite", "00_0", "inf", false),
        aoWrite("ao_nan", "00_0", "nan", false), aoWrite("ao_missing", "03_0", "1", false),
        write("ai_reset_energy", [](ZOVA2IOCOntroller &c) { return c.setAIValueByAddress("46_2", 1); }, true,
              {"zovaSet_Set16BitValue(2,1,1)", "zova_IoTransaction()"}),
        write("ai_rogowski_low_bits",
              [](ZOVA2IOCOntroller &c) { return c.setAIValueByAddress("112_2", 65537); }, true,
              {"zovaSet_Set16BitValue(2,6,1)", "zova_IoTransaction()"}),
        write("ai_ratio_numerator",
              [](ZOVA2IOCOntroller &c) { return c.setAIValueByAddress("110_2", 70000); }, true,
              {"zovaSet_Set32BitValue(2,1,70000)", "zova_IoTransaction()"}),
        write("ai_ratio_denominator", [](ZOVA2IOCOntroller &c) { return c.setAIValueByAddress("111_2", 5); },
              true, {"zovaSet_Set32BitValue(2,2,5)", "zova_IoTransaction()"}),
        write(
            "ai_read_only_datapoint", [](ZOVA2IOCOntroller &c) { return c.setAIValueByAddress("47_2", 1); },
            false),
        write(
            "ai_base", [](ZOVA2IOCOntroller &c) { return c.setAIValueByAddress("00_0", 1); }, false),
        write(
            "ai_other_module", [](ZOVA2IOCOntroller &c) { return c.setAIValueByAddress("00_5", 1); }, false),
        countWrite("count_base_largest", "03_0", "18446744073709551615", true,
                   {"QJzovaSet_DiCounter64(3,18446744073709551615)", "QJzova_IoTransaction()"}),
        countWrite("count_module_beyond_32_bits", "01_1", "4294967296", true,
                   {"zovaSet_DiCounter64(1,1,4294967296)", "zova_IoTransaction()"}),
        countWrite("count_negative", "03_0", "-1", false),
        countWrite("count_trailing_text", "03_0", "12a", false), countWrite("count_empty", "03_0", "", false),
        countWrite("count_blank", "03_0", " 5", false), countWrite("count_plus", "03_0", "+5", false),
        countWrite("count_exponent", "03_0", "1e3", false),
        countWrite("count_beyond_64_bits", "03_0", "18446744073709551616", false),
        countWrite("count_module_in_error", "00_4", "5", false),
        write("sensor_base",
              [](ZOVA2IOCOntroller &c) { return c.setAISensorConfigByAddress("01_0", 37, false); }, true,
              {"zovaSet_AiSensor(0,1,37)", "zova_IoTransaction()"}),
        write(
            "sensor_above_37",
            [](ZOVA2IOCOntroller &c) { return c.setAISensorConfigByAddress("01_0", 38, false); }, false),
        write("sensor_pl5_module",
              [](ZOVA2IOCOntroller &c) { return c.setAISensorConfigByAddress("00_5", 4, false); }, true,
              {"zovaSensor_StateToSensor_PL5(4)", "zovaSet_AiSensor(5,0,68)", "zova_IoTransaction()"}),
        write(
            "sensor_missing",
            [](ZOVA2IOCOntroller &c) { return c.setAISensorConfigByAddress("07_0", 1, false); }, false)),
    caseName);

/* Hand-enable off, wait for the driver, hand state, hand-enable on; base-unit points only. */
INSTANTIATE_TEST_SUITE_P(
    ManualModeSequences, IoValuesTest,
    ::testing::Values(
        write("relay", [](ZOVA2IOCOntroller &c) { return c.setDOManualModeByAddress("01_0", 1); }, true,
              {"QJzovaSet_RelHandEnable(2,0)", "QJzova_IoTransaction()", "QJzovaGet_RelHandEnableIn()",
               "QJzovaSet_RelHand(2,2)", "QJzova_IoTransaction()", "QJzovaSet_RelHandEnable(2,2)",
               "QJzova_IoTransaction()"}),
        write("transistor_output", [](ZOVA2IOCOntroller &c) { return c.setDOManualModeByAddress("09_0", 0); },
              true,
              {"QJzovaSet_DoHandEnable(2,0)", "QJzova_IoTransaction()", "QJzovaGet_DoHandEnableIn()",
               "QJzovaSet_DoHand(2,0)", "QJzova_IoTransaction()", "QJzovaSet_DoHandEnable(2,2)",
               "QJzova_IoTransaction()"}),
        write("analog_output", [](ZOVA2IOCOntroller &c) { return c.setAOManualModeByAddress("02_0", 1); },
              true,
              {"QJzovaSet_AoHandEnable(4,0)", "QJzova_IoTransaction()", "QJzovaGet_AoHandEnableIn()",
               "QJzovaSet_AoHand(4,4)", "QJzova_IoTransaction()", "QJzovaSet_AoHandEnable(4,4)",
               "QJzova_IoTransaction()"}),
        write(
            "do_module", [](ZOVA2IOCOntroller &c) { return c.setDOManualModeByAddress("00_1", 1); }, false),
        write(
            "ao_module", [](ZOVA2IOCOntroller &c) { return c.setAOManualModeByAddress("00_3", 1); }, false),
        write(
            "do_missing", [](ZOVA2IOCOntroller &c) { return c.setDOManualModeByAddress("00", 1); }, false)),
    caseName);

class IoValueEffectsTest : public iotest::IoControllerFixture
{
protected:
    // Each test rebuilds the same layout as the tables, so its writes stay within that test.
    void SetUp() override { ASSERT_TRUE(layOutAndStart(*this)); }
};

TEST_F(IoValueEffectsTest, OutputsReachTheHardwareAndAreReadBack)
{
    ASSERT_TRUE(controller->setDOValueByAddress("09_0", 1));
    // 09_0 is bit 9 of the slot-0 DO word. Only that point then reads 1, while its neighbor 08_0
    // and the relay 01_0 stay 0.
    EXPECT_EQ(qjiosim::doWord(0), 512);
    EXPECT_EQ(controller->getDOValueStrByAddress("09_0"), QStringLiteral("1"));
    EXPECT_EQ(controller->getDOValueStrByAddress("08_0"), QStringLiteral("0"));
    EXPECT_EQ(controller->getDOValueStrByAddress("01_0"), QStringLiteral("0"));

    // Manual mode on 09_0 is expected to set bit 9 of the hand word and to leave the enable bit
    // on. The relay 01_0 stays out of manual mode.
    ASSERT_TRUE(controller->setDOManualModeByAddress("09_0", 1));
    EXPECT_EQ(qjiosim::doHandWord(0), 512);
    EXPECT_TRUE(qjiosim::doHandEnableWord(0) & 512) << "the hand-enable is on again";
    EXPECT_EQ(controller->getDOManualModeByAddress("09_0"), 1);
    EXPECT_EQ(controller->getDOManualModeByAddress("01_0"), 0);

    // 5 is stored as raw 15999 in both the value and the default, and reads back with two
    // decimals.
    ASSERT_TRUE(controller->setAOValueByAddress("01_0", QStringLiteral("5")));
    EXPECT_EQ(qjiosim::aoValue(0, 1), 15999);
    EXPECT_EQ(qjiosim::aoDefault(0, 1), 15999);
    EXPECT_EQ(controller->getAOValueByAddress("01_0"), QStringLiteral("5.00"));
    // Full scale survives the round trip as "10.24".
    ASSERT_TRUE(controller->setAOValueByAddress("01_0", QStringLiteral("10.24")));
    EXPECT_EQ(controller->getAOValueByAddress("01_0"), QStringLiteral("10.24"));
    ASSERT_TRUE(controller->setAOManualModeByAddress("01_0", 1));
    EXPECT_EQ(controller->getAOManualModeByAddress("01_0"), 1);

    // A count past 32 bits reaches the module's counter unchanged.
    ASSERT_TRUE(controller->setDICounterValueByAddress("01_1", QStringLiteral("4294967297")));
    EXPECT_EQ(qjiosim::pulseCount(1, 1), 4294967297ull);
    ASSERT_TRUE(controller->setAIValueByAddress("110_2", 250));
    EXPECT_EQ(qjiosim::moduleRegister(2, 32, 1), 250u);
}

TEST_F(IoValueEffectsTest, SensorTypeOfAModuleInputIsAnnouncedWithTheStateTheInterfaceKnows)
{
    QSignalSpy liveData(controller.get(), &ZOVA2IOCOntroller::sigNewLiveDataToGUIClients);
    // With the announce flag set, one live-data signal follows. Its telegram carries the state 4
    // as given, while the module receives 68. The value field reads "ERROR" because slot 5 is in
    // error.
    ASSERT_TRUE(controller->setAISensorConfigByAddress("00_5", 4, true));
    EXPECT_EQ(qjiosim::aiSensor(5, 0), 68);
    ASSERT_EQ(liveData.size(), 1);
    EXPECT_EQ(liveData[0][0].toString(),
              fields({"ai", "00_5", "ERROR", "0", "4", "AI1 (1/C2)", "", "TQ-PL5"}));
    EXPECT_EQ(liveData[0][1].toString(), QStringLiteral("ai"));
    // With the flag false, the write succeeds but no further signal is emitted.
    ASSERT_TRUE(controller->setAISensorConfigByAddress("01_0", 2, false));
    EXPECT_EQ(liveData.size(), 1);
}

/* A driver that never releases the hand-enable bit: the change is refused after about a second. */
TEST_F(IoValueEffectsTest, ManualModeWaitIsBounded)
{
    qjiosim::setHandEnableRelease(-1);
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(controller->setDOManualModeByAddress("01_0", 1));
    // The refusal comes only after waiting at least 1000 ms.
    EXPECT_GE(clock.elapsed(), 1000);
    EXPECT_EQ(qjiosim::doHandWord(0), 0) << "the hand state is not touched";
    EXPECT_TRUE(qjiosim::doHandEnableWord(0) & 2) << "the hand-enable is on again";
    const Calls made = iotest::calls();
    ASSERT_GE(made.size(), 2u);
    EXPECT_EQ(made.front(), "QJzovaSet_RelHandEnable(2,0)");
    // Even after the timeout, the enable is switched back on and a final transaction is run.
    EXPECT_EQ(Calls(made.end() - 2, made.end()),
              (Calls{"QJzovaSet_RelHandEnable(2,2)", "QJzova_IoTransaction()"}));
    EXPECT_EQ(std::find(made.begin(), made.end(), "QJzovaSet_RelHand(2,2)"), made.end())
        << "no hand state written";
    // A single error entry is logged for the key, not one per poll.
    EXPECT_EQ(log.countAtLevel(QStringLiteral("ZOVA2IOCOntroller::setManualMode : hand-enable of '01_0'"),
                               LogEntry::Error),
              1);
}

TEST_F(IoValueEffectsTest, ManualModeWaitsUntilTheDriverReleasesTheEnable)
{
    // With the release set to 2, the test expects three enable reads before the hand state is
    // written.
    qjiosim::setHandEnableRelease(2);
    ASSERT_TRUE(controller->setDOManualModeByAddress("01_0", 1));
    const Calls made = iotest::calls();
    EXPECT_EQ(std::count(made.begin(), made.end(), "QJzovaGet_RelHandEnableIn()"), 3);
    // Value 1 on 01_0 sets bit 1 (2) of the hand word.
    EXPECT_EQ(qjiosim::doHandWord(0), 2);
}

} // namespace
