/*
 * Checks the I/O controller's device functions against the simulated I/O library, which is reset
 * to the default base-unit layout before each test, with the controller started on it. Each test
 * calls one controller method and checks its answer. Where it matters, it also checks the exact
 * sequence of library calls the simulator recorded, which is cleared with qjiosim::clearCalls just
 * before the step of interest. Table-driven tests loop over case structs under SCOPED_TRACE so
 * that a failing row names itself.
 */
#include "core/zova2_db_zovamx.h"
#include "io/zova2iocontroller.h"

#include "iocontrollerfixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

/*
 * The device functions of the base unit on the simulated hardware: keys and short-circuit states,
 * manual-mode LEDs, point counts, calibration, versions, the location and the Modbus serial buses.
 */
namespace {

using iotest::fields;
using Calls = std::vector<std::string>;

// The fixture only adds a per-test reset of the simulated hardware to IoControllerFixture,
// followed by a controller start.
class IoDeviceTest : public iotest::IoControllerFixture
{
protected:
    void SetUp() override
    {
        // The reset comes before startController so that the controller comes up on the default
        // layout and not on modules, errors or calibration flags left by an earlier test.
        ASSERT_TRUE(qjiosim::reset(qjiosim::Layout()));
        ASSERT_TRUE(startController());
    }
};

/* Key ids outside the 8-bit key masks read 0 instead of shifting past the word. */
TEST_F(IoDeviceTest, KeysAndShortageStates)
{
    // 0b101 marks I/O keys 0 and 2 as pressed and 0x80 marks relay key 7, so in the table only
    // keys 0 and 2 read 1 for io and only key 7 reads 1 for rel.
    controller->onIoKeysPressedChanged(0b101);
    controller->onRelKeysPressedChanged(0x80);
    const struct
    {
        int key;
        int io;
        int rel;
    } keys[] = {{0, 1, 0},  {1, 0, 0},  {2, 1, 0},    {7, 0, 1}, {8, 0, 0},
                {31, 0, 0}, {32, 0, 0}, {1000, 0, 0}, {-1, 0, 0}};
    for (const auto &k : keys) {
        SCOPED_TRACE(k.key);
        EXPECT_EQ(controller->getIOKeyPressed(k.key), k.io);
        EXPECT_EQ(controller->getRelKeyPressed(k.key), k.rel);
    }

    EXPECT_FALSE(controller->isMBusShorted());
    controller->onMBusShortedChanged(true);
    EXPECT_TRUE(controller->isMBusShorted());
    // An M-Bus short appears as bit 0x80 of the shortage status and goes again when the flag
    // clears.
    EXPECT_EQ(controller->getShortageStatus(), 0x80);
    controller->onMBusShortedChanged(false);
    EXPECT_EQ(controller->getShortageStatus(), 0);
    EXPECT_TRUE(iotest::calls().empty()) << "flags are kept, not read from the library";
}

// answer is the return code of setManualModeLED; calls is the library call sequence expected for
// it, empty when the request is refused before reaching the library.
struct LedCase
{
    const char *board;
    uint index;
    int state;
    int answer;
    Calls calls;
};

TEST_F(IoDeviceTest, ManualModeLeds)
{
    // The index becomes a bit mask of 1 << index: AO index 1 gives mask 2, and state 1 sets the
    // LED bits to 2 with hand-enable value 0, while state 0 on index 2 gives hand-enable 4 and
    // LEDs 0. AO index 3 and REL index 8 answer 2 without a call, and an unknown board name,
    // including lowercase "rel", answers 1.
    const LedCase cases[] = {
        {"AO", 1, 1, 0, {"QJzovaSet_AoHandEnable(2,0)", "QJzovaSet_IoLeds(2,2)", "QJzova_IoTransaction()"}},
        {"AO", 2, 0, 0, {"QJzovaSet_AoHandEnable(4,4)", "QJzovaSet_IoLeds(4,0)", "QJzova_IoTransaction()"}},
        {"AO", 3, 1, 2, {}},
        {"REL",
         5,
         1,
         0,
         {"QJzovaSet_DoHandEnable(2,0)", "QJzovaSet_RelHandEnable(32,0)", "QJzovaSet_RelLeds(32,32)",
          "QJzova_IoTransaction()"}},
        {"REL",
         0,
         0,
         0,
         {"QJzovaSet_RelHandEnable(1,1)", "QJzovaSet_RelLeds(1,0)", "QJzova_IoTransaction()"}},
        {"REL", 8, 1, 2, {}},
        {"DO", 0, 0, 1, {}},
        {"rel", 0, 0, 1, {}},
    };
    for (const LedCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.board << " " << c.index << " " << c.state);
        qjiosim::clearCalls();
        EXPECT_EQ(controller->setManualModeLED(QString::fromLatin1(c.board), c.index, c.state), c.answer);
        EXPECT_EQ(iotest::calls(), c.calls);
    }
    // The LED registers keep the earlier rows: REL 5 set bit 32 and REL 0 only cleared bit 1,
    // while AO 1 set 2 and AO 2 only cleared bit 4.
    EXPECT_EQ(qjiosim::relLeds(), 32);
    EXPECT_EQ(qjiosim::ioLeds(), 2);
}

TEST_F(IoDeviceTest, PointCountsOfTheBaseUnit)
{
    // Kinds 0 to 3 give the base unit's point counts; kind 4 and a negative kind both answer 0.
    const int expected[] = {8, 12, 4, 3, 0, 0};
    const int kinds[] = {0, 1, 2, 3, 4, -1};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(controller->getIoCount(kinds[i]), expected[i]) << "kind " << kinds[i];
}

// Codes as this test checks them: 101 means no calibration is open, 0 means the step was accepted,
// 102 means the previous step still runs, 104 means a step out of sequence, and 105 means the
// driver refused it.
TEST_F(IoDeviceTest, CalibrationSteps)
{
    qjiosim::setCalibration(2, false);
    EXPECT_EQ(controller->performCalibrationStep(1), 101) << "before initCalibration";
    ASSERT_TRUE(controller->initCalibration());
    EXPECT_EQ(controller->performCalibrationStep(2), 104);
    EXPECT_EQ(controller->performCalibrationStep(0), 103);
    qjiosim::clearCalls();
    // An accepted step writes the step number, runs a transaction and reads the step back.
    EXPECT_EQ(controller->performCalibrationStep(1), 0);
    EXPECT_EQ(iotest::calls(),
              (Calls{"QJzovaSet_AiAdjustStep(1)", "QJzova_IoTransaction()", "QJzovaGet_AiAdjustStep()"}));
    EXPECT_EQ(controller->getCalibrationStatus(), 2);
    EXPECT_EQ(controller->performCalibrationStep(2), 102) << "step 1 still runs";
    EXPECT_NE(controller->getCalibrationStatus(), 2);
    EXPECT_EQ(controller->performCalibrationStep(1), 104) << "step 1 is done";
    EXPECT_EQ(controller->performCalibrationStep(2), 0);

    EXPECT_EQ(controller->performCalibrationStep(13), 102) << "a running step is reported first";
    EXPECT_EQ(controller->performCalibrationStep(3), 101) << "step 13 ended the calibration";

    ASSERT_TRUE(controller->initCalibration());
    qjiosim::setCalibration(2, true);
    EXPECT_EQ(controller->performCalibrationStep(1), 105) << "refused by the driver";
    EXPECT_EQ(controller->performCalibrationStep(1), 105) << "not counted, not running";
    EXPECT_EQ(controller->performCalibrationStep(14), 103);
    EXPECT_EQ(controller->performCalibrationStep(1), 101);
    ASSERT_TRUE(controller->initCalibration());
    ASSERT_TRUE(controller->abortCalibration());
    EXPECT_EQ(controller->performCalibrationStep(1), 101);
}

TEST_F(IoDeviceTest, BoardVersionsUseTheLowestBitOfTheBoard)
{
    EXPECT_EQ(controller->getSoftwareVersion(0), 142);
    EXPECT_EQ(controller->getSoftwareVersion(2), 142);
    EXPECT_EQ(controller->getHardwareVersion(3), 2);
    qjiosim::clearCalls();
    EXPECT_EQ(controller->getBootloaderVersion(1), 201);
    // The bootloader version is read only after a transaction has run.
    EXPECT_EQ(iotest::calls(), (Calls{"QJzova_IoTransaction()", "QJzovaGet_VerBootload(1)"}));
}

TEST_F(IoDeviceTest, LocationFromTheSettingsDatabase)
{
    // Until setDatabases supplies a settings database the location is empty; with a database but
    // no 'location' row it is "ERROR".
    EXPECT_EQ(controller->getLocation(), QString()) << "before the settings database is handed over";
    root.mkdir(QStringLiteral("/var/www/html/resources/data"));
    const QString settings = root.file(QStringLiteral("/var/www/html/resources/data/zovamx"));
    ASSERT_TRUE(execSql(settings, {settingsSchema()}));
    ZOVA2_DB_ZOVAMX settingsDb;
    controller->setDatabases(nullptr, &settingsDb);
    EXPECT_EQ(controller->getLocation(), QStringLiteral("ERROR")) << "no location stored";
    ASSERT_TRUE(execSql(settings,
                        {QStringLiteral("INSERT INTO settings (key, value) VALUES ('location', 'Hall 3')")}));
    EXPECT_EQ(controller->getLocation(), QStringLiteral("Hall 3"));
}

struct ModbusCase
{
    const char *name;
    int bus;
    uint baud;
    uint parity;
    uint retries;
    uint timeout;
    QString answer;
    // reachesTheLibrary is true when the request makes any library call.
    bool reachesTheLibrary;
};

/*
 * A value the bus refuses reads back different and answers "error"; a value wider than its library
 * field is refused before the library, instead of being cut to its low bits and reported as set.
 */
TEST_F(IoDeviceTest, ModbusSettings)
{
    const QString error = QStringLiteral("modbus") + iotest::kSep + QStringLiteral("config") + iotest::kSep;
    const ModbusCase cases[] = {
        {"accepted", 1, 19200, 2, 3, 1000, fields({"modbus", "config", "1", "19200", "2", "3", "1000"}),
         true},
        {"refused_baud", 1, 12345, 2, 3, 1000, error + "1" + iotest::kSep + "error", true},
        {"refused_timeout", 0, 9600, 2, 3, 5, error + "0" + iotest::kSep + "error", true},
        {"parity_beyond_8_bits", 1, 9600, 256, 3, 1000, error + "1" + iotest::kSep + "error", false},
        {"retries_beyond_8_bits", 1, 9600, 2, 259, 1000, error + "1" + iotest::kSep + "error", false},
        {"timeout_beyond_16_bits", 1, 9600, 2, 3, 66536, error + "1" + iotest::kSep + "error", false},
    };
    for (const ModbusCase &c : cases) {
        SCOPED_TRACE(c.name);
        qjiosim::clearCalls();
        EXPECT_EQ(controller->setModbusConfig(c.bus, c.baud, c.parity, c.retries, c.timeout), c.answer);
        EXPECT_EQ(!iotest::calls().empty(), c.reachesTheLibrary);
    }
    // Only the accepted settings changed bus 1; bus 0 kept its defaults.
    EXPECT_EQ(controller->getModbusConfig(1), fields({"modbus", "config", "1", "19200", "2", "3", "1000"}));
    EXPECT_EQ(controller->getModbusConfig(0), fields({"modbus", "config", "0", "9600", "2", "3", "1000"}));

    qjiosim::clearCalls();
    // The four values are written in one transaction and read back after another. The read-back is
    // how a refused value, such as baud 12345, is detected.
    controller->setModbusConfig(0, 38400, 1, 5, 200);
    EXPECT_EQ(iotest::calls(),
              (Calls{"zova_IoTransaction()", "ModbusSet_BusBaudrate(0,38400)", "ModbusSet_BusParity(0,1)",
                     "ModbusSet_BusRetries(0,5)", "ModbusSet_BusTimeout(0,200)", "zova_IoTransaction()",
                     "ModbusGet_BusBaudrate(0)", "ModbusGet_BusParity(0)", "ModbusGet_BusRetries(0)",
                     "ModbusGet_BusTimeout(0)"}));
}

TEST_F(IoDeviceTest, ModbusErrorCounters)
{
    // Bus 1 gets error counters 7 and 3; bus 0 keeps zero counts, so the two buses are counted
    // separately.
    qjiosim::setModbusErrors(1, 7, 3);
    EXPECT_EQ(controller->getModbusErrorCounters(1), fields({"7", "3"}));
    EXPECT_EQ(controller->getModbusErrorCounters(0), fields({"0", "0"}));
}

} // namespace
