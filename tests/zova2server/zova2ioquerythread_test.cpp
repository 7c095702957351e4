#include "io/zova2iocontroller.h"

#include "iochainfixture.h"

#include "qj_io_api.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QMetaType>
#include <QSignalSpy>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

/*
 * The road of a value change on the simulated hardware: an input changes, the polling thread
 * reads it in its next pass, the controller's slot updates the record, publishes the point's
 * telegram as live data, hands I/O events to the data database and tells meter reading and the
 * synchronisation-pulse detector. Also the states present at start-up and module refreshes, which
 * must report what is there and nothing that did not change.
 */
namespace {

using iotest::event;
using iotest::eventsWithoutTime;
using iotest::fields;
using iotest::hardware;
using iotest::ioRow;
using iotest::liveData;
using iotest::onePass;

/* Base unit: six relays, two triacs, four transistor outputs, eight inputs; a DI module in slot 2,
 * a relay module in slot 3, an AO module in slot 4. */
qjiosim::Layout layout()
{
    qjiosim::Layout hardware;
    hardware.modules = {{2, "TQ-DI8"}, {3, "TQ-RL8"}, {4, "TQ-AO2"}};
    return hardware;
}

QStringList ioSettings()
{
    return {
        ioRow(fields({"di", "02_0"}), QString(), 1),
        ioRow(fields({"di", "03_0"}), QString(), 1, 0, 1, 1),
        ioRow(fields({"di", "04_0"}), QString(), 0),
        ioRow(fields({"di", "00_2"}), QString(), 1),
        ioRow(fields({"di", "01_2"}), QString(), 1),
        ioRow(fields({"di", "02_2"}), QString(), 1, 0, 1, 1),
        ioRow(fields({"do", "00_0"}), QStringLiteral("Pump"), 1),
        ioRow(fields({"do", "08_0"}), QString(), 1),
    };
}

class IoPollingChainTest : public iotest::IoChainFixture
{
protected:
    void SetUp() override { ASSERT_TRUE(prepare(layout(), ioSettings())); }
};

struct InputCase
{
    const char *name;
    const char *command;
    QString liveData;    // "category: telegram"
    QString meterKey;    // sigDiValueChanged (empty: none)
    QString counterKey;  // sigDiCounterValueChanged (empty: none)
    uint64_t count;      // its count
    int baseIndex;       // sigBaseModuleDiValueChanged (-1: none)
    QStringList ioEvent; // empty: none
};

TEST_F(IoPollingChainTest, InputChangesReachLiveDataStorageAndMeterReading)
{
    ASSERT_TRUE(start());
    ASSERT_TRUE(onePass());
    const InputCase cases[] = {
        {"recorded input", "set di 0 2 1",
         "di: " + fields({"di", "02_0", "1", "1", "1", "0", "0", "DI3 (3+/3-)", "", ""}), "02_0", "", 0, 2,
         event("di", "02_0", "1", "E", "0")},
        {"input without record range",
         "set di 0 4 1",
         "di: " + fields({"di", "04_0", "1", "0", "1", "0", "0", "DI5 (5+/5-)", "", ""}),
         "04_0",
         "",
         0,
         4,
         {}},
        {"counting input changes its state",
         "set di 0 3 1",
         "di: " + fields({"di", "03_0", "1", "1", "1", "1", "0", "DI4 (4+/4-)", "", ""}),
         "",
         "",
         0,
         3,
         {}},
        {"pulse count of a counting input", "set count 0 3 17",
         "di: " + fields({"di", "03_0", "1", "1", "1", "1", "17", "DI4 (4+/4-)", "", ""}), "", "03_0", 17, -1,
         event("di", "03_0", "17", "CE", "0")},
        {"module input", "set di 2 1 1",
         "di: " + fields({"di", "01_2", "1", "1", "1", "0", "0", "DI2 (2+/2-)", "", "TQ-DI8"}), "01_2", "", 0,
         -1, event("di", "01_2", "1", "E", "0")},
        {"pulse count of a counting module input", "set count 2 2 18446744073709551615",
         "di: " +
             fields({"di", "02_2", "0", "1", "1", "1", "18446744073709551615", "DI3 (3+/3-)", "", "TQ-DI8"}),
         "", "02_2", UINT64_MAX, -1, event("di", "02_2", "18446744073709551615", "CE", "0")},
        {"recorded input goes off", "set di 0 2 0",
         "di: " + fields({"di", "02_0", "0", "1", "1", "0", "0", "DI3 (3+/3-)", "", ""}), "02_0", "", 0, 2,
         event("di", "02_0", "0", "E", "0")},
    };
    QList<QStringList> expectedEvents;
    for (const InputCase &c : cases) {
        SCOPED_TRACE(c.name);
        clearSpies();
        ASSERT_TRUE(hardware(c.command));
        ASSERT_TRUE(onePass());
        EXPECT_EQ(liveData(*live), QStringList{c.liveData});
        ASSERT_EQ(diValues->size(), c.meterKey.isEmpty() ? 0 : 1);
        if (!c.meterKey.isEmpty()) {
            EXPECT_EQ(diValues->first().at(0).toString(), c.meterKey);
        }
        ASSERT_EQ(diCounts->size(), c.counterKey.isEmpty() ? 0 : 1);
        if (!c.counterKey.isEmpty()) {
            EXPECT_EQ(diCounts->first().at(0).toString(), c.counterKey);
            EXPECT_EQ(diCounts->first().at(1).value<uint64_t>(), c.count);
        }
        ASSERT_EQ(baseDi->size(), c.baseIndex < 0 ? 0 : 1);
        if (c.baseIndex >= 0) {
            EXPECT_EQ(baseDi->first().at(0).toInt(), c.baseIndex);
        }
        if (!c.ioEvent.isEmpty())
            expectedEvents << c.ioEvent;
        ASSERT_TRUE(waitForIoEvents(expectedEvents.size()));
        EXPECT_EQ(eventsWithoutTime(ioEvents()), expectedEvents);
    }
    EXPECT_EQ(controller->getDIValueStrByAddress(QStringLiteral("01_2")), QStringLiteral("1"));
    EXPECT_EQ(controller->getDICounterValueByAddress(QStringLiteral("03_0")), QStringLiteral("17"));
}

/*
 * Analog values reach the web interface only as live data of their slots: an input's reading, an
 * output written by another program through the library, and a sensor type that the web interface
 * set, which the controller leaves to the polling thread to announce.
 */
TEST_F(IoPollingChainTest, AnalogChangesReachLiveData)
{
    ASSERT_TRUE(start());
    ASSERT_TRUE(onePass());
    struct Case
    {
        const char *name;
        std::function<void()> change;
        QString liveData;
    };
    const Case cases[] = {
        {"input reading", [] { ASSERT_TRUE(hardware("set ai 0 1 12.504")); },
         "ai: " + fields({"ai", "01_0", "12.50", "0", "0", "AI2 (E2/-)", "", ""})},
        {"output written by another program",
         [] {
             zovaSet_AoValue(0, 2, 16384);
             zova_IoTransaction();
         },
         "ao: " + fields({"ao", "02_0", "5.12", "0", "AO3 (O3/-)", "", "0", ""})},
        {"sensor type from the web interface",
         [this] {
             EXPECT_EQ(controller->setConfigFromGuiAI(QStringLiteral("03_0"), QStringLiteral("setConfig"),
                                                      QStringLiteral("5")),
                       fields({"ai", "03_0", "0.00", "0", "5", "AI4 (E4/-)", ""}));
         },
         "ai: " + fields({"ai", "03_0", "0.00", "0", "5", "AI4 (E4/-)", "", ""})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clearSpies();
        c.change();
        ASSERT_TRUE(onePass());
        EXPECT_EQ(liveData(*live), QStringList{c.liveData});
    }
}

TEST_F(IoPollingChainTest, ShortCircuitsSetTheShortageBitsWithoutLiveData)
{
    ASSERT_TRUE(start());
    ASSERT_TRUE(onePass());
    struct Case
    {
        const char *command;
        uint8_t shortage;
    };
    const Case cases[] = {
        {"set shorted 0 9 1", 0x10}, // transistor output 2 (bit 8 + 1 of the DO word): bit 3 + 1
        {"set aoshorted 2 1", 0x14}, // analog output 3: bit 2
        {"set mbus 3", 0x94},        // M-Bus active and shorted: bit 7
        {"set shorted 0 9 0", 0x84}, //
        {"set mbus 1", 0x04},        //
        {"set aoshorted 2 0", 0x00},
    };
    clearSpies();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(hardware(c.command));
        ASSERT_TRUE(onePass());
        EXPECT_EQ(controller->getShortageStatus(), c.shortage);
    }
    EXPECT_EQ(live->size(), 0);
    ASSERT_TRUE(hardware("set shorted 0 11 1"));
    ASSERT_TRUE(onePass());
    EXPECT_EQ(controller->getDOShortedByAddress(QStringLiteral("11_0")), 1);
    EXPECT_EQ(controller->getDOShortedByAddress(QStringLiteral("08_0")), 0);
    EXPECT_EQ(controller->getShortageStatus(), 0x40) << "four transistor outputs: bits 3 to 6";
}

/* The shortage bits have room for three analog outputs and four transistor outputs: a short of a
 * fourth analog output is no transistor-output short, one of a fifth transistor output no M-Bus short. */
TEST_F(IoPollingChainTest, ShortsBeyondTheirShortageBitsLeaveTheOtherBitsAlone)
{
    qjiosim::Layout wide = layout();
    wide.analogOutputs = 4;
    wide.transistorOutputs = 5;
    ASSERT_TRUE(qjiosim::reset(wide));
    ASSERT_TRUE(start());
    ASSERT_TRUE(hardware("set aoshorted 3 1"));
    ASSERT_TRUE(hardware("set shorted 0 12 1"));
    ASSERT_TRUE(onePass());
    EXPECT_EQ(controller->getAOShortedByAddress(QStringLiteral("03_0")), 1);
    EXPECT_EQ(controller->getDOShortedByAddress(QStringLiteral("12_0")), 1);
    EXPECT_EQ(controller->getShortageStatus(), 0);
    EXPECT_FALSE(controller->isMBusShorted());
}

/* Manual mode as the web interface sets it: the polling thread reports what the driver did. */
TEST_F(IoPollingChainTest, ManualModeChangesAreRecordedWithTheirOrigin)
{
    ASSERT_TRUE(start());
    ASSERT_TRUE(onePass());
    struct Case
    {
        const char *name;
        std::function<bool(ZOVA2IOCOntroller &)> change;
        QString liveData;
        QStringList ioEvent;
    };
    const Case cases[] = {
        {"relay into manual mode", [](ZOVA2IOCOntroller &c) { return c.setDOManualModeByAddress("00_0", 1); },
         "do: " + fields({"do", "00_0", "0", "1", "REL1 (11/12/14)", "Pump", "1", ""}),
         event("do", "00_0", "0", "H", "1")},
        // Only the hand switches an output in manual mode; out of it, the output drives the program's state.
        {"relay written by the program and switched by hand in manual mode",
         [](ZOVA2IOCOntroller &c) {
             return c.setDOValueByAddress("00_0", 1) && qjiosim::setOutputHandValue(0, 0, true);
         },
         "do: " + fields({"do", "00_0", "1", "1", "REL1 (11/12/14)", "Pump", "1", ""}),
         event("do", "00_0", "1", "H", "1")},
        // A switch output leaving manual mode is recorded with origin "H", a transistor output with "C".
        {"relay out of manual mode",
         [](ZOVA2IOCOntroller &c) { return c.setDOManualModeByAddress("00_0", 0); },
         "do: " + fields({"do", "00_0", "1", "1", "REL1 (11/12/14)", "Pump", "0", ""}),
         event("do", "00_0", "1", "H", "0")},
        {"transistor output into manual mode",
         [](ZOVA2IOCOntroller &c) { return c.setDOManualModeByAddress("08_0", 1); },
         "do: " + fields({"do", "08_0", "0", "1", "DO1 (D1/-)", "", "1", ""}),
         event("do", "08_0", "0", "H", "1")},
        {"transistor output out of manual mode",
         [](ZOVA2IOCOntroller &c) { return c.setDOManualModeByAddress("08_0", 0); },
         "do: " + fields({"do", "08_0", "0", "1", "DO1 (D1/-)", "", "0", ""}),
         event("do", "08_0", "0", "C", "0")},
        {"transistor output switched", [](ZOVA2IOCOntroller &c) { return c.setDOValueByAddress("08_0", 1); },
         "do: " + fields({"do", "08_0", "1", "1", "DO1 (D1/-)", "", "0", ""}),
         event("do", "08_0", "1", "C", "0")},
        {"analog output into manual mode",
         [](ZOVA2IOCOntroller &c) { return c.setAOManualModeByAddress("01_0", 1); },
         "ao: " + fields({"ao", "01_0", "0.0", "0", "AO2 (O2/-)", "", "1", ""}),
         {}},
    };
    QList<QStringList> expectedEvents;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clearSpies();
        ASSERT_TRUE(c.change(*controller));
        ASSERT_TRUE(onePass());
        EXPECT_EQ(liveData(*live), QStringList{c.liveData});
        if (!c.ioEvent.isEmpty())
            expectedEvents << c.ioEvent;
        ASSERT_TRUE(waitForIoEvents(expectedEvents.size()));
        EXPECT_EQ(eventsWithoutTime(ioEvents()), expectedEvents);
    }
}

/* What is set before the start reaches the controller: the seeding's readings of the module inputs
 * and transistor outputs, and the first pass for the base unit. */
TEST_F(IoPollingChainTest, StatesPresentAtStartUpAreReported)
{
    for (const char *command :
         {"set di 0 2 1", "set di 2 0 1", "set shorted 0 8 1", "set mbus 2", "set count 2 2 40"})
        ASSERT_TRUE(hardware(command));
    ASSERT_TRUE(start());
    ASSERT_TRUE(onePass());

    const QStringList published = liveData(*live);
    EXPECT_TRUE(
        published.contains("di: " + fields({"di", "02_0", "1", "1", "1", "0", "0", "DI3 (3+/3-)", "", ""})))
        << published.join('\n').toStdString();
    EXPECT_TRUE(published.contains(
        "di: " + fields({"di", "00_2", "1", "1", "1", "0", "0", "DI1 (1+/1-)", "", "TQ-DI8"})));
    EXPECT_EQ(controller->getShortageStatus(), 0x88) << "transistor output 1 and the M-Bus line";
    EXPECT_TRUE(controller->isMBusShorted());
    EXPECT_EQ(controller->getDIValueStrByAddress(QStringLiteral("00_2")), QStringLiteral("1"));
    EXPECT_EQ(controller->getDICounterValueByAddress(QStringLiteral("02_2")), QStringLiteral("40"));
    EXPECT_EQ(diValues->size(), 2);
    EXPECT_EQ(diCounts->size(), 1);
    // The module input is read by the seeding during the start, the rest by the first pass.
    ASSERT_TRUE(waitForIoEvents(3));
    EXPECT_EQ(eventsWithoutTime(ioEvents()),
              (QList<QStringList>{event("di", "00_2", "1", "E", "0"), event("di", "02_0", "1", "E", "0"),
                                  event("di", "02_2", "40", "CE", "0")}));
}

/*
 * Every configuration request of the web interface and every supervisor status refreshes the
 * modules. A refresh that rebuilt the records at zero and the poller's caches from zero would
 * report every active input and every pulse count again, each time.
 */
TEST_F(IoPollingChainTest, RefreshReportsNothingThatDidNotChange)
{
    ASSERT_TRUE(start());
    for (const char *command : {"set di 2 1 1", "set count 2 2 5", "set di 0 2 1"})
        ASSERT_TRUE(hardware(command));
    ASSERT_TRUE(controller->setDOValueByAddress(QStringLiteral("02_3"), 1));
    ASSERT_TRUE(controller->setAOValueByAddress(QStringLiteral("01_4"), QStringLiteral("5")));
    ASSERT_TRUE(onePass());
    ASSERT_TRUE(waitForIoEvents(3));
    ASSERT_EQ(controller->getAOValueByAddress(QStringLiteral("01_4")), QStringLiteral("5.00"));
    clearSpies();

    for (int refresh = 0; refresh < 3; ++refresh) {
        EXPECT_TRUE(controller->refreshExtModules());
        ASSERT_TRUE(onePass());
    }
    EXPECT_EQ(liveData(*live), QStringList());
    EXPECT_EQ(diValues->size(), 0);
    EXPECT_EQ(diCounts->size(), 0);
    EXPECT_EQ(controller->getDIValueStrByAddress(QStringLiteral("01_2")), QStringLiteral("1"));
    EXPECT_EQ(controller->getDICounterValueByAddress(QStringLiteral("02_2")), QStringLiteral("5"));
    EXPECT_EQ(controller->getDOValueStrByAddress(QStringLiteral("02_3")), QStringLiteral("1"));
    EXPECT_EQ(controller->getAOValueByAddress(QStringLiteral("01_4")), QStringLiteral("5.00"));
    EXPECT_EQ(
        controller->getConfigList(QStringLiteral("do"), QStringLiteral("all")).filter("do®02_3®").first(),
        fields({"do", "02_3", "1", "0", "REL3 (31/32/34)", "", "0", "TQ-RL8"}));

    // A change after the refreshes is the next stored event: none was stored for them.
    ASSERT_TRUE(hardware("set di 0 2 0"));
    ASSERT_TRUE(onePass());
    ASSERT_TRUE(waitForIoEvents(4));
    EXPECT_EQ(eventsWithoutTime(ioEvents()).mid(3), QList<QStringList>{event("di", "02_0", "0", "E", "0")});

    // A module plugged since is new: its states are reported.
    ASSERT_TRUE(qjiosim::plugModule(5, "TQ-DI8"));
    ASSERT_TRUE(hardware("set di 5 3 1"));
    clearSpies();
    EXPECT_TRUE(controller->refreshExtModules());
    ASSERT_TRUE(onePass());
    EXPECT_EQ(liveData(*live), QStringList{"di: " + fields({"di", "03_5", "1", "0", "1", "0", "0",
                                                            "DI4 (4+/4-)", "", "TQ-DI8"})});
}

} // namespace
