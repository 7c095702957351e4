#include "qj_io_api.h"
#include "qj_io_sim.h"
#include "qj_io_sim_p.h"

#include <gtest/gtest.h>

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

    QJzovaSet_RelHand(0x0004, 0x0004);
    zova_IoTransaction();
    EXPECT_EQ(qjiosim::doHandWord(0), 0);
    QJzova_IoTransaction();
    EXPECT_EQ(qjiosim::doHandWord(0), 0x0004);
    EXPECT_EQ(QJzovaGet_RelHandIn(), 0x0004);
}

TEST_F(IoSimTest, InputsReachTheProgramAtTheTransactionOfItsGroup)
{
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
    zova_IoTransaction();
    EXPECT_EQ(QJzovaGet_DiValue(), 0);
}

TEST_F(IoSimTest, OutputsTheUnitLacksNeverChange)
{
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
    ASSERT_TRUE(qjiosim::plugModule(1, "TQ-DI8"));
    ASSERT_TRUE(qjiosim::attachModule("TQ-AX5v"));
    EXPECT_FALSE(qjiosim::attachModule("TQ-XX1"));
    zova_IoTransaction();
    EXPECT_EQ(ExtModGet_DeviceType(1), 3);
    EXPECT_EQ(ExtModGet_DeviceType(2), 0);

    ExtModSet_BusSearch();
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
    QJzovaSet_SensorTableLength(2);
    QJzova_IoTransaction();
    QJzovaSet_SensorTable(0, 0.0f);
    QJzovaSet_SensorTable(1, 10.0f);
    QJzovaSet_SensorTable(2, 4.0f);
    QJzovaSet_SensorTable(3, 30.0f);
    QJzova_IoTransaction();
    EXPECT_EQ(QJzovaGet_SensorTableLength(), 2);
    EXPECT_FLOAT_EQ(zovaSensor_Interpolation(37, 1.0f), 15.0f);
    EXPECT_FLOAT_EQ(zovaSensor_Interpolation(37, 9.0f), 30.0f);
    EXPECT_FLOAT_EQ(zovaSensor_Interpolation(5, 9.0f), 9.0f);
    EXPECT_EQ(QJzovaGet_SensorUnitsString(), nullptr);
}

TEST_F(IoSimTest, CallLogKeepsTheCallsOfThisThreadWithTheirArguments)
{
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
        {"set keys 256 0", "err usage: set di|count|ai|shorted|hand SLOT CHANNEL VALUE"},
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
        {"calls zova_IoTransaction", "1"},
        {"reboot", "err unknown command"},
        {"", "err unknown command"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(qjiosim::execute(c.command), c.answer);
    }
    EXPECT_EQ(qjiosim::execute(std::string(201, 'x')), "err line too long");
    QJzova_IoTransaction();
    EXPECT_EQ(QJzovaGet_DiValue(), 8);
    EXPECT_EQ(QJzovaGet_DiCounter64(1), 18446744073709551615ull);
    EXPECT_FLOAT_EQ(QJzovaGet_AiValue(2), 21.5f);
    EXPECT_EQ(QJzovaGet_DoShorted(), 2);
    EXPECT_EQ(QJzovaGet_AoShorted(), 4);
    EXPECT_EQ(QJzovaGet_MbusStatus(), 3);
    EXPECT_EQ(QJzovaGet_IoKeys(), 5);
    EXPECT_EQ(QJzovaGet_RelKeys(), 128);
    zova_IoTransaction();
    EXPECT_EQ(zovaGet_StatusCode(4, 0), 2);
    EXPECT_EQ(zovaGet_StatusCode(4, 1), 0);
    EXPECT_EQ(zovaGet_DoHandIn(4), 0x0002);
    EXPECT_EQ(zovaGet_AoHandIn(0), 0x02);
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
