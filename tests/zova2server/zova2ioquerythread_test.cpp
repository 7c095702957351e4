#include "io/zova2iocontroller.h"

#include "iocontrollerfixture.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QMetaType>
#include <QSignalSpy>

#include <cstdint>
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

using iotest::fields;
using iotest::ioRow;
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

/* An I/O event without its time stamp: type, address, value, origin, hand. */
QStringList event(const char *type, const char *address, const char *value, const char *origin,
                  const char *hand)
{
    return {QLatin1String(type), QLatin1String(address), QLatin1String(value), QLatin1String(origin),
            QLatin1String(hand)};
}

/* The stored events without their time stamps, which must be times of today. */
QList<QStringList> eventsWithoutTime(const QList<QStringList> &rows)
{
    QList<QStringList> events;
    for (QStringList row : rows) {
        const QDateTime stamp = QDateTime::fromString(row.takeAt(2), QStringLiteral("yyyy-MM-dd hh:mm:ss"));
        EXPECT_TRUE(stamp.isValid() && stamp.date() >= QDate::currentDate().addDays(-1))
            << row.join(' ').toStdString();
        events << row;
    }
    return events;
}

/* Texts of the live-data signals seen so far, "category: text". */
QStringList liveData(const QSignalSpy &spy)
{
    QStringList texts;
    for (const QList<QVariant> &args : spy)
        texts << args.at(1).toString() + QStringLiteral(": ") + args.at(0).toString();
    return texts;
}

class IoPollingChainTest : public ::testing::Test, public iotest::IoBench
{
protected:
    void SetUp() override
    {
        qRegisterMetaType<uint64_t>("uint64_t");
        ASSERT_TRUE(qjiosim::reset(layout()));
        ASSERT_TRUE(writeIoDatabase(ioSettings()));
        ASSERT_TRUE(startDataDatabase());
    }

    /* Stopping ends the poller in its pause; terminating it could leave the controller's mutex held. */
    void TearDown() override
    {
        controller.reset();
        EXPECT_EQ(log.count(QStringLiteral("ZOVA2IOQueryThread::stopThread")), 0);
    }

    /* Starts the controller with spies on what leaves it, made before its start. */
    ::testing::AssertionResult start()
    {
        return startController([this](ZOVA2IOCOntroller &c) {
            live = std::make_unique<QSignalSpy>(&c, &ZOVA2IOCOntroller::sigNewLiveDataToGUIClients);
            diValues = std::make_unique<QSignalSpy>(&c, &ZOVA2IOCOntroller::sigDiValueChanged);
            diCounts = std::make_unique<QSignalSpy>(&c, &ZOVA2IOCOntroller::sigDiCounterValueChanged);
            baseDi = std::make_unique<QSignalSpy>(&c, &ZOVA2IOCOntroller::sigBaseModuleDiValueChanged);
        });
    }

    void clearSpies()
    {
        for (QSignalSpy *spy : {live.get(), diValues.get(), diCounts.get(), baseDi.get()})
            spy->clear();
    }

    /* Runs a command of the simulator's control language. */
    static ::testing::AssertionResult hardware(const std::string &command)
    {
        const std::string answer = qjiosim::execute(command);
        if (answer == "ok")
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << command << ": " << answer;
    }

    std::unique_ptr<QSignalSpy> live;
    std::unique_ptr<QSignalSpy> diValues;
    std::unique_ptr<QSignalSpy> diCounts;
    std::unique_ptr<QSignalSpy> baseDi;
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
        {"relay switched in manual mode",
         [](ZOVA2IOCOntroller &c) { return c.setDOValueByAddress("00_0", 1); },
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
