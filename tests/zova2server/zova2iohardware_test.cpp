#include "io/zova2iocontroller.h"

#include "iochainfixture.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <functional>

/*
 * The controller on hardware that behaves as the device's does while the polling thread runs:
 * outputs that an operator has put in manual mode, shorted outputs, modules that fail or leave the
 * bus, and an I/O driver that stops answering. Records, answers and live data follow what the
 * hardware does, and the polling thread goes on.
 */
namespace {

using iotest::event;
using iotest::eventsWithoutTime;
using iotest::fields;
using iotest::hardware;
using iotest::ioRow;
using iotest::liveData;
using iotest::onePass;

const QString kRelay = QStringLiteral("REL1 (11/12/14)");
const QString kTransistor = QStringLiteral("DO1 (D1/-)");

/* The default base unit, a DI module in slot 2 and a measuring module in slot 5. */
class IoHardwareTest : public iotest::IoChainFixture
{
protected:
    void SetUp() override
    {
        qjiosim::Layout layout;
        layout.modules = {{2, "TQ-DI8"}, {5, "TQ-AX5v"}};
        ASSERT_TRUE(prepare(layout, {ioRow(fields({"do", "00_0"}), QString(), 1),
                                     ioRow(fields({"do", "08_0"}), QString(), 1)}));
        ASSERT_TRUE(start());
        ASSERT_TRUE(onePass());
        clearSpies();
    }

    /* The relay's configuration telegram with its value and manual mode. */
    static QString relay(const char *value, const char *manual)
    {
        return "do: " + fields({"do", "00_0", value, "1", kRelay, "", manual, ""});
    }
};

/*
 * A relay put in manual mode on the device keeps its hand state: the web interface's write is
 * answered with the state the relay has, and only the operator's hand switches it. Out of manual
 * mode it takes the state the program wrote.
 */
TEST_F(IoHardwareTest, OutputInManualModeKeepsItsHandState)
{
    struct Step
    {
        const char *name;
        std::function<void()> act;
        QStringList liveData;
    };
    const Step steps[] = {
        {"manual mode by hand", [] { ASSERT_TRUE(hardware("set hand 0 0 1")); }, {relay("0", "1")}},
        {"written on by the web interface",
         [this] {
             EXPECT_EQ(controller->setConfigFromGuiDO(QStringLiteral("00_0"), QStringLiteral("setValue"),
                                                      QStringLiteral("1")),
                       fields({"do", "00_0", "0", "1", kRelay, "", "1"}));
         },
         {}},
        {"switched on by hand", [] { ASSERT_TRUE(hardware("set handvalue 0 0 1")); }, {relay("1", "1")}},
        {"switched off by hand", [] { ASSERT_TRUE(hardware("set handvalue 0 0 0")); }, {relay("0", "1")}},
        // The value is reported before the manual mode, both in one pass.
        {"out of manual mode",
         [] { ASSERT_TRUE(hardware("set hand 0 0 0")); },
         {relay("1", "1"), relay("1", "0")}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        clearSpies();
        step.act();
        ASSERT_TRUE(onePass());
        EXPECT_EQ(liveData(*live), step.liveData);
        EXPECT_EQ(controller->getDOValueStrByAddress(QStringLiteral("00_0")),
                  step.liveData.isEmpty() ? QStringLiteral("0") : step.liveData.last().section(u'®', 2, 2));
    }
    ASSERT_TRUE(waitForIoEvents(5));
    EXPECT_EQ(eventsWithoutTime(ioEvents()),
              (QList<QStringList>{event("do", "00_0", "0", "H", "1"), event("do", "00_0", "1", "H", "1"),
                                  event("do", "00_0", "0", "H", "1"), event("do", "00_0", "1", "H", "1"),
                                  event("do", "00_0", "1", "H", "0")}));

    // An analog output likewise: the program's value is not driven, the hand value is.
    ASSERT_TRUE(hardware("set aohand 0 1"));
    ASSERT_TRUE(onePass());
    EXPECT_TRUE(controller->setAOValueByAddress(QStringLiteral("00_0"), QStringLiteral("5")));
    EXPECT_EQ(controller->getAOValueByAddress(QStringLiteral("00_0")), QStringLiteral("0.00"));
    clearSpies();
    ASSERT_TRUE(hardware("set aohandvalue 0 16384"));
    ASSERT_TRUE(onePass());
    EXPECT_EQ(liveData(*live),
              QStringList{"ao: " + fields({"ao", "00_0", "5.12", "0", "AO1 (O1/-)", "", "1", ""})});
}

/* A shorted output drives nothing: it reads off until the short is gone. */
TEST_F(IoHardwareTest, ShortedOutputsReadOff)
{
    ASSERT_TRUE(controller->setDOValueByAddress(QStringLiteral("08_0"), 1));
    ASSERT_TRUE(controller->setAOValueByAddress(QStringLiteral("01_0"), QStringLiteral("5")));
    ASSERT_TRUE(onePass());
    const struct
    {
        const char *command;
        QString liveData;
        const char *output;
        const char *analogOutput;
        uint8_t shortage;
    } steps[] = {
        {"set shorted 0 8 1", "do: " + fields({"do", "08_0", "0", "1", kTransistor, "", "0", ""}), "0",
         "5.00", 0x08},
        {"set aoshorted 1 1", "ao: " + fields({"ao", "01_0", "0.00", "0", "AO2 (O2/-)", "", "0", ""}), "0",
         "0.00", 0x0A},
        {"set shorted 0 8 0", "do: " + fields({"do", "08_0", "1", "1", kTransistor, "", "0", ""}), "1",
         "0.00", 0x02},
        {"set aoshorted 1 0", "ao: " + fields({"ao", "01_0", "5.00", "0", "AO2 (O2/-)", "", "0", ""}), "1",
         "5.00", 0x00},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.command);
        clearSpies();
        ASSERT_TRUE(hardware(step.command));
        ASSERT_TRUE(onePass());
        EXPECT_EQ(liveData(*live), QStringList{step.liveData});
        EXPECT_EQ(controller->getDOValueStrByAddress(QStringLiteral("08_0")), QLatin1String(step.output));
        EXPECT_EQ(controller->getAOValueByAddress(QStringLiteral("01_0")), QLatin1String(step.analogOutput));
        EXPECT_EQ(controller->getShortageStatus(), step.shortage);
    }
    ASSERT_TRUE(waitForIoEvents(3));
    EXPECT_EQ(eventsWithoutTime(ioEvents()),
              (QList<QStringList>{event("do", "08_0", "1", "C", "0"), event("do", "08_0", "0", "C", "0"),
                                  event("do", "08_0", "1", "C", "0")}));
}

/*
 * A module that fails or is pulled off the bus between two refreshes: the polling thread goes on
 * reading the slot, the supervisor's status check marks a failed module, the next refresh drops a
 * pulled one, and one plugged in again is found by the refresh after.
 */
TEST_F(IoHardwareTest, ModulesThatFailOrLeaveWhileThePollerRuns)
{
    ASSERT_TRUE(hardware("set di 2 0 1"));
    ASSERT_TRUE(onePass());
    ASSERT_EQ(controller->getDIValueStrByAddress(QStringLiteral("00_2")), QStringLiteral("1"));
    ASSERT_EQ(controller->getAIValueByAddress(QStringLiteral("00_5")), QStringLiteral("230.10"));

    ASSERT_TRUE(hardware("error 2 1"));
    ASSERT_TRUE(onePass());
    EXPECT_FALSE(controller->checkExtModuleStatus());
    EXPECT_EQ(controller->getDIValueStrByAddress(QStringLiteral("00_2")), QStringLiteral("ERROR"));
    ASSERT_TRUE(hardware("error 2 0"));
    EXPECT_TRUE(controller->checkExtModuleStatus());
    EXPECT_EQ(controller->getDIValueStrByAddress(QStringLiteral("00_2")), QStringLiteral("1"));

    clearSpies();
    ASSERT_TRUE(hardware("unplug 2"));
    ASSERT_TRUE(hardware("unplug 5"));
    ASSERT_TRUE(onePass());
    ASSERT_TRUE(onePass());
    const QStringList published = liveData(*live);
    EXPECT_TRUE(published.contains(
        "di: " + fields({"di", "00_2", "0", "0", "1", "0", "0", "DI1 (1+/1-)", "", "TQ-DI8"})))
        << published.join('\n').toStdString();
    EXPECT_EQ(controller->getAIValueByAddress(QStringLiteral("00_5")), QStringLiteral("0.00"));
    EXPECT_TRUE(controller->checkExtModuleStatus());

    EXPECT_TRUE(controller->refreshExtModules());
    EXPECT_EQ(controller->getExtensionModulesTelegram(), QStringLiteral("modules®extension"));
    EXPECT_TRUE(controller->getDiConfigOfSlot(2).isEmpty());
    EXPECT_EQ(controller->getDIValueStrByAddress(QStringLiteral("00_2")), QStringLiteral("ERROR"));
    ASSERT_TRUE(onePass());

    ASSERT_TRUE(hardware("plug 2 TQ-DI8"));
    ASSERT_TRUE(hardware("set di 2 0 1"));
    clearSpies();
    EXPECT_TRUE(controller->refreshExtModules());
    ASSERT_TRUE(onePass());
    EXPECT_EQ(liveData(*live), QStringList{"di: " + fields({"di", "00_2", "1", "0", "1", "0", "0",
                                                            "DI1 (1+/1-)", "", "TQ-DI8"})});
}

/*
 * The I/O driver stops answering after the start: nothing changes for the program, a manual-mode
 * change gives up after its bounded wait, the polling thread goes on. Once the driver answers
 * again, what happened meanwhile is reported and what was written meanwhile is driven.
 */
TEST_F(IoHardwareTest, DriverThatStopsAnsweringAfterTheStart)
{
    ASSERT_TRUE(hardware("driver stop"));
    ASSERT_TRUE(hardware("set di 0 2 1"));
    ASSERT_TRUE(onePass());
    ASSERT_TRUE(onePass());
    EXPECT_EQ(liveData(*live), QStringList());
    EXPECT_EQ(controller->getDIValueStrByAddress(QStringLiteral("02_0")), QStringLiteral("0"));
    EXPECT_EQ(controller->setConfigFromGuiDO(QStringLiteral("00_0"), QStringLiteral("setValue"),
                                             QStringLiteral("1")),
              fields({"do", "00_0", "0", "1", kRelay, "", "0"}))
        << "the answer shows the relay as it is";
    EXPECT_FALSE(controller->setDOManualModeByAddress(QStringLiteral("01_0"), 1));
    EXPECT_EQ(qjiosim::doWord(0), 0);

    ASSERT_TRUE(hardware("driver start"));
    ASSERT_TRUE(onePass());
    const QStringList published = liveData(*live);
    EXPECT_TRUE(published.contains(relay("1", "0"))) << published.join('\n').toStdString();
    EXPECT_TRUE(
        published.contains("di: " + fields({"di", "02_0", "1", "0", "1", "0", "0", "DI3 (3+/3-)", "", ""})));
    EXPECT_EQ(controller->getDOValueStrByAddress(QStringLiteral("00_0")), QStringLiteral("1"));
    EXPECT_EQ(controller->getDOManualModeByAddress(QStringLiteral("01_0")), 0);
}

} // namespace
