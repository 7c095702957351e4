#include "io/zova2iocontroller.h"

#include "iocontrollerfixture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

/*
 * The extension modules at run time on the simulated module bus: a module plugged and found by a
 * refresh, put in error, searched for and deleted; the module telegram and the status texts; the
 * values of a measuring module and the sensor states of a TQ-PL5 module read by the polling thread.
 */
namespace {

using iotest::fields;
using iotest::onePass;

const QString kUuidA = QStringLiteral("{00000000-0000-0000-0000-00000000000a}");
const QString kUuidB = QStringLiteral("{00000000-0000-0000-0000-00000000000b}");
const QString kNoDatapoints = QStringLiteral("ERROR®ERROR®ERROR®ERROR");

class IoExtModulesTest : public iotest::IoControllerFixture
{
protected:
    void SetUp() override
    {
        qjiosim::Layout layout;
        layout.modules = {{2, "TQ-DI8"}, {5, "TQ-AX5v"}, {6, "TQ-PL5"}};
        ASSERT_TRUE(qjiosim::reset(layout));
        ASSERT_TRUE(writeIoDatabase());
        ASSERT_TRUE(startController());
        ASSERT_TRUE(onePass());
    }

    /* The module record of a slot in the module telegram: slot, name, status and datapoint fields. */
    static QString module(int slot, const char *name, int status, const QString &datapoints = kNoDatapoints)
    {
        return QStringLiteral("#%1®%2®%3®").arg(slot).arg(QLatin1String(name)).arg(status) + datapoints;
    }

    QString telegram() { return controller->buildExtModulesTelegram(); }

    /* Waits for count answers of the search. */
    static bool waitForAnswers(const QSignalSpy &answers, int count)
    {
        return iotest::waitUntil([&] { return answers.size() >= count; });
    }
};

TEST_F(IoExtModulesTest, ModulePluggedPutInErrorSearchedAndDeleted)
{
    const QString measuring = module(5, "TQ-AX5v", 0, QStringLiteral("1®100®1®0"));
    EXPECT_EQ(telegram(), "modules®extension" + module(2, "TQ-DI8", 0) + measuring + module(6, "TQ-PL5", 0));

    // Plugged: the next refresh builds its points.
    ASSERT_TRUE(qjiosim::plugModule(3, "TQ-RL8"));
    EXPECT_TRUE(controller->refreshExtModules());
    EXPECT_EQ(controller->getDoConfigOfSlot(3).size(), 8);
    EXPECT_EQ(telegram(), "modules®extension" + module(2, "TQ-DI8", 0) + module(3, "TQ-RL8", 0) + measuring +
                              module(6, "TQ-PL5", 0));

    // In error: the status check and the refresh say so, its points read "ERROR".
    ASSERT_TRUE(qjiosim::setModuleError(3, true));
    EXPECT_FALSE(controller->checkExtModuleStatus());
    EXPECT_EQ(controller->getDOValueStrByAddress(QStringLiteral("00_3")), QStringLiteral("ERROR"));
    EXPECT_TRUE(controller->getConfigList(QStringLiteral("do"), QStringLiteral("all"))
                    .contains(fields({"do", "00_3", "ERROR", "0", "REL1 (11/12/14)", "", "0", "TQ-RL8"})));
    EXPECT_FALSE(controller->refreshExtModules());
    EXPECT_TRUE(telegram().contains(module(3, "TQ-RL8", 2)));
    ASSERT_TRUE(qjiosim::setModuleError(3, false));
    EXPECT_TRUE(controller->checkExtModuleStatus());

    // Searched: an attached module gets the lowest free address, the requester hears the end.
    QSignalSpy answers(controller.get(), &ZOVA2IOCOntroller::sigNewAnswerToGUIClient);
    ASSERT_TRUE(qjiosim::attachModule("TQ-AO2"));
    controller->startExtModuleSearch(kUuidA);
    ASSERT_TRUE(waitForAnswers(answers, 1));
    EXPECT_EQ(answers.takeFirst(), (QList<QVariant>{QStringLiteral("search®modules®done"), kUuidA}));
    EXPECT_EQ(controller->getModuleTypeName(1), QStringLiteral("TQ-AO2"));
    EXPECT_EQ(controller->getAoConfigOfSlot(1).size(), 2);

    // Two requests during one search: each runs its checks, both answers go to the later requester.
    ASSERT_TRUE(qjiosim::attachModule("TQ-DI8"));
    controller->startExtModuleSearch(kUuidA);
    controller->startExtModuleSearch(kUuidB);
    ASSERT_TRUE(waitForAnswers(answers, 2));
    for (const QList<QVariant> &answer : answers)
        EXPECT_EQ(answer.at(1).toString(), kUuidB);
    EXPECT_EQ(controller->getDiConfigOfSlot(4).size(), 8);

    // Deleted: only addresses 1 to 6 reach the bus; the refresh drops the module.
    const uint64_t deletions = qjiosim::callCount("ExtModSet_BusDelete");
    controller->deleteExtModule(0);
    controller->deleteExtModule(7);
    EXPECT_EQ(qjiosim::callCount("ExtModSet_BusDelete"), deletions);
    controller->deleteExtModule(3);
    EXPECT_EQ(qjiosim::callCount("ExtModSet_BusDelete"), deletions + 1);
    EXPECT_TRUE(controller->refreshExtModules());
    EXPECT_TRUE(controller->getDoConfigOfSlot(3).isEmpty());
    EXPECT_EQ(controller->getExtensionModulesTelegram(),
              "modules®extension#1®TQ-AO2®0#2®TQ-DI8®0#4®TQ-DI8®0#5®TQ-AX5v®0#6®TQ-PL5®0");
}

/* A search that keeps running is checked once a second and answered only after its end. */
TEST_F(IoExtModulesTest, SearchIsAnsweredOnlyOnceTheBusReportsItsEnd)
{
    QSignalSpy answers(controller.get(), &ZOVA2IOCOntroller::sigNewAnswerToGUIClient);
    ASSERT_TRUE(qjiosim::attachModule("TQ-AO2"));
    qjiosim::holdBusSearch(true);
    controller->startExtModuleSearch(kUuidA);
    const uint64_t checks = qjiosim::callCount("ExtModGet_BusSearch");
    ASSERT_TRUE(iotest::waitUntil([&] { return qjiosim::callCount("ExtModGet_BusSearch") >= checks + 3; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(answers.size(), 0);
    EXPECT_EQ(controller->getModuleTypeName(1), QString());

    qjiosim::holdBusSearch(false);
    ASSERT_TRUE(waitForAnswers(answers, 1));
    EXPECT_EQ(answers.takeFirst(), (QList<QVariant>{QStringLiteral("search®modules®done"), kUuidA}));
    EXPECT_EQ(controller->getModuleTypeName(1), QStringLiteral("TQ-AO2"));
}

TEST_F(IoExtModulesTest, StatusTextsCarryTheModuleTelegram)
{
    QSignalSpy status(controller.get(), &ZOVA2IOCOntroller::sigNewStatusToGUIClients);
    const QString modules = QStringLiteral("modules®extension®2®TQ-DI8®0®") + kNoDatapoints +
                            QStringLiteral("®5®TQ-AX5v®0®1®100®1®0®6®TQ-PL5®0®") + kNoDatapoints;

    controller->onRequestExtModuleStatus();
    controller->onUpdateSystemStatus(QStringLiteral("glob®state®0000#012"));
    controller->onRequestExtModuleStatus();
    ASSERT_EQ(status.size(), 3);
    EXPECT_EQ(status.at(0).at(0).toString(), "®" + modules) << "no supervisor status yet";
    EXPECT_EQ(status.at(1).at(0).toString(), "glob®state®0000®012®" + modules);
    EXPECT_EQ(status.at(2).at(0).toString(), "glob®state®0000®012®" + modules);
}

TEST_F(IoExtModulesTest, MeasuringModuleDatapointsAndSensorStates)
{
    const struct
    {
        const char *key;
        const char *value;
    } values[] = {{"00_5", "230.10"}, {"16_5", "50.00"}, {"42_5", "1000.00"}, {"47_5", "1001.00"},
                  {"70_5", "0.97"},   {"108_5", "0"},    {"109_5", "1"},      {"110_5", "100"},
                  {"111_5", "1"},     {"112_5", "0"},    {"03_5", "ERROR"}};
    for (const auto &v : values) {
        SCOPED_TRACE(v.key);
        EXPECT_EQ(controller->getAIValueByAddress(QLatin1String(v.key)), QLatin1String(v.value));
    }
    const QStringList inputs = controller->getConfigList(QStringLiteral("ai"), QStringLiteral("all"));
    EXPECT_TRUE(inputs.contains(
        fields({"ai", "70_5", "0.97", "0", "3", "Power_factor_Cos_Phi_total", "", "TQ-AX5v"})))
        << "measuring modules carry sensor id 3";

    ZOVA2SlotTextMap variants;
    controller->getValuesOfIoAddrForAllSlots(109, variants);
    EXPECT_EQ(variants,
              (ZOVA2SlotTextMap{
                  {2, QStringLiteral("ERROR")}, {5, QStringLiteral("1")}, {6, QStringLiteral("ERROR")}}));

    // A TQ-PL5 module reports its own sensor id; the record shows the state the web interface set.
    ASSERT_TRUE(controller->setAISensorConfigByAddress(QStringLiteral("01_6"), 4, false));
    ASSERT_TRUE(onePass());
    EXPECT_EQ(qjiosim::aiSensor(6, 1), 68);
    EXPECT_EQ(controller->getAiConfigOfSlot(6).value(QStringLiteral("01_6"))->getSensorId(), 4);
}

} // namespace
