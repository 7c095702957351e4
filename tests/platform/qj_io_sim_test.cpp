/*
 * Tests the simulated I/O library from both sides: the program side through the zova, QJzova,
 * ExtMod and Modbus calls, and the hardware side through qjiosim. Program writes and hardware
 * changes cross only at a transaction. zova_IoTransaction serves the combined model and
 * QJzova_IoTransaction the base unit, and each carries only its own group's writes. The simulator
 * is one shared instance, so every fixture resets it to a layout before each test. Further tests
 * drive it through its text control language, keep its hardware in a state file across restarts,
 * and parse layout file lines.
 */
#include "qj_io_api.h"
#include "qj_io_sim.h"
#include "qj_io_sim_p.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <string>

/*
 * The simulated I/O library as the controller's tests rely on it: values cross between program and
 * hardware only at the transaction of their group, the control language, the layout file lines and
 * the module bus.
 */
namespace {

class IoSimTest : public ::testing::Test
{
protected:
    // The default Layout is a base unit with eight digital inputs; resetting here keeps one test's
    // buffered writes and hardware from reaching the next.
    void SetUp() override { ASSERT_TRUE(qjiosim::reset(qjiosim::Layout())); }
};

TEST_F(IoSimTest, WritesReachTheHardwareAtTheTransactionOfTheirGroup)
{
    zovaSet_DoValue(0, 0x0201, 0x0201);
    EXPECT_EQ(qjiosim::doWord(0), 0);
    QJzova_IoTransaction();
    EXPECT_EQ(qjiosim::doWord(0), 0) << "the base transaction does not carry the combined model's writes";
    zova_IoTransaction();
    EXPECT_EQ(qjiosim::doWord(0), 0x0201);
    EXPECT_EQ(QJzovaGet_DoValueOut(), 0x0002) << "the combined transaction brings the base image as well";
    EXPECT_EQ(QJzovaGet_RelValueOut(), 0x0001);

    // The reverse case: a hand bit written through the base side is not carried by the combined
    // transaction, only by QJzova_IoTransaction.
    QJzovaSet_RelHand(0x0004, 0x0004);
    zova_IoTransaction();
    EXPECT_EQ(qjiosim::doHandWord(0), 0);
    QJzova_IoTransaction();
    EXPECT_EQ(qjiosim::doHandWord(0), 0x0004);
    EXPECT_EQ(QJzovaGet_RelHandIn(), 0x0004);
}

TEST_F(IoSimTest, InputsReachTheProgramAtTheTransactionOfItsGroup)
{
    // Input channel 2 shows as bit value 4. Channel 8 is refused because the channels run 0 to 7,
    // and each group sees the input only after its own transaction.
    ASSERT_TRUE(qjiosim::setDigitalInput(0, 2, true));
    EXPECT_FALSE(qjiosim::setDigitalInput(0, 8, true)) << "the default base unit has eight inputs";
    EXPECT_EQ(QJzovaGet_DiValue(), 0);
    QJzova_IoTransaction();
    EXPECT_EQ(QJzovaGet_DiValue(), 4);
    EXPECT_EQ(zovaGet_DiValue(0), 0);
    zova_IoTransaction();
    EXPECT_EQ(zovaGet_DiValue(0), 4);

    // The polling thread reads the base unit after the combined transaction only.
    ASSERT_TRUE(qjiosim::setDigitalInput(0, 2, false));
    // QJzovaGet_DiValue drops to 0 here although only the combined transaction ran.
    zova_IoTransaction();
    EXPECT_EQ(QJzovaGet_DiValue(), 0);
}

TEST_F(IoSimTest, OutputsTheUnitLacksNeverChange)
{
    // With four switch channels and one transistor output, writing 0xFFFF leaves 0x010F: bits 0 to
    // 3 for the switch channels and bit 8 for the single transistor output. The layout with 17
    // digital inputs is refused and leaves the running hardware untouched.
    qjiosim::Layout layout;
    layout.switchChannels = 4;
    layout.transistorOutputs = 1;
    ASSERT_TRUE(qjiosim::reset(layout));
    zovaSet_DoValue(0, 0xFFFF, 0xFFFF);
    zova_IoTransaction();
    EXPECT_EQ(qjiosim::doWord(0), 0x010F);
    EXPECT_FALSE(qjiosim::reset([] {
        qjiosim::Layout bad;
        bad.digitalInputs = 17;
        return bad;
    }()));
    EXPECT_EQ(qjiosim::doWord(0), 0x010F) << "a refused layout changes nothing";
}

TEST_F(IoSimTest, ModbusSettingsTheBusCannotTakeAreIgnored)
{
    // 19200 is taken while 12345 is dropped and the previous rate kept; a bus number the simulator
    // does not have reads 0.
    ModbusSet_BusBaudrate(1, 19200);
    ModbusSet_BusParity(1, 3);
    zova_IoTransaction();
    EXPECT_EQ(ModbusGet_BusBaudrate(1), 19200u);
    EXPECT_EQ(ModbusGet_BusParity(1), 2) << "parity 3 is no parity";
    ModbusSet_BusBaudrate(1, 12345);
    zova_IoTransaction();
    EXPECT_EQ(ModbusGet_BusBaudrate(1), 19200u);
    EXPECT_EQ(ModbusGet_BusBaudrate(3), 0u) << "no such bus";
}

TEST_F(IoSimTest, BusSearchAddressesAttachedModulesAndDeleteReleasesThem)
{
    // plugModule gives slot 1 an address at once (type 3 after one transaction). attachModule only
    // puts the module on the bus, so slot 2 reads 0 until a search. An unknown product name is
    // refused.
    ASSERT_TRUE(qjiosim::plugModule(1, "TQ-DI8"));
    ASSERT_TRUE(qjiosim::attachModule("TQ-AX5v"));
    EXPECT_FALSE(qjiosim::attachModule("TQ-XX1"));
    zova_IoTransaction();
    EXPECT_EQ(ExtModGet_DeviceType(1), 3);
    EXPECT_EQ(ExtModGet_DeviceType(2), 0);

    ExtModSet_BusSearch();
    // The loop stops after 10 transactions so a search that never ends fails the count check
    // instead of hanging; a search here takes exactly three transactions.
    int transactions = 0;
    do {
        zova_IoTransaction();
        ++transactions;
    } while (ExtModGet_BusSearch() != 0 && transactions < 10);
    EXPECT_EQ(transactions, 3);
    EXPECT_EQ(ExtModGet_DeviceType(2), 12);
    EXPECT_STREQ(ExtModGet_ProductName(12), "TQ-AX5v");
    EXPECT_EQ(ExtModGet_ProductName(99), nullptr);
    EXPECT_EQ(ExtModCount_Ai_Functional(12), 113);
    EXPECT_EQ(ExtModGet_Uint16ReadValue(2, 2), 1) << "the voltage variant";

    // A delete is a program write, so slot 1 is still seen until the next transaction. The module
    // stays on the bus, and a new three-transaction search gives it an address again.
    ExtModSet_BusDelete(1);
    EXPECT_EQ(ExtModGet_DeviceType(1), 3) << "seen at the next transaction";
    zova_IoTransaction();
    EXPECT_EQ(ExtModGet_DeviceType(1), 0);
    ExtModSet_BusSearch();
    for (int i = 0; i < 3; ++i)
        zova_IoTransaction();
    EXPECT_EQ(ExtModGet_DeviceType(1), 3) << "a deleted module stays on the bus and is found again";
}

TEST_F(IoSimTest, MeasuringModuleRegisters)
{
    // The first transaction must run before the checks so the module's measured values are read at
    // all; resetting register 1 then clears the value read as 1 while value 4 stays above zero.
    ASSERT_TRUE(qjiosim::plugModule(3, "TQ-AX5c"));
    zova_IoTransaction();
    EXPECT_GT(ExtModGet_DoubleValue(3, 1), 0.0);
    zovaSet_Set16BitValue(3, 1, 1);
    zovaSet_Set32BitValue(3, 2, 5);
    zova_IoTransaction();
    EXPECT_EQ(ExtModGet_DoubleValue(3, 1), 0.0) << "register 1 resets the active energy counters";
    EXPECT_GT(ExtModGet_DoubleValue(3, 4), 0.0);
    EXPECT_EQ(ExtModGet_Uint32ReadWriteValue(3, 2), 5u);
    EXPECT_EQ(ExtModGet_Uint16ReadWriteValue(3, 1), 1);
}

TEST_F(IoSimTest, UserCurveInterpolation)
{
    // The length is committed in a transaction of its own before the entries are written. The four
    // entries then form the points (0, 10) and (4, 30).
    QJzovaSet_SensorTableLength(2);
    QJzova_IoTransaction();
    QJzovaSet_SensorTable(0, 0.0f);
    QJzovaSet_SensorTable(1, 10.0f);
    QJzovaSet_SensorTable(2, 4.0f);
    QJzovaSet_SensorTable(3, 30.0f);
    QJzova_IoTransaction();
    EXPECT_EQ(QJzovaGet_SensorTableLength(), 2);
    // With type 37, input 1 lies between the points: 10 + (30 - 10) * 1 / 4 = 15. Input 9 lies
    // past the last point and gives its 30. With type 5 the input comes back unchanged.
    EXPECT_FLOAT_EQ(zovaSensor_Interpolation(37, 1.0f), 15.0f);
    EXPECT_FLOAT_EQ(zovaSensor_Interpolation(37, 9.0f), 30.0f);
    EXPECT_FLOAT_EQ(zovaSensor_Interpolation(5, 9.0f), 9.0f);
    EXPECT_EQ(QJzovaGet_SensorUnitsString(), nullptr);
}

TEST_F(IoSimTest, CallLogKeepsTheCallsOfThisThreadWithTheirArguments)
{
    // Each call is logged as its name with its arguments as text in call order: the largest 64-bit
    // value in full, 1.5 as written, and the string bare. callCount counts by name alone.
    zovaSet_DiCounter64(0, 3, 18446744073709551615ull);
    zovaSensor_Interpolation(2, 1.5f);
    QJzovaSet_SensorUnitsString("degC");
    EXPECT_EQ(qjiosim::calls(), (std::vector<std::string>{"zovaSet_DiCounter64(0,3,18446744073709551615)",
                                                          "zovaSensor_Interpolation(2,1.5)",
                                                          "QJzovaSet_SensorUnitsString(degC)"}));
    EXPECT_EQ(qjiosim::callCount("zovaSensor_Interpolation"), 1u);
    qjiosim::clearCalls();
    EXPECT_TRUE(qjiosim::calls().empty());
}

TEST_F(IoSimTest, ControlLanguage)
{
    // A module in slot 4 with output 2 on and base analog output 1 at 15999 gives the get commands
    // known values to read back.
    ASSERT_TRUE(qjiosim::plugModule(4, "TQ-RL8"));
    zovaSet_DoValue(4, 0x0004, 0x0004);
    zovaSet_AoValue(0, 1, 15999);
    zova_IoTransaction();
    const struct
    {
        const char *command;
        const char *answer;
    } cases[] = {
        {"set di 0 3 1", "ok"},
        {"set di 0 8 1", "err no such input"},
        {"set di 0 3 2", "err bad value"},
        {"set count 0 1 18446744073709551615", "ok"},
        {"get count 0 1", "18446744073709551615"},
        {"set count 0 1 -1", "err bad value"},
        {"set ai 0 2 21.5", "ok"},
        {"set ai 0 2 nan", "err bad value"},
        {"set shorted 0 9 1", "ok"},
        {"set shorted 0 12 1", "err no such output"},
        {"set aoshorted 2 1", "ok"},
        {"set mbus 3", "ok"},
        {"set keys 5 128", "ok"},
        {"set keys 256 0", "err usage: set di|count|ai|shorted|hand|handvalue SLOT CHANNEL VALUE"},
        {"set hand 4 1 1", "ok"},
        {"get hand 4 1", "1"},
        {"set hand 0 12 1", "err no such output"},
        {"set aohand 1 1", "ok"},
        {"set aohand 3 1", "err no such output"},
        {"get do 4 2", "1"},
        {"get do 4 1", "0"},
        {"get ao 0 1", "15999"},
        {"get hand 0 0", "0"},
        {"get leds io", "0"},
        {"get do 7 0", "err usage: get do|hand|ao|sensor|count SLOT CHANNEL, get leds io|rel"},
        {"error 4 1", "ok"},
        {"error 3 1", "err no module in slot"},
        {"plug 4 TQ-DI8", "err unknown module or slot taken"},
        {"plug 3 TQ-NONE", "err unknown module or slot taken"},
        {"plug 3 TQ-DI8", "ok"},
        {"unplug 3", "ok"},
        {"plug 0 TQ-DI8", "err usage: plug SLOT NAME, attach NAME, unplug SLOT, error SLOT 0|1"},
        {"attach TQ-AO4", "ok"},
        {"set handvalue 4 1 1", "ok"},
        {"set handvalue 4 3 1", "err no such output in manual mode"},
        {"set aohandvalue 1 -32768", "ok"},
        {"set aohandvalue 0 5", "err no such output in manual mode"},
        {"set aohandvalue 1 32768", "err usage: set di|count|ai|shorted|hand|handvalue SLOT CHANNEL VALUE"},
        {"driver stop", "ok"},
        {"driver start", "ok"},
        {"driver pause", "err usage: driver stop|start, search hold|release"},
        {"search hold", "ok"},
        {"search release", "ok"},
        {"calls zova_IoTransaction", "1"},
        {"reboot", "err unknown command"},
        {"", "err unknown command"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        // Each command answers "ok", a read value, or an "err" text. Malformed and out-of-range
        // forms get the usage line of their command group (e.g. keys 256, analog hand value 32768,
        // get slot 7).
        EXPECT_EQ(qjiosim::execute(c.command), c.answer);
    }
    // A 201-character line is refused before it is parsed.
    EXPECT_EQ(qjiosim::execute(std::string(201, 'x')), "err line too long");
    // The settings above show after the base transaction. Input 3 reads as 8. Shorted channel 9,
    // the second transistor output, reads as 2. Analog output 2 shorted reads as 4.
    QJzova_IoTransaction();
    EXPECT_EQ(QJzovaGet_DiValue(), 8);
    EXPECT_EQ(QJzovaGet_DiCounter64(1), 18446744073709551615ull);
    EXPECT_FLOAT_EQ(QJzovaGet_AiValue(2), 21.5f);
    EXPECT_EQ(QJzovaGet_DoShorted(), 2);
    EXPECT_EQ(QJzovaGet_AoShorted(), 4);
    EXPECT_EQ(QJzovaGet_MbusStatus(), 3);
    EXPECT_EQ(QJzovaGet_IoKeys(), 5);
    EXPECT_EQ(QJzovaGet_RelKeys(), 128);
    // After the combined transaction, slot 4 holds output 1 by hand (hand word 0x0002) with hand
    // value on. Together with the program's output 2 that gives 0x0006.
    zova_IoTransaction();
    EXPECT_EQ(zovaGet_StatusCode(4, 0), 2);
    EXPECT_EQ(zovaGet_StatusCode(4, 1), 0);
    EXPECT_EQ(zovaGet_DoHandIn(4), 0x0002);
    EXPECT_EQ(zovaGet_DoValueIn(4), 0x0006) << "output 1 on by hand";
    EXPECT_EQ(zovaGet_AoHandIn(0), 0x02);
    EXPECT_EQ(zovaGet_AoValueIn(0, 1), -32768);
}

/* An output in manual mode drives the state set by hand, whatever the program writes; it enters
 * manual mode with the state it drove and leaves it for the program's. A shorted output drives
 * nothing while the short lasts. */
TEST_F(IoSimTest, OutputsInManualModeAndShortedOutputs)
{
    // Output 0 and analog output 0 enter manual mode while driving 0x0101 and 1000. The program's
    // later writes of off and 2000 are then held back by the hand setting.
    zovaSet_DoValue(0, 0x0101, 0x0101);
    zovaSet_AoValue(0, 0, 1000);
    zova_IoTransaction();
    ASSERT_TRUE(qjiosim::setOutputHand(0, 0, true));
    ASSERT_TRUE(qjiosim::setAnalogOutputHand(0, true));
    zovaSet_DoValue(0, 0x0001, 0);
    zovaSet_AoValue(0, 0, 2000);
    zova_IoTransaction();
    EXPECT_EQ(zovaGet_DoValueIn(0), 0x0101) << "the program's write does not reach an output in manual mode";
    EXPECT_EQ(zovaGet_AoValueIn(0, 0), 1000);

    // Setting the hand values shows at once on the next transaction: relay bit 0 goes off and the
    // analog output drives 300.
    ASSERT_TRUE(qjiosim::setOutputHandValue(0, 0, false));
    ASSERT_TRUE(qjiosim::setAnalogOutputHandValue(0, 300));
    zova_IoTransaction();
    EXPECT_EQ(QJzovaGet_RelValueOut(), 0);
    EXPECT_EQ(zovaGet_AoValueIn(0, 0), 300);

    // Out of manual mode by the program, as the manual-mode sequence does it: the program's values.
    QJzovaSet_RelHand(0x0001, 0);
    QJzovaSet_AoHand(0x0001, 0);
    // The hand bits belong to the base group, so the base transaction must run before the combined
    // one. Only then does the hardware take the program's buffered values: channel 0 off, leaving
    // 0x0100, and 2000.
    QJzova_IoTransaction();
    zova_IoTransaction();
    EXPECT_EQ(qjiosim::doWord(0), 0x0100);
    EXPECT_EQ(qjiosim::aoValue(0, 0), 2000);
    EXPECT_FALSE(qjiosim::setOutputHandValue(0, 0, true)) << "not in manual mode";

    // Channel 8 is the first transistor output, so shorting it clears DoValueOut and sets
    // DoShorted bit 0. The shorted analog output reads 0 through the combined transaction.
    ASSERT_TRUE(qjiosim::setOutputShorted(0, 8, true));
    ASSERT_TRUE(qjiosim::setAnalogOutputShorted(0, true));
    QJzova_IoTransaction();
    EXPECT_EQ(QJzovaGet_DoValueOut(), 0);
    EXPECT_EQ(QJzovaGet_DoShorted(), 1);
    zova_IoTransaction();
    EXPECT_EQ(zovaGet_AoValueIn(0, 0), 0);
    ASSERT_TRUE(qjiosim::setOutputShorted(0, 8, false));
    QJzova_IoTransaction();
    EXPECT_EQ(QJzovaGet_DoValueOut(), 1) << "on again once the short is gone";
}

/* A driver that stops answering exchanges nothing until it answers again; what the program wrote
 * meanwhile reaches the hardware then. */
TEST_F(IoSimTest, DriverThatStopsAnswering)
{
    // The module in slot 1 and a driver status of 0 give a known start. While the driver is
    // silent, neither transaction exchanges the input, the output write or the bus commands.
    ASSERT_TRUE(qjiosim::plugModule(1, "TQ-DI8"));
    zova_IoTransaction();
    ASSERT_EQ(QJzovaGet_DriverStatus(), 0);
    qjiosim::setDriverAnswering(false);
    EXPECT_NE(QJzovaGet_DriverStatus(), 0);
    ASSERT_TRUE(qjiosim::setDigitalInput(0, 1, true));
    zovaSet_DoValue(0, 0x0002, 0x0002);
    ExtModSet_BusDelete(1);
    ExtModSet_BusSearch();
    QJzova_IoTransaction();
    zova_IoTransaction();
    EXPECT_EQ(QJzovaGet_DiValue(), 0) << "the program reads what it read before";
    EXPECT_EQ(qjiosim::doWord(0), 0);
    EXPECT_EQ(ExtModGet_DeviceType(1), 3) << "the bus commands did nothing";
    EXPECT_EQ(ExtModGet_BusSearch(), 0);

    // One combined transaction after the driver answers again brings input 1 (value 2) to the base
    // side and the buffered 0x0002 to the hardware.
    qjiosim::setDriverAnswering(true);
    zova_IoTransaction();
    EXPECT_EQ(QJzovaGet_DriverStatus(), 0);
    EXPECT_EQ(QJzovaGet_DiValue(), 2);
    EXPECT_EQ(qjiosim::doWord(0), 0x0002);
}

TEST_F(IoSimTest, HeldBusSearchRunsUntilReleased)
{
    // While held, a search stays running (reads 1) through ten transactions and gives no address.
    // Once released it ends within three, and the attached module appears in slot 1 as type 8.
    ASSERT_TRUE(qjiosim::attachModule("TQ-AO2"));
    qjiosim::holdBusSearch(true);
    ExtModSet_BusSearch();
    for (int i = 0; i < 10; ++i)
        zova_IoTransaction();
    EXPECT_EQ(ExtModGet_BusSearch(), 1);
    EXPECT_EQ(ExtModGet_DeviceType(1), 0);
    qjiosim::holdBusSearch(false);
    for (int i = 0; i < 3; ++i)
        zova_IoTransaction();
    EXPECT_EQ(ExtModGet_BusSearch(), 0);
    EXPECT_EQ(ExtModGet_DeviceType(1), 8);
}

/* The simulator's memory of the hardware in a device root. */
class IoSimStateTest : public ::testing::Test
{
protected:
    // Every test of this fixture runs on a base unit with a TQ-DI8 in slot 2, and restart() reuses
    // that layout.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        layout.modules = {{2, "TQ-DI8"}};
        ASSERT_TRUE(qjiosim::reset(layout));
    }
    void TearDown() override { qjiosim::Simulator::instance().keepStateIn(std::string()); }

    std::string path() const { return dir.filePath(QStringLiteral("qj-io-api.state")).toStdString(); }

    /* A new program on the hardware the state file holds. */
    void restart()
    {
        // The reset stands for a new program. Only after it is the simulator pointed at the state
        // file, and both transactions run so both groups have read the kept hardware before any
        // check.
        ASSERT_TRUE(qjiosim::reset(layout));
        qjiosim::Simulator::instance().keepStateIn(path());
        QJzova_IoTransaction();
        zova_IoTransaction();
    }

    QTemporaryDir dir;
    qjiosim::Layout layout;
};

TEST_F(IoSimStateTest, HardwareOutlivesTheProgram)
{
    // The state file is set before any write so that outputs, hand bits, bus rate, sensor units
    // and a search still running at the end are all in it when restart() reads it back.
    qjiosim::Simulator::instance().keepStateIn(path());
    zovaSet_DoValue(0, 0x0104, 0x0104);
    zovaSet_AoValue(0, 2, 12345);
    ModbusSet_BusBaudrate(1, 19200);
    zova_IoTransaction();
    QJzovaSet_RelHand(0x0004, 0x0004);
    QJzovaSet_SensorUnitsString("degC");
    QJzova_IoTransaction();
    ASSERT_TRUE(qjiosim::setPulseCount(2, 3, 99));
    ASSERT_TRUE(qjiosim::attachModule("TQ-AO2"));
    ExtModSet_BusDelete(2);
    ExtModSet_BusSearch();
    zova_IoTransaction();

    restart();
    EXPECT_EQ(zovaGet_DoValueIn(0), 0x0104);
    EXPECT_EQ(zovaGet_AoValueIn(0, 2), 12345);
    EXPECT_EQ(QJzovaGet_RelHandIn(), 0x0004);
    EXPECT_EQ(ModbusGet_BusBaudrate(1), 19200u);
    EXPECT_STREQ(QJzovaGet_SensorUnitsString(), "degC");
    EXPECT_EQ(ExtModGet_BusSearch(), 1) << "the search runs on";
    zova_IoTransaction();
    EXPECT_EQ(ExtModGet_DeviceType(1), 8) << "the attached module";
    EXPECT_EQ(ExtModGet_DeviceType(2), 3) << "the deleted module found again";
    // The module deleted from slot 2 and found again reads a pulse count of 0, not the 99 set
    // before. A count set on the found module (7) does survive the next restart.
    EXPECT_EQ(zovaGet_DiCounter64(2, 3), 0u) << "a module found anew starts from zero";

    ASSERT_TRUE(qjiosim::setPulseCount(2, 3, 7));
    restart();
    EXPECT_EQ(zovaGet_DiCounter64(2, 3), 7u);
}

TEST_F(IoSimStateTest, StateOfOtherHardwareIsNotUsed)
{
    qjiosim::Simulator::instance().keepStateIn(path());
    zovaSet_DoValue(0, 0x0001, 0x0001);
    zova_IoTransaction();
    std::string saved;
    ASSERT_TRUE(qjiosim::readStateFile(path(), &saved));

    // Each case writes file bytes that do not fit the hardware: another base unit, one byte
    // missing, one byte extra, or a layout line instead of state. Each must power up anew and have
    // its file rewritten.
    const struct
    {
        const char *name;
        std::string bytes;
        qjiosim::Layout layout;
    } cases[] = {
        {"other base unit", saved,
         [] {
             qjiosim::Layout other;
             other.digitalInputs = 4;
             return other;
         }()},
        {"cut short", saved.substr(0, saved.size() - 1), layout},
        {"longer", saved + "x", layout},
        {"not a state file", "switch-channels 4\n", layout},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(qjiosim::writeStateFile(path(), c.bytes));
        layout = c.layout;
        restart();
        EXPECT_EQ(qjiosim::doWord(0), 0) << "powered up anew";
        std::string written;
        ASSERT_TRUE(qjiosim::readStateFile(path(), &written));
        EXPECT_NE(written, c.bytes) << "replaced by the new hardware";
    }

    // A module of a type that does not exist.
    qjiosim::HardwareState state;
    state.image.units[0] = qjiosim::baseUnitOf(layout);
    std::string why;
    // The round trip is first shown to decode, so the failure below comes from module type 99 in
    // slot 3 alone, with the reason named.
    ASSERT_TRUE(qjiosim::decodeState(qjiosim::encodeState(layout, state), layout, &state, &why)) << why;
    state.image.units[3].type = 99;
    EXPECT_FALSE(qjiosim::decodeState(qjiosim::encodeState(layout, state), layout, &state, &why));
    EXPECT_EQ(why, "unknown module type in slot 3");
}

TEST(IoSimLayoutTest, LayoutFileLines)
{
    const struct
    {
        const char *line;
        bool accepted;
    } cases[] = {
        {"switch-channels 4", true},   {"transistor-outputs 0", true},
        {"digital-inputs 16", true},   {"analog-inputs 2\n", true},
        {"analog-outputs 8", true},    {"module 2 TQ-AX5c", true},
        {"  module 6 TQ-PL5  ", true}, {"digital-inputs 17", false},
        {"switch-channels -1", false}, {"switch-channels", false},
        {"analog-inputs 2 3", false},  {"module 7 TQ-DI8", false},
        {"module 0 TQ-DI8", false},    {"module 2 TQ-XX", false},
        {"module 2", false},           {"module 2 TQ-DI8 extra", false},
        {"relays 4", false},
    };
    // One Layout takes every line in turn, so accepted lines add up and refused ones change
    // nothing. Switch channels stay 4 after "-1", and slot 2 keeps TQ-AX5c after the later bad
    // "module 2" lines. Blanks around a line and a trailing newline are allowed, while extra words
    // and slots 0 and 7 are not.
    qjiosim::Layout layout;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(qjiosim::parseLayoutLine(c.line, &layout), c.accepted);
    }
    EXPECT_EQ(layout.switchChannels, 4);
    EXPECT_EQ(layout.transistorOutputs, 0);
    EXPECT_EQ(layout.digitalInputs, 16);
    EXPECT_EQ(layout.analogInputs, 2);
    EXPECT_EQ(layout.analogOutputs, 8);
    EXPECT_EQ(layout.modules, (std::map<int, std::string>{{2, "TQ-AX5c"}, {6, "TQ-PL5"}}));
}

} // namespace
