#include "io/zova2iocontroller.h"
#include "io/zova2iocontroller_p.h"
#include "io/zova2synceventemitter.h"

#include "iocontrollerfixture.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QMetaType>
#include <QSignalSpy>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

/*
 * Periodic analog recording on the record timer, with the controller's clock set to a chosen time
 * of day that runs on with the wall clock, and the synchronisation pulse detected on the polling
 * thread's DI reports, with its attributes in the settings database.
 */
namespace {

using iotest::fields;
using iotest::ioRow;
using iotest::onePass;

const QString kSep = QStringLiteral("®");

TEST(IoRecordTickTest, TickTimeIsTheNearestBoundary)
{
    const QDate day(2025, 3, 12);
    const struct
    {
        QTime fired;
        int tick;
        QTime tickTime;
        int next;
    } cases[] = {
        {QTime(11, 59, 59, 997), 60000, QTime(12, 0, 0), 60003}, // early: one tick plus the 3 ms
        {QTime(12, 0, 0, 3), 60000, QTime(12, 0, 0), 59997},     // late: one tick less the 3 ms
        {QTime(10, 0, 2, 500), 5000, QTime(10, 0, 0), 2500},     // half a tick counts as late
        {QTime(10, 0, 2, 501), 5000, QTime(10, 0, 5), 7499},
        {QTime(23, 59, 59, 600), 1000, QTime(0, 0, 0), 1400}, // into the next day
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fired.toString(QStringLiteral("hh:mm:ss.zzz")).toStdString());
        int next = 0;
        const QDateTime tickTime = nearestTickBoundary(QDateTime(day, c.fired), c.tick, &next);
        EXPECT_EQ(tickTime.time(), c.tickTime);
        EXPECT_EQ(next, c.next);
    }
}

/* An I/O event without the date: type, address, time, value, origin, hand. */
QStringList event(const char *type, const char *address, const char *time, const char *value,
                  const char *origin, const char *hand)
{
    return {QLatin1String(type),  QLatin1String(address), QStringLiteral("2025-03-12 ") + QLatin1String(time),
            QLatin1String(value), QLatin1String(origin),  QLatin1String(hand)};
}

struct RecordingCase
{
    const char *name;
    QTime start; // the controller's time of day on 2025-03-12 when it starts
    QStringList ioSettings;
    QList<QStringList> events;  // the first events stored from the first tick the case looks at, in order
    QList<QStringList> earlier; // the events that may come before them (a slow start-up misses some)
};

class IoRecordingTest : public iotest::IoControllerFixture,
                        public ::testing::WithParamInterface<RecordingCase>
{
};

/* The events from the first one stamped at or after the time on. */
QList<QStringList> eventsFrom(const QList<QStringList> &events, const QString &time)
{
    const auto first =
        std::find_if(events.begin(), events.end(), [&](const QStringList &e) { return e.at(2) >= time; });
    return QList<QStringList>(first, events.end());
}

/* The clock starts a few seconds before the first tick the case looks at and runs on in real time:
 * the timer fires on real ticks, and the start-up may take seconds on a busy machine. */
TEST_P(IoRecordingTest, AnalogPointsAreRecordedOnTheirTicks)
{
    ASSERT_TRUE(qjiosim::reset(qjiosim::Layout()));
    ASSERT_TRUE(writeIoDatabase(GetParam().ioSettings));
    ASSERT_TRUE(startDataDatabase());
    ASSERT_EQ(qjiosim::execute("set ai 0 0 21.5"), "ok");
    const qint64 offset =
        QDateTime::currentDateTime().msecsTo(QDateTime(QDate(2025, 3, 12), GetParam().start));
    ASSERT_TRUE(startController([offset](ZOVA2IOCOntroller &c) {
        c.setClock([offset] { return QDateTime::currentDateTime().addMSecs(offset); });
    }));
    ASSERT_TRUE(controller->setAOManualModeByAddress(QStringLiteral("01_0"), 1));
    ASSERT_TRUE(controller->setAOValueByAddress(QStringLiteral("00_0"), QStringLiteral("2.5")));
    ASSERT_TRUE(onePass());

    const QList<QStringList> &expected = GetParam().events;
    const QString from = expected.first().at(2);
    QList<QStringList> stored;
    ASSERT_TRUE(waitUntil([&] { return (stored = eventsFrom(ioEvents(), from)).size() >= expected.size(); }));
    EXPECT_EQ(stored.mid(0, expected.size()), expected);
    const QList<QStringList> all = ioEvents();
    for (const QStringList &e : all.mid(0, all.size() - eventsFrom(all, from).size()))
        EXPECT_TRUE(GetParam().earlier.contains(e))
            << "not on an earlier tick: " << e.join(' ').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, IoRecordingTest,
    ::testing::Values(
        // No sub-minute range: the tick is a minute; every minute, hour, five minutes; not the month.
        RecordingCase{"minute_tick",
                      QTime(11, 59, 55, 800),
                      {ioRow(fields({"ai", "00_0"}), "", 1), ioRow(fields({"ai", "01_0"}), "", 6),
                       ioRow(fields({"ai", "02_0"}), "", 2), ioRow(fields({"ao", "00_0"}), "", 13),
                       ioRow(fields({"ao", "01_0"}), "", 1)},
                      {event("ai", "00_0", "12:00:00", "21.50", "E", "0"),
                       event("ai", "01_0", "12:00:00", "0.00", "E", "0"),
                       event("ai", "02_0", "12:00:00", "0.00", "E", "0"),
                       event("ao", "01_0", "12:00:00", "0.0", "H", "1")},
                      {}},
        // One second, ten seconds and a minute: a tick of one second; -9 is no range and leaves the tick.
        RecordingCase{"second_tick",
                      QTime(11, 59, 55, 200),
                      {ioRow(fields({"ai", "00_0"}), "", -3), ioRow(fields({"ao", "00_0"}), "", -5),
                       ioRow(fields({"ai", "01_0"}), "", 1), ioRow(fields({"ai", "02_0"}), "", -9)},
                      {event("ai", "00_0", "11:59:59", "21.50", "E", "0"),
                       event("ai", "00_0", "12:00:00", "21.50", "E", "0"),
                       event("ai", "01_0", "12:00:00", "0.00", "E", "0"),
                       event("ao", "00_0", "12:00:00", "2.50", "C", "0"),
                       event("ai", "00_0", "12:00:01", "21.50", "E", "0")},
                      {event("ai", "00_0", "11:59:56", "21.50", "E", "0"),
                       event("ai", "00_0", "11:59:57", "21.50", "E", "0"),
                       event("ai", "00_0", "11:59:58", "21.50", "E", "0")}},
        // An output alone on a sub-minute range sets the tick as an input would.
        RecordingCase{"output_sets_the_tick",
                      QTime(11, 59, 59, 500),
                      {ioRow(fields({"ao", "00_0"}), "", -4), ioRow(fields({"ai", "00_0"}), "", 1)},
                      {event("ao", "00_0", "12:00:05", "2.50", "C", "0"),
                       event("ao", "00_0", "12:00:10", "2.50", "C", "0")},
                      {event("ao", "00_0", "12:00:00", "2.50", "C", "0"),
                       event("ai", "00_0", "12:00:00", "21.50", "E", "0")}}),
    [](const ::testing::TestParamInfo<RecordingCase> &info) { return std::string(info.param.name); });

struct RangeFromGuiCase
{
    const char *name;
    QString (ZOVA2IOCOntroller::*handler)(const QString &, const QString &, const QString &);
    QStringList event;
};

class IoRecordRangeFromGuiTest : public iotest::IoControllerFixture,
                                 public ::testing::WithParamInterface<RangeFromGuiCase>
{
};

/*
 * The timer waits for the next full minute when a point gets a sub-minute range from the web
 * interface: the tick is recomputed and the running timer set for the next boundary of the new tick.
 */
TEST_P(IoRecordRangeFromGuiTest, SubMinuteRangeTakesEffectAtTheNextBoundary)
{
    ASSERT_TRUE(qjiosim::reset(qjiosim::Layout()));
    ASSERT_TRUE(writeIoDatabase());
    ASSERT_TRUE(startDataDatabase());
    const qint64 offset =
        QDateTime::currentDateTime().msecsTo(QDateTime(QDate(2025, 3, 12), QTime(12, 0, 2, 800)));
    ASSERT_TRUE(startController([offset](ZOVA2IOCOntroller &c) {
        c.setClock([offset] { return QDateTime::currentDateTime().addMSecs(offset); });
    }));
    ASSERT_EQ(controller->getRecordTick(), 60000);

    EXPECT_FALSE(((*controller).*GetParam().handler)(QStringLiteral("00_0"), QStringLiteral("setRecRange"),
                                                     QStringLiteral("-4"))
                     .isEmpty());
    EXPECT_EQ(controller->getRecordTick(), 5000);
    ASSERT_TRUE(waitForIoEvents(1)) << "nothing recorded before the next full minute";
    EXPECT_EQ(ioEvents().first(), GetParam().event);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, IoRecordRangeFromGuiTest,
    ::testing::Values(RangeFromGuiCase{"input", &ZOVA2IOCOntroller::setConfigFromGuiAI,
                                       event("ai", "00_0", "12:00:05", "0.00", "E", "0")},
                      RangeFromGuiCase{"output", &ZOVA2IOCOntroller::setConfigFromGuiAO,
                                       event("ao", "00_0", "12:00:05", "0.0", "C", "0")}),
    [](const ::testing::TestParamInfo<RangeFromGuiCase> &info) { return std::string(info.param.name); });

/* The detector's settings: enabled, DI index, edge type, raster. */
QList<QPair<QString, QString>> syncSettings(int enabled, int diIndex, int edgeType, int raster)
{
    return {{QStringLiteral("sync_pulse_enabled"), QString::number(enabled)},
            {QStringLiteral("sync_pulse_di_idx"), QString::number(diIndex)},
            {QStringLiteral("sync_pulse_edge_type"), QString::number(edgeType)},
            {QStringLiteral("sync_pulse_raster"), QString::number(raster)}};
}

struct PulseCase
{
    const char *name;
    int enabled;
    int edgeType;
    int announcedRaster;
    std::vector<int> eventsAfterEachStep;
};

class IoSyncPulseTest : public iotest::IoControllerFixture, public ::testing::WithParamInterface<PulseCase>
{
};

/* DI 2 of the base unit carries the pulse: on, off, DI 3 on, DI 2 on again. */
TEST_P(IoSyncPulseTest, PulseOnTheConfiguredInputAndEdge)
{
    qRegisterMetaType<ZOVA2SyncEventEmitter::SYNCHRO_PULSE_RASTER>(
        "ZOVA2SyncEventEmitter::SYNCHRO_PULSE_RASTER");
    ASSERT_TRUE(qjiosim::reset(qjiosim::Layout()));
    ASSERT_TRUE(writeIoDatabase());
    ASSERT_TRUE(writeSettingsDatabase(syncSettings(GetParam().enabled, 2, GetParam().edgeType, 3)));
    std::unique_ptr<QSignalSpy> rasters;
    std::unique_ptr<QSignalSpy> pulses;
    ASSERT_TRUE(startController([&](ZOVA2IOCOntroller &c) {
        rasters = std::make_unique<QSignalSpy>(&c, &ZOVA2IOCOntroller::sigSynchroConfigChange);
        pulses = std::make_unique<QSignalSpy>(&c, &ZOVA2IOCOntroller::sigSynchroEvent);
    }));
    ASSERT_EQ(rasters->size(), 1);
    EXPECT_EQ(rasters->first().at(0).toInt(), GetParam().announcedRaster);

    const char *steps[] = {"set di 0 2 1", "set di 0 2 0", "set di 0 3 1", "set di 0 2 1"};
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(steps[i]);
        ASSERT_EQ(qjiosim::execute(steps[i]), "ok");
        ASSERT_TRUE(onePass());
        EXPECT_EQ(pulses->size(), GetParam().eventsAfterEachStep[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Edges, IoSyncPulseTest,
                         ::testing::Values(PulseCase{"rising", 1, 1, 3, {1, 1, 1, 2}},
                                           PulseCase{"falling", 1, 0, 3, {0, 1, 1, 1}},
                                           PulseCase{"disabled", 0, 1, -1, {0, 0, 0, 0}},
                                           PulseCase{"enabled_below_zero", -1, 1, 3, {0, 0, 0, 0}}),
                         [](const ::testing::TestParamInfo<PulseCase> &info) {
                             return std::string(info.param.name);
                         });

class IoSyncAttributesTest : public iotest::IoControllerFixture
{
protected:
    void SetUp() override
    {
        qRegisterMetaType<ZOVA2SyncEventEmitter::SYNCHRO_PULSE_RASTER>(
            "ZOVA2SyncEventEmitter::SYNCHRO_PULSE_RASTER");
    }

    /* A detector on the settings database, for a base unit with eight inputs. */
    std::unique_ptr<ZOVA2SyncEventEmitter> makeDetector()
    {
        auto detector = std::make_unique<ZOVA2SyncEventEmitter>();
        detector->setSettingsDatabase(settingsDb.get());
        detector->setDiCount(8);
        return detector;
    }

    QString stored(const char *key) const
    {
        const QList<QStringList> rows =
            queryRows(root.file(iotest::kSettingsDb),
                      QStringLiteral("SELECT value FROM settings WHERE key = '%1'").arg(key));
        return rows.isEmpty() ? QStringLiteral("none") : rows.first().first();
    }
};

/* The web interface's put®syncp®attrs: values out of range change nothing, the rest is stored. */
TEST_F(IoSyncAttributesTest, AttributesFromTheWebInterfaceAreCheckedAndStored)
{
    ASSERT_TRUE(writeSettingsDatabase(syncSettings(0, 0, 0, 0)));
    const auto detector = makeDetector();
    QSignalSpy rasters(detector.get(), &ZOVA2SyncEventEmitter::sigSynchroConfigChange);
    const struct
    {
        const char *command;
        const char *answer; // empty: no answer
        int announced;      // -2: nothing announced
        const char *stored; // enabled, DI index, edge type, raster in the settings database
    } cases[] = {
        {"put®syncp®attrs®1®2®1®3", "syncp®attrs®1®2®1®3", 3, "1 2 1 3"},
        {"put®syncp®attrs®1®8®2®12", "syncp®attrs®1®2®1®3", 3, "1 2 1 3"}, // DI 8, edge 2, raster 12: refused
        {"put®syncp®attrs®1®-1®1®-2", "syncp®attrs®1®2®1®3", 3, "1 2 1 3"},
        {"put®syncp®attrs®1®7®0®11", "syncp®attrs®1®7®0®11", 11, "1 7 0 11"},
        {"put®syncp®attrs®0®7®0®11", "syncp®attrs®0®7®0®11", -1, "0 7 0 11"},
        {"put®syncp®attrs®1®x®0®-1", "syncp®attrs®1®0®0®-1", -1, "1 0 0 -1"}, // not a number reads 0
        {"put®syncp®attrs®1®2", "", -2, "1 0 0 -1"},
        {"put®syncp®attrs®1®2®1®3®4", "", -2, "1 0 0 -1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        rasters.clear();
        EXPECT_EQ(detector->setAttributesFromGui(QString::fromUtf8(c.command)), QString::fromUtf8(c.answer));
        ASSERT_EQ(rasters.size(), c.announced == -2 ? 0 : 1);
        if (c.announced != -2) {
            EXPECT_EQ(rasters.first().at(0).toInt(), c.announced);
        }
        EXPECT_EQ(QStringList({stored("sync_pulse_enabled"), stored("sync_pulse_di_idx"),
                               stored("sync_pulse_edge_type"), stored("sync_pulse_raster")})
                      .join(' '),
                  QString::fromLatin1(c.stored));
    }
    EXPECT_EQ(detector->getAttributesText(), QStringLiteral("syncp®attrs®1®0®0®-1"));
    EXPECT_EQ(log.errorCount(), 0);
}

/* A settings database that cannot take the write: the detector works on and says so in the log. */
TEST_F(IoSyncAttributesTest, FailedSettingsWriteIsLoggedAsAnError)
{
    ASSERT_TRUE(root.mkdir(QStringLiteral("/var/www/html/resources/data")));
    ASSERT_TRUE(execSql(root.file(iotest::kSettingsDb), {QStringLiteral("CREATE TABLE other (id INTEGER)")}));
    settingsDb = std::make_unique<ZOVA2_DB_ZOVAMX>();
    const auto detector = makeDetector();
    detector->setEdgeType(1);
    EXPECT_EQ(detector->getEdgeType(), 1);
    EXPECT_TRUE(log.has(
        QStringLiteral(
            "ZOVA2SyncEventEmitter : writing sync_pulse_edge_type = 1 to the settings database failed"),
        LogEntry::Error));
}

/* Stored values the setters would refuse count as unreadable keys: 0. */
TEST_F(IoSyncAttributesTest, StoredValuesOutOfRangeLoadAsZero)
{
    ASSERT_TRUE(writeSettingsDatabase(syncSettings(1, 20, 5, 40)));
    const auto detector = makeDetector();
    QSignalSpy rasters(detector.get(), &ZOVA2SyncEventEmitter::sigSynchroConfigChange);
    detector->loadSettings();
    EXPECT_EQ(detector->getAttributesText(), QStringLiteral("syncp®attrs®1®0®0®0"));
    ASSERT_EQ(rasters.size(), 1);
    EXPECT_EQ(rasters.first().at(0).toInt(), 0);
    EXPECT_EQ(log.count(QStringLiteral("ZOVA2SyncEventEmitter::loadSettings : ")), 3);
}

} // namespace
