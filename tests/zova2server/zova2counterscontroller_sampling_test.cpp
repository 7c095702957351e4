/*
 * Tests the counters controller's sampling with an injected clock. The controller's private state
 * is reached through Probe, and the meterhub side of its line protocol is scripted. A test fills
 * the counter database with counterSql and starts the controller with start(), whose clock lambda
 * reads the fixture's clock member. It then loads the sampled datapoints with reloadSampled and
 * fires ticks with tickAt. Outgoing requests are read with next() and answered with reply(); rows
 * written by the storage worker are awaited with waitForRows and read with storedRows. LocalZone
 * switches the process's time zone for the zone-dependent tests.
 */
#include "countersbench.h"
#include "qcoreappenvironment.h"

#include <QByteArray>
#include <QFile>
#include <QTimer>

#include <time.h>

/*
 * The sampling clock on an injected clock (tick grid, sub-minute ranges, alignment, synchronisation
 * pulses, missing pulses, the real-time clock's validity) and whole sampling cycles against a
 * scripted meterhub, their measurements written by the running storage worker.
 */

namespace {

using namespace countersbench;

// The returned pointer is kept only so the registration runs during static initialisation;
// googletest owns the environment from then on.
const auto *const kQtApp = ::testing::AddGlobalTestEnvironment(new QCoreAppEnvironment);

// A whole minute, so it lies on the 60 s grid and on finer grids such as 15 s. datapoint() sets
// each datapoint's last time one minute before it.
const QDateTime kCycle(QDate(2026, 12, 13), QTime(18, 54));
// Written under the test root with root.write; the controller reads its "valid" line on a tick to
// set clockValid.
const QString kRtc = QStringLiteral("/proc/driver/rtc");

QString text(const QDateTime &time)
{
    // The seconds are always included, so kCycle prints with 18:54:00. Stored rows and
    // Datapoints.last are compared in this form.
    return time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

/* The process's local time follows this POSIX zone rule while the object lives. Times made before
 * keep what they knew of their zone: make the times of a test after it. */
class LocalZone
{
public:
    // The old value and whether TZ was set at all are both kept, because qgetenv gives an empty
    // array both for an unset TZ and for an empty one. tzset makes the C library re-read TZ, so
    // later local-time conversions use the rule at once.
    explicit LocalZone(const char *rule) : m_old(qgetenv("TZ")), m_had(qEnvironmentVariableIsSet("TZ"))
    {
        qputenv("TZ", rule);
        tzset();
    }
    ~LocalZone()
    {
        // Restoring with qunsetenv when TZ was absent keeps "unset" apart from "set to empty".
        // tzset again brings the library back to the restored zone.
        if (m_had)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
        tzset();
    }
    // Not copyable, so only one destructor restores TZ; a copy would restore it a second time.
    LocalZone(const LocalZone &) = delete;
    LocalZone &operator=(const LocalZone &) = delete;

private:
    QByteArray m_old;
    // True when TZ existed at construction; it decides between restoring m_old and unsetting.
    bool m_had;
};

// Adds a settable clock and helpers for building meters, requests and answers to the common
// counters bench.
class SamplingTest : public CountersBench
{
protected:
    // clock is set before startController, so the lambda already returns the start time during
    // start-up. The lambda captures this and reads the member on every call, so later assignments
    // move the controller's time without a restart.
    void start(const QDateTime &now = kCycle)
    {
        clock = now;
        startController([this] { return clock; });
    }

    /* The sampling timer fires with the clock at this time. */
    void tickAt(const QDateTime &time)
    {
        // The clock must change before the tick, since the tick reads the time through the lambda.
        // Probe::tick runs the timer's handler directly instead of waiting for the QTimer.
        clock = time;
        Probe::tick(*controller);
    }

    /* An M-Bus meter with datapoints 1 to count (ids znr * 10 + dpnr), due at the cycle time. */
    void mbusMeter(quint32 znr, int rank, int baud, int count, const QString &extraColumns = QString(),
                   const QString &extraValues = QString())
    {
        // extraColumns is appended after use_sec and extraValues after its value 1, so each must
        // begin with a comma, as ",first_lp_dp,config" with ",8,'3;15'". prim equals znr. For
        // example, mbusMeter(3, 1, 2400, 1) makes counter 3 at "00000003-ABC-1-7" with datapoint
        // 31.
        counterSql({QStringLiteral(
                        "INSERT INTO Counter (znr,address,prim,bus,devicetype,baud,rank,use_sec%1) VALUES "
                        "(%2,'%3',%2,'MBUS','0',%4,%5,1%6)")
                        .arg(extraColumns)
                        .arg(znr)
                        .arg(address(znr))
                        .arg(baud)
                        .arg(rank)
                        .arg(extraValues)});
        // Every datapoint of such a meter gets range 1. A count of 0 makes a meter without
        // datapoints, to which the caller adds its own.
        for (int dpnr = 1; dpnr <= count; ++dpnr)
            datapoint(znr, dpnr, 1);
    }

    void datapoint(quint32 znr, int dpnr, int range, int freezeId = 0, const QString &reg = QString())
    {
        // For example, znr 10 and dpnr 8 give id 108, the first load-profile row of the DIZ test.
        const quint32 id = znr * 10 + dpnr;
        // last is one minute before kCycle, so a datapoint with range 1 is one minute old at the
        // cycle. Each datapoint also gets a Datapoints_extension row with the same id, and its
        // name "Value dpnr" is the label that answer() uses.
        counterSql({QStringLiteral(
                        "INSERT INTO Datapoints (id,znr,dpnr,register,name,factor,unit,range,last,freeze_id) "
                        "VALUES (%1,%2,%3,'%4','Value %3','1','kWh',%5,'%6',%7)")
                        .arg(id)
                        .arg(znr)
                        .arg(dpnr)
                        .arg(reg)
                        .arg(range)
                        .arg(text(kCycle.addSecs(-60)))
                        .arg(freezeId),
                    QStringLiteral("INSERT INTO Datapoints_extension (id) VALUES (%1)").arg(id)});
    }

    static QString address(quint32 znr)
    {
        // znr is zero-padded to eight decimal digits: 3 gives "00000003-ABC-1-7", the address the
        // failure cases spell out.
        return QStringLiteral("%1-ABC-1-7").arg(znr, 8, 10, QLatin1Char('0'));
    }

    /* "GETVALS^MBUS^<baud>^SA^<address>" of a meter. */
    static QString values(quint32 znr, int baud = 2400)
    {
        // The default of 2400 Bd matches most meters made with mbusMeter.
        return QStringLiteral("GETVALS^MBUS^%1^SA^%2").arg(baud).arg(address(znr));
    }

    /* A values answer with one value per datapoint. */
    static QString answer(quint32 znr, const QStringList &valuesText)
    {
        // Each value follows its label "Value n", numbered from 1 in list order. For example,
        // answer(3, {"1"}) gives "CNTRVALS^MBUS^SA^00000003-ABC-1-7^Value 1^1".
        QString line = QStringLiteral("CNTRVALS^MBUS^SA^") + address(znr);
        for (int i = 0; i < valuesText.size(); ++i)
            line += QStringLiteral("^Value %1^%2").arg(i + 1).arg(valuesText.at(i));
        return line;
    }

    // The line the controller sent to meterhub, with the separator kSep turned into '^' so
    // expectations can be written readably.
    QString next() { return meterhub.nextLine().replace(kSep, QStringLiteral("^")); }

    // The controller's time: the lambda from start() returns it. Tests assign it directly before
    // calls such as onSynchroEvent that read the time without a tick.
    QDateTime clock;
};

TEST_F(SamplingTest, TheTickLengthFollowsTheSubMinuteRanges)
{
    struct Case
    {
        std::vector<int> active;   // ranges of a meter with status 1
        std::vector<int> inactive; // ranges of a meter with status 0
        int tickMs;
    };
    // Only counter 1 is active, so counter 2's ranges never change the tick: in the last case, -3
    // on counter 2 leaves the 60000 ms of range 1.
    const Case cases[] = {
        {{-8, -7}, {}, 10000},   {{-7, -6}, {}, 5000}, {{-8, -6}, {}, 15000}, {{-3, 2}, {}, 1000},
        {{1, 2, 16}, {}, 60000}, {{-6}, {}, 15000},    {{1}, {-3}, 60000},
    };
    // No datapoints yet; each case replaces all of them, and the status columns decide which
    // ranges count.
    counterSql({QStringLiteral("INSERT INTO Counter (znr,bus,status) VALUES (1,'MBUS',1),(2,'MBUS',0)")});
    start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tickMs);
        // Both tables are emptied so the previous case's ranges do not combine with this one's.
        counterSql(
            {QStringLiteral("DELETE FROM Datapoints"), QStringLiteral("DELETE FROM Datapoints_extension")});
        int dpnr = 0;
        for (const int range : c.active)
            datapoint(1, ++dpnr, range);
        for (const int range : c.inactive)
            datapoint(2, ++dpnr, range);
        // The tick length is computed from the datapoints when they are reloaded; no tick is
        // needed to see it.
        Probe::reloadSampled(*controller);
        EXPECT_EQ(Probe::samplingIntervalMs(*controller), c.tickMs);
    }
    // A running timer moves to the new grid: 18:54:03 on a 60 s grid is 57 s from its next point.
    clock = kCycle.addSecs(3);
    counterSql(
        {QStringLiteral("DELETE FROM Datapoints"), QStringLiteral("DELETE FROM Datapoints_extension")});
    datapoint(1, 1, -5);
    Probe::reloadSampled(*controller);
    // The interval runs to the next point of the new grid rather than a whole tick: 7000 ms after
    // 18:54:03 is 18:54:10.
    EXPECT_EQ(Probe::samplingTimer(*controller)->interval(), 7000);
}

TEST_F(SamplingTest, RasterCodes)
{
    struct Case
    {
        int code;
        int rasterMs;
        const char *minutes;
        bool refused;
    };
    // The accepted rasters are 15 min times 2 to the power of the code: 0 gives 15, 1 gives 30, 2
    // gives 60 and 11 gives 30720 min (1843200000 ms). Codes 12 and -2 log an error and leave the
    // raster at 0. Code -1 also gives 0, but without an error.
    const Case cases[] = {{0, 900000, "15", false},  {1, 1800000, "30", false},
                          {2, 3600000, "60", false}, {11, 1843200000, "30720", false},
                          {12, 0, "0", true},        {-2, 0, "0", true},
                          {-1, 0, "0", false}};
    // Starting 10 s past the minute makes the final interval show where the plain grid puts the
    // next point.
    start(kCycle.addSecs(10));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        // Cleared per case so that errorCount reflects this code alone.
        log.clear();
        controller->onSynchroConfigChange(ZOVA2SyncEventEmitter::SYNCHRO_PULSE_RASTER(c.code));
        EXPECT_EQ(Probe::syncRasterMs(*controller), c.rasterMs);
        EXPECT_TRUE(
            log.has(QStringLiteral("ZOVA2CountersController::onSynchroConfigChange: new pulse raster %1 min.")
                        .arg(QString::fromUtf8(c.minutes)),
                    LogEntry::Debug));
        EXPECT_EQ(log.errorCount() > 0, c.refused);
        // Each case starts from the 30-minute raster of code 1.
        controller->onSynchroConfigChange(ZOVA2SyncEventEmitter::SYNCHRO_PULSE_RASTER(1));
    }
    // Stopped first, so the interval read afterwards is the one set when the raster is switched
    // off.
    Probe::samplingTimer(*controller)->stop();
    controller->onSynchroConfigChange(ZOVA2SyncEventEmitter::SYNCHRO_PULSE_RASTER(-1));
    // From the clock at 18:54:10, the next point of the 60 s grid, 18:55:00, is 50000 ms away.
    EXPECT_EQ(Probe::samplingTimer(*controller)->interval(), 50000) << "switched off: back on the plain grid";
}

TEST_F(SamplingTest, ATickIsAlignedToItsGridPoint)
{
    struct Case
    {
        int rangeCode; // of the one sampled datapoint: sets the grid
        QTime fires;
        int nextMs;
        QTime gridPoint;
    };
    // A tick 2 ms early at 18:54:59.998 still counts as the 18:55 point, and 60002 ms takes the
    // timer to 18:56:00. One 3 ms late waits 59997 ms. On the 15 s grid of range -6, 18:55:14.999
    // is the 18:55:15 point, and 15001 ms reaches 18:55:30.
    const Case cases[] = {
        {1, QTime(18, 54, 59, 998), 60002, QTime(18, 55)},
        {1, QTime(18, 55, 0, 3), 59997, QTime(18, 55)},
        {-6, QTime(18, 55, 14, 999), 15001, QTime(18, 55, 15)},
    };
    // The meter starts inactive and is switched on only while the datapoints are reloaded.
    counterSql({QStringLiteral("INSERT INTO Counter (znr,bus,status) VALUES (1,'MBUS',0)")});
    start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fires.toString().toStdString());
        // Status 1 lets reloadSampled take the datapoint, so its range sets the grid.
        counterSql({QStringLiteral("DELETE FROM Datapoints"),
                    QStringLiteral("DELETE FROM Datapoints_extension"),
                    QStringLiteral("UPDATE Counter SET status = 1")});
        datapoint(1, 1, c.rangeCode);
        Probe::reloadSampled(*controller);
        counterSql({QStringLiteral("UPDATE Counter SET status = 0")}); // nothing is read
        // Stopping the timer keeps it from firing on its own, so the interval checked is the one
        // this tick sets.
        Probe::samplingTimer(*controller)->stop();
        tickAt(QDateTime(kCycle.date(), c.fires));
        EXPECT_EQ(Probe::samplingTimer(*controller)->interval(), c.nextMs);
        EXPECT_TRUE(log.has(QStringLiteral("ZOVA2CountersController::doSamplingTick : checking at %1")
                                .arg(QDateTime(kCycle.date(), c.gridPoint).toString()),
                            LogEntry::Debug));
    }
}

/* Raster 15 minutes, tick 60 s, locked on a pulse at 12:00:00; then one more pulse. */
TEST_F(SamplingTest, PulsesShiftTheGridOrAreIgnored)
{
    struct Case
    {
        QTime pulse;
        int offsetMs;
        const char *log;
    };
    const QString prefix = QStringLiteral("ZOVA2CountersController::onSynchroEvent : ");
    // After the lock at 12:00, the 15-minute raster expects the next pulse at 12:15. Pulses 3 s
    // late or early shift the grid by that offset; pulses 6 s off are ignored. 12:00:02 repeats
    // the locked pulse, and 12:01:40 is near no boundary.
    const Case cases[] = {
        {QTime(12, 15, 3), 3000, "synchronizing on valid sync. pulse with offset 3000 msec"},
        {QTime(12, 14, 57), -3000, "synchronizing on valid sync. pulse with offset -3000 msec"},
        {QTime(12, 15, 6), 0, "ignored late sync. pulse"},
        {QTime(12, 14, 54), 0, "ignored early sync. pulse"},
        {QTime(12, 0, 2), 0, "ignored duplicate sync. pulse"},
        {QTime(12, 1, 40), 0, "ignored spurious sync. pulse"},
    };
    const QDate day = kCycle.date();
    // Started before the pulse time, so 12:00 is ahead of the controller's clock.
    start(QDateTime(day, QTime(11, 59, 30)));
    clock = QDateTime(day, QTime(12, 0));
    // With no raster configured yet, a pulse is not used for locking.
    controller->onSynchroEvent();
    EXPECT_TRUE(log.has(prefix + QStringLiteral("unexpected sync. event"), LogEntry::Debug))
        << "no raster yet";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log);
        // Setting the raster again before each case lets the case begin from the same lock at
        // 12:00, whatever the previous case left.
        controller->onSynchroConfigChange(ZOVA2SyncEventEmitter::SYNCHRO_PULSE_RASTER(0));
        clock = QDateTime(day, QTime(12, 0));
        controller->onSynchroEvent();
        // The first pulse after the raster is set is taken as it comes, so lastSyncPulse equals
        // the clock at 12:00.
        ASSERT_EQ(Probe::lastSyncPulse(*controller), clock) << "the first pulse locks at once";
        log.clear();
        clock = QDateTime(day, c.pulse);
        controller->onSynchroEvent();
        EXPECT_EQ(Probe::syncOffsetMs(*controller), c.offsetMs);
        // The late-pulse message is logged with no space before the colon, so it cannot be built
        // from prefix.
        const QString expected =
            QString::fromUtf8(c.log) == QLatin1String("ignored late sync. pulse")
                ? QStringLiteral("ZOVA2CountersController::onSynchroEvent: ignored late sync. pulse")
                : prefix + QString::fromUtf8(c.log);
        // Exactly one message: the pulse must be neither logged twice nor fall under two outcomes.
        EXPECT_EQ(log.count(expected), 1);
    }
    // Locked on a pulse 3 s before the boundary: the grid runs 3 s ahead of the local clock.
    controller->onSynchroConfigChange(ZOVA2SyncEventEmitter::SYNCHRO_PULSE_RASTER(0));
    clock = QDateTime(day, QTime(12, 0));
    controller->onSynchroEvent();
    clock = QDateTime(day, QTime(12, 14, 57));
    controller->onSynchroEvent();
    ASSERT_EQ(Probe::syncOffsetMs(*controller), -3000);
    // The timer is stopped so that only the manual tick sets the next interval.
    Probe::samplingTimer(*controller)->stop();
    // With the offset of -3000 ms, 12:15:57 on the local clock plus 3 s is 12:16:00. The tick
    // therefore falls exactly on its grid point and schedules a full 60000 ms.
    tickAt(QDateTime(day, QTime(12, 15, 57)));
    EXPECT_EQ(Probe::samplingTimer(*controller)->interval(), 60000) << "the tick fell on its grid point";
    EXPECT_TRUE(log.has(QStringLiteral("ZOVA2CountersController::doSamplingTick : checking at %1")
                            .arg(QDateTime(day, QTime(12, 16)).toString()),
                        LogEntry::Debug));
}

TEST_F(SamplingTest, MissingPulsesAreReportedOneRasterApartAndTheTenthUnlocks)
{
    const QDate day = kCycle.date();
    // Raster code 0 gives 15 minutes; the lock at 12:00 starts the count of missing pulses.
    start(QDateTime(day, QTime(11, 59, 30)));
    controller->onSynchroConfigChange(ZOVA2SyncEventEmitter::SYNCHRO_PULSE_RASTER(0));
    clock = QDateTime(day, QTime(12, 0));
    controller->onSynchroEvent();
    const QString missing = QStringLiteral("ZOVA2CountersController::onSamplingTick: missing ");
    QList<QTime> reports;
    // Ticks run every minute from 12:01 to 14:59, and no further pulse ever comes.
    for (QDateTime minute = clock.addSecs(60); minute < QDateTime(day, QTime(15, 0));
         minute = minute.addSecs(60)) {
        const int before = log.count(missing);
        tickAt(minute);
        // A minute is recorded when the number of "missing" messages grew during its tick.
        if (log.count(missing) > before)
            reports << minute.time();
    }
    // Ten reports are the limit: after the tenth the lock is gone, and no more reports come before
    // 15:00.
    ASSERT_EQ(reports.size(), 10);
    EXPECT_EQ(reports.at(0), QTime(12, 17)) << "more than tick + raster after the pulse";
    EXPECT_EQ(reports.at(1), QTime(12, 33)) << "one raster later";
    // One missing pulse is logged in the singular, and more than one in the plural.
    EXPECT_TRUE(log.has(missing + QStringLiteral("1 valid sync. pulse"), LogEntry::Debug));
    EXPECT_TRUE(log.has(missing + QStringLiteral("2 valid sync. pulses"), LogEntry::Debug));
    EXPECT_FALSE(Probe::lastSyncPulse(*controller).isValid()) << "the tenth report ends the synchronisation";

    // 15:07:01 is far from any quarter hour, yet it locks because no lock is held.
    clock = QDateTime(day, QTime(15, 7, 1));
    controller->onSynchroEvent();
    EXPECT_EQ(Probe::lastSyncPulse(*controller), clock) << "any pulse locks again, far from a boundary too";
    // A new lock restarts the count of missed pulses.
    EXPECT_EQ(Probe::missedSyncPulses(*controller), 0);
}

/* Locked on a pulse at 12:00: its tick's values are marked synchronised (flag 7 "S"); at 12:17 a
 * pulse is missing, and the values of that tick are not, though the grid is still locked. */
TEST_F(SamplingTest, ValuesAreMarkedSynchronisedOnlyWhileNoPulseIsMissing)
{
    // Starts the storage worker's database, which the stored rows are read from.
    startDataDb();
    mbusMeter(3, 1, 2400, 1);
    const QDate day = kCycle.date();
    start(QDateTime(day, QTime(11, 59, 30)));
    Probe::reloadSampled(*controller);
    controller->onSynchroConfigChange(ZOVA2SyncEventEmitter::SYNCHRO_PULSE_RASTER(0));
    clock = QDateTime(day, QTime(12, 0));
    // Locking on the 12:00 pulse runs the boundary's tick at once; no tickAt is needed for the
    // first request.
    controller->onSynchroEvent();
    EXPECT_EQ(next(), values(3)) << "the tick of the pulse's boundary runs at once";
    reply(answer(3, {QStringLiteral("1")}));
    ASSERT_TRUE(waitForRows(1));

    // As in the missing-pulse test, 12:17 is the first tick past raster plus tick after the pulse,
    // so one pulse is counted missing.
    tickAt(QDateTime(day, QTime(12, 17)));
    ASSERT_EQ(Probe::missedSyncPulses(*controller), 1);
    ASSERT_TRUE(Probe::lastSyncPulse(*controller).isValid());
    EXPECT_EQ(next(), values(3));
    reply(answer(3, {QStringLiteral("2")}));
    ASSERT_TRUE(waitForRows(2));
    const QList<QStringList> rows = storedRows();
    // The two rows differ in the fifth field, H in the first cycle after the start and N later,
    // and in the seventh, S while no pulse is missing and T afterwards.
    EXPECT_EQ(rows.at(0).at(3), QStringLiteral("W;A;P;G;H;I;S;D"));
    EXPECT_EQ(rows.at(1).at(3), QStringLiteral("W;A;P;G;N;I;T;D"));
}

TEST_F(SamplingTest, TheDueRule)
{
    struct Case
    {
        QTime last;
        int range;
        int measuring;
        QTime readout;
        QTime gridPoint;
        int state; // 0 not due, 1 due, 2 a whole-minute sample of a measuring datapoint
    };
    // With last at 10:03:20 and range 2, 10:04 is not due and 10:05 is. A measuring datapoint is
    // sampled at 10:04 anyway, with state 2. A readout of 10:30 makes 10:05 not due. No last time,
    // or range 0, is never due. A last time of 10:20, after the grid point, counts as due.
    const Case cases[] = {
        {QTime(10, 3, 20), 2, 0, QTime(), QTime(10, 4), 0},
        {QTime(10, 3, 20), 2, 0, QTime(), QTime(10, 5), 1},
        {QTime(10, 3, 20), 2, 1, QTime(), QTime(10, 4), 2},
        {QTime(10, 3, 20), 2, 0, QTime(10, 30), QTime(10, 5), 0},
        {QTime(), 2, 0, QTime(), QTime(10, 5), 0},
        {QTime(10, 3, 20), 0, 0, QTime(), QTime(10, 5), 0},
        {QTime(10, 20), 2, 0, QTime(), QTime(10, 5), 1},
    };
    start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gridPoint.toString().toStdString());
        // Built in memory rather than loaded, so Probe::due judges exactly the fields set here.
        ZOVA2Datapoint d;
        d.setId(1);
        d.setRange(c.range);
        d.setMeasuring(quint32(c.measuring));
        // An invalid QTime in a case leaves the field unset rather than setting a null time.
        if (c.last.isValid())
            d.setLast(QDateTime(kCycle.date(), c.last));
        if (c.readout.isValid())
            d.setReadout(QDateTime(kCycle.date(), c.readout));
        EXPECT_EQ(Probe::due(*controller, d, QDateTime(kCycle.date(), c.gridPoint)), c.state);
    }
}

/*
 * Central European time, 27 October 2024: the local hour 02 occurs twice. Two datapoints sampled
 * every 5 minutes were last sampled at 02:30 summer time and at 02:30 winter time; at the 02:31
 * winter-time tick only the first is due. Datapoints of one tick share their time conversions, but
 * never across the two instants of one local time.
 */
TEST_F(SamplingTest, TheDueRuleTellsTheTwoInstantsOfARepeatedLocalTimeApart)
{
    // Set before any time of this test is built, as LocalZone requires.
    const LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // Instants are named in UTC and converted to local time, because the repeated hour cannot be
    // named by local time alone. 00:30 UTC is 02:30 summer time (UTC+2), 01:30 UTC is 02:30 winter
    // time (UTC+1), and 01:31 UTC is 02:31 winter time.
    const auto utc = [](int hour, int minute) {
        return QDateTime(QDate(2024, 10, 27), QTime(hour, minute), Qt::UTC).toLocalTime();
    };
    // A meter without datapoints, so the two added with range 2 get ids 31 and 32.
    mbusMeter(3, 1, 2400, 0);
    datapoint(3, 1, 2);
    datapoint(3, 2, 2);
    start(utc(1, 31));
    Probe::reloadSampled(*controller);
    // The last times are set on the loaded objects, not in the database, so the tick sees them
    // without a reload.
    Probe::sampled(*controller, 31)->setLast(utc(0, 30));
    Probe::sampled(*controller, 32)->setLast(utc(1, 30));
    // Both show the same local wall time, so only the instant can tell them apart.
    ASSERT_EQ(Probe::sampled(*controller, 31)->getLast().time(),
              Probe::sampled(*controller, 32)->getLast().time());
    tickAt(utc(1, 31));
    // Datapoint 31 was sampled 61 minutes before 02:31 winter time and is due with range 2;
    // datapoint 32, one minute before, is not.
    EXPECT_EQ(Probe::dueDatapoints(*controller), std::set<quint32>{31});
}

/* Meters of ranks 2, 1, 1 (ids 7, 3, 5), two of them with frozen values at 2400 and 9600 Bd, and a
 * DIZ meter whose clock is set: FREEZE lines fastest first, the clock, then the meters by rank. */
TEST_F(SamplingTest, ACycleReadsTheMetersOneAfterTheOtherAndStoresTheirValues)
{
    startDataDb();
    mbusMeter(7, 2, 2400, 1);
    mbusMeter(3, 1, 2400, 1);
    mbusMeter(5, 1, 9600, 1);
    // Datapoints 31 and 51 share freeze id 1. Counter 9 has devicetype '4' and a config, and its
    // only datapoint has range 0, so it is never sampled, yet its clock is set.
    counterSql({QStringLiteral("UPDATE Datapoints SET freeze_id = 1 WHERE znr IN (3, 5)"),
                QStringLiteral("INSERT INTO Counter (znr,address,prim,bus,devicetype,baud,config) VALUES "
                               "(9,'12345678-EMH-1-2',0,'MBUS','4',2400,'0;15')")});
    datapoint(9, 1, 0);
    start();
    Probe::reloadSampled(*controller);
    tickAt(kCycle);
    // The freeze lines are compared as whole strings; each waits for its "ACK" before the next
    // goes out.
    EXPECT_EQ(next(), QStringLiteral("FREEZE^MBUS^9600^0x36 0x12 0x4d 0x3c"));
    reply(QStringLiteral("FREEZE^ACK"));
    EXPECT_EQ(next(), QStringLiteral("FREEZE^MBUS^2400^0x36 0x12 0x4d 0x3c"));
    reply(QStringLiteral("FREEZE^ACK"));
    EXPECT_EQ(next(), QStringLiteral("DIZSETCLOCK^MBUS^2400^SA^12345678-EMH-1-2^1^9^LC"));
    reply(QStringLiteral("DIZSETCLOCK^ACK^MBUS^SA^12345678-EMH-1-2^9"));
    for (const quint32 znr : {5u, 3u, 7u}) {
        SCOPED_TRACE(znr);
        EXPECT_EQ(next(), values(znr, znr == 5 ? 9600 : 2400));
        // Each answer is znr times 1.5: 5 gives 7.5, 3 gives 4.5 and 7 gives 10.5, matching the
        // stored rows.
        reply(answer(znr, {QString::number(znr * 1.5)}));
    }
    ASSERT_TRUE(waitForRows(3));
    const QString flags = QStringLiteral("W;A;P;G;H;I;T;D"); // the first cycle after the start
    EXPECT_EQ(
        storedRows(),
        (QList<QStringList>{{QStringLiteral("51"), text(kCycle), QStringLiteral("7.5"), flags, QString()},
                            {QStringLiteral("31"), text(kCycle), QStringLiteral("4.5"), flags, QString()},
                            {QStringLiteral("71"), text(kCycle), QStringLiteral("10.5"), flags, QString()}}));
    // The cycle ends with the last meter's answer.
    EXPECT_FALSE(Probe::samplingActive(*controller));
    EXPECT_EQ(Probe::clockSetCounters(*controller), QSet<quint32>{9});
    // range <> 0 leaves out datapoint 91; every sampled datapoint's last time advanced to the
    // cycle.
    EXPECT_EQ(queryRows(root.file(kCounterDb),
                        QStringLiteral("SELECT DISTINCT last FROM Datapoints WHERE range <> 0")),
              QList<QStringList>{{text(kCycle)}});

    // The next minute: the mark of the first cycle is gone, and the meter clock waits for another day.
    tickAt(kCycle.addSecs(60));
    // The freeze lines of this minute differ from the first ones, and no DIZSETCLOCK comes before
    // the values requests.
    for (const int baud : {9600, 2400}) {
        EXPECT_EQ(next(), QStringLiteral("FREEZE^MBUS^%1^0x37 0x12 0x4d 0x3c").arg(baud));
        reply(QStringLiteral("FREEZE^ACK"));
    }
    for (const quint32 znr : {5u, 3u, 7u}) {
        EXPECT_EQ(next(), values(znr, znr == 5 ? 9600 : 2400));
        reply(answer(znr, {QStringLiteral("1")}));
    }
    ASSERT_TRUE(waitForRows(6));
    // Row 3 is the first row of the second cycle.
    EXPECT_EQ(storedRows().at(3).at(3), QStringLiteral("W;A;P;G;N;I;T;D"));
}

TEST_F(SamplingTest, AnInvalidClockMarksTheValuesAndSetsNoMeterClock)
{
    startDataDb();
    mbusMeter(3, 1, 2400, 1);
    counterSql({QStringLiteral("INSERT INTO Counter (znr,address,prim,bus,devicetype,baud,config) VALUES "
                               "(9,'12345678-EMH-1-2',0,'MBUS','4',2400,'0;15')")});
    // The controller reads this file on the tick, so the clock is invalid from the first cycle on.
    root.write(kRtc, "rtc_time\t: 18:54:00\nvalid\t\t: no\n");
    start();
    Probe::reloadSampled(*controller);
    tickAt(kCycle);
    EXPECT_FALSE(Probe::clockValid(*controller));
    // Counter 9 is skipped, and the first request is meter 3's values.
    EXPECT_EQ(next(), values(3)) << "no DIZSETCLOCK with an invalid clock";
    reply(answer(3, {QStringLiteral("1")}));
    ASSERT_TRUE(waitForRows(1));
    // The first flag field is U instead of W while the clock is invalid.
    EXPECT_EQ(storedRows().at(0).at(3), QStringLiteral("U;A;P;G;H;I;T;D"));

    QFile::remove(root.file(kRtc));
    tickAt(kCycle.addSecs(60));
    EXPECT_FALSE(Probe::clockValid(*controller)) << "an unreadable clock state keeps the last one";
    root.write(kRtc, "rtc_time\t: 18:56:00\nvalid\t\t: yes\n");
    tickAt(kCycle.addSecs(120));
    EXPECT_TRUE(Probe::clockValid(*controller));
}

/* Sydney's zone, written as a rule so that no zone database is needed: in December it keeps summer
 * time, 11 hours ahead of UTC. */
class SummerTimeSamplingTest : public SamplingTest
{
protected:
    /* A cycle at kCycle's local time in this zone: meter 3 answers, meter 4 is refused. The rows of
     * its value and of its failure. */
    QList<QStringList> valueAndFailureRows()
    {
        // Built here, after the zone member exists, so the cycle is kCycle's wall time read in
        // this zone rather than kCycle's instant.
        const QDateTime cycle(kCycle.date(), kCycle.time());
        mbusMeter(3, 1, 2400, 1);
        // Rank 2, so it is read after meter 3.
        mbusMeter(4, 2, 2400, 1);
        start(cycle);
        Probe::reloadSampled(*controller);
        tickAt(cycle);
        EXPECT_EQ(next(), values(3));
        reply(answer(3, {QStringLiteral("7")}));
        EXPECT_EQ(next(), values(4));
        reply(QStringLiteral("GETVALS^NACK^MBUS^SA^%1^NO_ANSWER").arg(address(4)));
        // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with
        // a value.
        EXPECT_TRUE(waitForRows(2));
        return storedRows();
    }

    const LocalZone zone{"AEST-10AEDT,M10.1.0,M4.1.0/3"};
};

TEST_F(SummerTimeSamplingTest, ValuesAndFailuresInSummerTimeCarryFlagS)
{
    startDataDb();
    // The failed meter is stored as value 0 with U in the fourth flag field and its reason; both
    // rows have S first because of summer time.
    EXPECT_EQ(valueAndFailureRows(),
              (QList<QStringList>{{QStringLiteral("31"), text(kCycle), QStringLiteral("7"),
                                   QStringLiteral("S;A;P;G;H;I;T;D"), QString()},
                                  {QStringLiteral("41"), text(kCycle), QStringLiteral("0"),
                                   QStringLiteral("S;A;P;U;H;I;T;D"), QStringLiteral("NO_ANSWER")}}));
}

TEST_F(SummerTimeSamplingTest, WithUtcTimeStampsValuesAndFailuresAreStoredInUtc)
{
    // true selects UTC time stamps in the data database.
    startDataDb(true);
    const QList<QStringList> rows = valueAndFailureRows();
    ASSERT_EQ(rows.size(), 2);
    for (const QStringList &row : rows) {
        SCOPED_TRACE(row.at(0).toStdString());
        // 18:54 local at UTC+11 is 07:54 UTC, for the value and for the failure alike.
        EXPECT_EQ(row.at(1), QStringLiteral("2026-12-13 07:54:00"));
    }
}

/* A meter with three datapoints that fails: each due datapoint is stored as 0 with its reason. */
TEST_F(SamplingTest, AFailedMeterIsStoredWithItsReason)
{
    struct Case
    {
        const char *answer; // none: the answer timer runs out
        const char *reason;
    };
    // Two values for three datapoints give 4 + 2·2 = 8 parts; four values give 12; three would
    // give the expected 10. "BUSY" fits no answer. nullptr lets Probe::timeOut end the wait.
    const Case cases[] = {
        {"GETVALS^NACK^MBUS^SA^00000003-ABC-1-7", "SERVICE_NACK"},
        {"GETVALS^NACK^MBUS^SA^00000003-ABC-1-7^NO_ANSWER", "NO_ANSWER"},
        {"CNTRVALS^MBUS^SA^00000003-ABC-1-7^Value 1^1^Value 2^2", "INVALID_RESPONSE"},
        {"CNTRVALS^MBUS^SA^00000003-ABC-1-7^Value 1^1^Value 2^2^Value 3^3^Value 4^4", "INVALID_RESPONSE"},
        {"BUSY", "INVALID_RESPONSE"},
        {nullptr, "SERVICE_TIMEOUT"},
    };
    startDataDb();
    // Meter 3 has three datapoints and fails; meter 4, of rank 2, always answers, which shows that
    // the cycle continues.
    mbusMeter(3, 1, 2400, 3);
    mbusMeter(4, 2, 2400, 1);
    start();
    Probe::reloadSampled(*controller);
    QDateTime cycle = kCycle;
    int stored = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        // Each case is a new minute, so every datapoint is due again.
        tickAt(cycle);
        ASSERT_EQ(next(), values(3));
        if (c.answer)
            reply(QString::fromUtf8(c.answer));
        else
            Probe::timeOut(*controller);
        EXPECT_EQ(next(), values(4)) << "the cycle goes on";
        reply(answer(4, {QStringLiteral("4")}));
        // Each case stores three failure rows for meter 3 and one value row for meter 4.
        stored += 4;
        ASSERT_TRUE(waitForRows(stored));
        for (const QStringList &row : storedRows().mid(stored - 4)) {
            // Every row except datapoint 41's belongs to the failed meter.
            const bool failed = row.at(0) != QLatin1String("41");
            EXPECT_EQ(row.at(1), text(cycle));
            EXPECT_EQ(row.at(2), failed ? QStringLiteral("0") : QStringLiteral("4"));
            EXPECT_EQ(row.at(3).section(QLatin1Char(';'), 3, 3),
                      failed ? QStringLiteral("U") : QStringLiteral("G"));
            EXPECT_EQ(row.at(4), failed ? QString::fromUtf8(c.reason) : QString());
        }
        cycle = cycle.addSecs(60);
    }
    // The log counts match the part counts worked out for the two wrong CNTRVALS cases.
    for (const int found : {8, 12})
        EXPECT_EQ(log.countAtLevel(
                      QStringLiteral("ZOVA2CountersController::saveCounterValues : Unexpected number of "
                                     "CNTRVALS parts (expected 10, found %1 in")
                          .arg(found),
                      LogEntry::Error),
                  1);
}

TEST_F(SamplingTest, AMeterThatDoesNotAnswerItsSecondaryAddressIsTriedByItsPrimaryOne)
{
    startDataDb();
    mbusMeter(3, 1, 2400, 1);
    // use_sec 0 with prim 5 allows the primary-address retry, though the first request still uses
    // the secondary address.
    counterSql({QStringLiteral("UPDATE Counter SET use_sec = 0, prim = 5 WHERE znr = 3")});
    start();
    Probe::reloadSampled(*controller);
    tickAt(kCycle);
    EXPECT_EQ(next(), values(3));
    reply(QStringLiteral("GETVALS^NACK^MBUS^SA^%1^NO_ANSWER").arg(address(3)));
    // The retry goes out before meter 3's turn is over, and the meter is held in primRetry until
    // it answers.
    EXPECT_EQ(next(), QStringLiteral("GETVALS^MBUS^2400^PA^5")) << "at once, ahead of the other meters";
    EXPECT_EQ(Probe::primRetry(*controller), QSet<quint32>{3});
    // An answer naming both PA 5 and the secondary address confirms the primary address and clears
    // the retry set.
    reply(QStringLiteral("CNTRVALS^MBUS^PA^5^SA^%1^Value 1^17").arg(address(3)));
    ASSERT_TRUE(waitForRows(1));
    EXPECT_EQ(storedRows().at(0).at(2), QStringLiteral("17"));
    EXPECT_EQ(Probe::primConfirmed(*controller), QSet<quint32>{3});
    EXPECT_TRUE(Probe::primRetry(*controller).isEmpty());

    tickAt(kCycle.addSecs(60));
    // A confirmed meter is asked by primary address first, with no secondary attempt.
    EXPECT_EQ(next(), QStringLiteral("GETVALS^MBUS^2400^PA^5"))
        << "confirmed: by primary address from now on";
    reply(QStringLiteral("GETVALS^NACK^MBUS^PA^5^NO_ANSWER"));
    ASSERT_TRUE(waitForRows(2));
    // A failure by primary address is stored with its reason, just like one by secondary address.
    EXPECT_EQ(storedRows().at(1).at(4), QStringLiteral("NO_ANSWER"));
}

TEST_F(SamplingTest, AnAnswerNamingBothAddressesConfirmsThePrimaryAddress)
{
    startDataDb();
    mbusMeter(3, 1, 2400, 2);
    // prim 0 in both databases, so the answer's PA 7 is a new address.
    counterSql({QStringLiteral("UPDATE Counter SET use_sec = 0, prim = 0 WHERE znr = 3")});
    ASSERT_TRUE(execSql(
        root.file(kCounterDiscoveryDb),
        {QStringLiteral("INSERT INTO Counter (address,prim,bus) VALUES ('%1',0,'MBUS')").arg(address(3))}));
    start();
    Probe::reloadSampled(*controller);
    tickAt(kCycle);
    EXPECT_EQ(next(), values(3));
    // The answer carries PA 7 after the secondary address, two parts more than answer() builds.
    reply(QStringLiteral("CNTRVALS^MBUS^SA^%1^PA^7^Value 1^1^Value 2^2").arg(address(3)));
    ASSERT_TRUE(waitForRows(2)) << "the line without PA and 7 has the expected parts";
    // The counter database and the discovery database both take the new primary address.
    EXPECT_EQ(queryRows(root.file(kCounterDb), QStringLiteral("SELECT prim FROM Counter WHERE znr = 3")),
              QList<QStringList>{{QStringLiteral("7")}});
    EXPECT_EQ(queryRows(root.file(kCounterDiscoveryDb), QStringLiteral("SELECT prim FROM Counter")),
              QList<QStringList>{{QStringLiteral("7")}});
    tickAt(kCycle.addSecs(60));
    EXPECT_EQ(next(), QStringLiteral("GETVALS^MBUS^2400^PA^7"));
}

/* A GUI read whose answer comes while a cycle waits behind it is the GUI's, never the meter's. */
TEST_F(SamplingTest, AGuiReadAcrossASamplingCycle)
{
    startDataDb();
    mbusMeter(3, 1, 2400, 1);
    // Counter 12's only datapoint has no range, so only meter 3 is read by the cycle; counter 12
    // is read only by the GUI request.
    counterSql(
        {QStringLiteral("INSERT INTO Counter (znr,address,prim,bus,baud) VALUES (12,'%1',0,'MBUS',2400)")
             .arg(address(12)),
         QStringLiteral(
             "INSERT INTO Datapoints (id,znr,dpnr,name,factor,unit) VALUES (121,12,1,'Heat','1','kWh')"),
         QStringLiteral("INSERT INTO Datapoints_extension (id) VALUES (121)")});
    start();
    Probe::reloadSampled(*controller);
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "timed out");
        // Marks counter 12 as the subject of the GUI data request, so its answer goes to the GUI.
        Probe::setDataRequest(*controller, 12);
        controller->enqueueControllerRequest(wire(values(12)), 5);
        ASSERT_EQ(next(), values(12));
        // A tick while the GUI request is outstanding; its cycle must queue behind it.
        tickAt(clock.addSecs(60));
        // No line reaches meterhub for 100 ms, so meter 3's request has not gone out.
        EXPECT_TRUE(meterhub.quietFor(100)) << "the cycle's request waits";
        if (answered) {
            reply(answer(12, {QStringLiteral("99")}));
            // The GUI receives the value with its datapoint id, name and unit, and the current
            // clock time.
            EXPECT_EQ(guiAnswers(),
                      QStringList{wire(QStringLiteral("data^12^121^Heat^99^kWh^%1\n")).arg(text(clock))});
        } else {
            Probe::timeOut(*controller);
            // On a timeout the GUI gets a nack for counter 12, and the cycle's request follows.
            EXPECT_EQ(guiAnswers(), QStringList{wire(QStringLiteral("data^12^nack"))});
        }
        EXPECT_EQ(next(), values(3));
        reply(answer(3, {QStringLiteral("3")}));
        // Only the answered round stores one row before its cycle's row; the timed-out round adds
        // none, so there are 2 rows in all.
        ASSERT_TRUE(waitForRows(answered ? 1 : 2));
        EXPECT_EQ(storedRows().last().mid(0, 3),
                  (QStringList{QStringLiteral("31"), text(clock), QStringLiteral("3")}));
    }
}

/*
 * A DIZ meter with 10 datapoints whose load profile starts at 8: its configuration, the ordinary
 * values (18 parts: datapoints 1 to 7) and the load profile (12 parts: time stamp and 8 to 10).
 */
TEST_F(SamplingTest, ADizMeterIsReadWithItsLoadProfile)
{
    startDataDb();
    // first_lp_dp 8 starts the load profile at datapoint 8, and config '3;15' is the meter's
    // configuration.
    mbusMeter(10, 1, 2400, 10, QStringLiteral(",first_lp_dp,config"), QStringLiteral(",8,'3;15'"));
    counterSql({QStringLiteral("UPDATE Counter SET devicetype = '4' WHERE znr = 10")});
    start();
    Probe::reloadSampled(*controller);
    tickAt(kCycle);
    // The clock is set first, then the configuration, and only then the values.
    EXPECT_EQ(next(), QStringLiteral("DIZSETCLOCK^MBUS^2400^SA^%1^1^10^LC").arg(address(10)));
    reply(QStringLiteral("DIZSETCLOCK^ACK^MBUS^SA^%1^10").arg(address(10)));
    EXPECT_EQ(next(), QStringLiteral("DIZCONFIG^MBUS^2400^SA^%1^1^3").arg(address(10)));
    reply(QStringLiteral("DIZCONFIG^ACK"));
    EXPECT_EQ(next(), values(10));
    reply(answer(10, {"1", "2", "3", "4", "5", "6", "7"}));
    // The meter stays current after the ordinary values, because the load profile is still to
    // come.
    EXPECT_EQ(Probe::currentCounter(*controller)->getZnr(), 10u) << "the load profile follows";
    // The load-profile request is the values request with "^1" appended.
    EXPECT_EQ(next(), values(10) + QStringLiteral("^1"));
    reply(
        QStringLiteral("CNTRVALS^MBUS^SA^%1^Time Stamp^13.12.26 18:45 S^P8^8^P9^9^P10^10").arg(address(10)));
    ASSERT_TRUE(waitForRows(10));
    const QList<QStringList> rows = storedRows();
    // Ordinary values are stamped with the cycle time.
    EXPECT_EQ(rows.at(6), (QStringList{QStringLiteral("107"), text(kCycle), QStringLiteral("7"),
                                       QStringLiteral("W;A;P;G;H;I;T;D"), QString()}));
    // Load-profile rows carry the meter's time stamp without its trailing " S", and different
    // flags, among them S first and L seventh.
    EXPECT_EQ(rows.at(7), (QStringList{QStringLiteral("108"), QStringLiteral("13.12.26 18:45"),
                                       QStringLiteral("8"), QStringLiteral("S;G;P;G;H;I;L;D"), QString()}));
    EXPECT_EQ(Probe::dizConfigured(*controller), QSet<quint32>{10});
    // The current meter is cleared once the load profile is stored.
    EXPECT_FALSE(Probe::currentCounter(*controller));
}

TEST_F(SamplingTest, FrozenValuesAreTakenWhenTheirTimeIsTheCycles)
{
    startDataDb();
    mbusMeter(3, 1, 2400, 4);
    // Datapoints 31 and 34 are frozen values, and the answer's third value is the freeze time.
    counterSql({QStringLiteral("UPDATE Datapoints SET freeze_id = 4 WHERE id IN (31, 34)")});
    start();
    Probe::reloadSampled(*controller);
    for (const bool frozenNow : {true, false}) {
        SCOPED_TRACE(frozenNow ? "frozen at the cycle time" : "an older freeze");
        // The second round ticks a minute later, so the same freeze time is one minute old.
        const QDateTime cycle = frozenNow ? kCycle : kCycle.addSecs(60);
        tickAt(cycle);
        EXPECT_EQ(next(),
                  QStringLiteral("FREEZE^MBUS^2400^") + (frozenNow ? QStringLiteral("0x36 0x12 0x4d 0x3c")
                                                                   : QStringLiteral("0x37 0x12 0x4d 0x3c")));
        reply(QStringLiteral("FREEZE^ACK"));
        EXPECT_EQ(next(), values(3));
        // Answer value 3 is a time formatted like a meter time stamp, and value 4 is 40.
        reply(answer(3, {"1", "2", kCycle.toString(QStringLiteral("dd.MM.yy hh:mm")), "40"}));
        ASSERT_TRUE(waitForRows(frozenNow ? 4 : 8));
        const QList<QStringList> rows = storedRows().mid(frozenNow ? 0 : 4);
        // A freeze taken at the cycle time gives datapoint 31 the frozen value 40 with G in the
        // second flag field. An older freeze keeps the current value 1, marked A.
        EXPECT_EQ(rows.at(0).at(2), frozenNow ? QStringLiteral("40") : QStringLiteral("1"));
        EXPECT_EQ(rows.at(0).at(3).section(QLatin1Char(';'), 1, 1),
                  frozenNow ? QStringLiteral("G") : QStringLiteral("A"));
        // Datapoint 32 has no freeze id and keeps its own value in both rounds.
        EXPECT_EQ(rows.at(1).at(2), QStringLiteral("2"));
        EXPECT_EQ(rows.at(3).at(3).section(QLatin1Char(';'), 1, 1),
                  frozenNow ? QStringLiteral("G") : QStringLiteral("A"));
    }
}

/*
 * The counter database damaged in place while the program runs: every tick samples nothing and
 * logs one error with SQLite's message; once the file is good again the next tick reads the meter.
 */
TEST_F(SamplingTest, ATickThatCannotReadTheCounterDatabaseLogsOneErrorWithTheDatabasesMessage)
{
    struct Case
    {
        const char *name;
        QByteArray content;
        const char *message;
    };
    startDataDb();
    mbusMeter(3, 1, 2400, 1);
    start();
    Probe::reloadSampled(*controller);
    // The good content is kept so that the same file can be restored afterwards.
    QFile file(root.file(kCounterDb));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray good = file.readAll();
    file.close();
    const Case cases[] = {
        {"overwritten", QByteArray(good.size(), 'x'), "file is not a database"},
        {"emptied", QByteArray(), "no such table: Counter"},
    };
    const QString failed =
        QStringLiteral("ZOVA2CountersController::doSamplingTick : cannot read the counters "
                       "from the counter database, nothing sampled: ");
    QDateTime cycle = kCycle;
    int rows = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Written over the same file, which the controller's connection keeps open.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(c.content), c.content.size());
        file.close();
        // Three ticks per case, each logging exactly one error, so the failure does not fade after
        // the first tick.
        for (int tick = 0; tick < 3; ++tick, cycle = cycle.addSecs(60)) {
            log.clear();
            tickAt(cycle);
            EXPECT_EQ(log.countAtLevel(failed + QString::fromUtf8(c.message), LogEntry::Error), 1);
            EXPECT_EQ(log.errorCount(), 1);
            EXPECT_FALSE(Probe::samplingActive(*controller));
            EXPECT_FALSE(Probe::hasOutstanding(*controller)) << "nothing requested";
        }
        // The good bytes are written back in place, and the next tick reads the meter again.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(good), good.size());
        file.close();
        log.clear();
        tickAt(cycle);
        cycle = cycle.addSecs(60);
        EXPECT_EQ(next(), values(3));
        reply(answer(3, {QStringLiteral("1")}));
        ASSERT_TRUE(waitForRows(++rows));
        // The failed ticks store nothing, so the row count grows by one per case only.
        EXPECT_EQ(storedRows().size(), rows) << "one cycle's row, none of the failed ticks";
        EXPECT_EQ(log.errorCount(), 0);
    }
}

/* A tick with due datapoints while a cycle runs is put off to the cycle's end and evaluated then. */
TEST_F(SamplingTest, ATickDuringACycleRunsWhenTheCycleEnds)
{
    startDataDb();
    mbusMeter(3, 1, 2400, 1);
    start();
    Probe::reloadSampled(*controller);
    tickAt(kCycle);
    EXPECT_EQ(next(), values(3));
    // The second tick comes while meter 3's answer is still awaited.
    tickAt(kCycle.addSecs(60));
    EXPECT_TRUE(log.has(QStringLiteral("ZOVA2CountersController::doSamplingTick : sample interval overflow"),
                        LogEntry::Debug));
    // The tick's own time is kept for the deferred cycle.
    EXPECT_EQ(Probe::deferredTickTime(*controller), kCycle.addSecs(60));
    EXPECT_TRUE(controller->sampleOverflowPending);
    EXPECT_TRUE(controller->sampleOverflowSeen);
    reply(answer(3, {QStringLiteral("1")}));
    EXPECT_EQ(next(), values(3)) << "the put-off tick starts its cycle";
    reply(answer(3, {QStringLiteral("2")}));
    ASSERT_TRUE(waitForRows(2));
    // The deferred cycle's rows carry the tick's time, not the time the cycle actually ran.
    EXPECT_EQ(storedRows().at(1).at(1), text(kCycle.addSecs(60)));
    EXPECT_TRUE(controller->sampleOverflowSeen) << "until the supervisor clears it";
}

/*
 * meterhub acknowledges every ABORT with "ACK", also when no search runs, and a plain "ACK" fits
 * any request. Aborts sent just before a tick or while its first meter is read, acknowledged half a
 * second late or a storm of three acknowledged at once: their acknowledgements come while the tick's
 * values requests are awaited and are never taken for a meter's answer.
 */
TEST_F(SamplingTest, AbortAcknowledgementsDuringATickLeaveTheMetersValuesAlone)
{
    struct Case
    {
        const char *what;
        int aborts;
        int ackDelayMs; // 0: at once
        bool whileReading;
    };
    const Case cases[] = {
        {"two aborts before the tick, acknowledged 0.5 s late", 2, 500, false},
        {"three aborts before the tick, acknowledged at once", 3, 0, false},
        {"three aborts while the first meter is read, acknowledged at once", 3, 0, true},
    };
    startDataDb();
    mbusMeter(3, 1, 2400, 2);
    mbusMeter(4, 2, 2400, 2);
    start();
    Probe::reloadSampled(*controller);
    QDateTime cycle = kCycle;
    int stored = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each abort is sent at once, and its "ACK" is queued, immediately or after ackDelayMs.
        const auto abortAndAcknowledge = [&] {
            for (int i = 0; i < c.aborts; ++i)
                controller->enqueueControllerRequest(QStringLiteral("ABORT"), 4);
            for (int i = 0; i < c.aborts; ++i) {
                EXPECT_EQ(next(), QStringLiteral("ABORT")) << "each abort goes out at once";
                if (c.ackDelayMs > 0)
                    meterhub.answerAfter(c.ackDelayMs, QStringLiteral("ACK"));
                else
                    meterhub.answer(QStringLiteral("ACK"));
            }
        };
        // Without whileReading the acknowledgements are still pending or in flight when the tick
        // sends its first request.
        if (!c.whileReading)
            abortAndAcknowledge(); // the tick comes before any acknowledge
        tickAt(cycle);
        ASSERT_EQ(next(), values(3));
        if (c.whileReading)
            abortAndAcknowledge();
        // Meter 3's real answer comes after the acknowledgements, and its values must land on
        // datapoints 31 and 32.
        reply(answer(3, {QStringLiteral("3"), QStringLiteral("30")}));
        ASSERT_EQ(next(), values(4));
        reply(answer(4, {QStringLiteral("4"), QStringLiteral("40")}));
        stored += 4;
        ASSERT_TRUE(waitForRows(stored));
        QList<QStringList> rows; // dpid, value, reason
        for (const QStringList &row : storedRows().mid(stored - 4))
            rows << (QStringList{row.at(0), row.at(2), row.at(4)});
        // Values in meter order with no reasons: no "ACK" was taken as an answer or counted as a
        // failure.
        const QList<QStringList> expected = {
            {"31", "3", ""}, {"32", "30", ""}, {"41", "4", ""}, {"42", "40", ""}};
        EXPECT_EQ(rows, expected);
        EXPECT_FALSE(Probe::samplingActive(*controller));
        cycle = cycle.addSecs(60);
    }
}

} // namespace

/*
 * The meters of a cycle are loaded at its start. The web interface changes the second meter (rate,
 * address, factor) while the first one is read and names it in a GUI counter command: the second
 * meter is requested and converted with its new settings.
 */
TEST_F(SamplingTest, AMeterChangedThroughTheGuiDuringACycleIsReadWithItsNewSettings)
{
    struct Case
    {
        const char *command;
        int baud;
        const char *factor;
        const char *stored;
    };
    // Each case's stored value is 5 times its new factor: 2, 3 and 4 give 10, 15 and 20.
    const Case cases[] = {
        {"update^counter^4", 9600, "2", "10"},
        {"activate^counter^4", 4800, "3", "15"},
        {"enable^x#enable^x#enable^x^41", 19200, "4", "20"},
    };
    startDataDb();
    mbusMeter(3, 1, 2400, 1);
    mbusMeter(4, 2, 2400, 1);
    start();
    Probe::reloadSampled(*controller);
    QDateTime cycle = kCycle;
    int rows = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        // The new address puts the baud rate in the third field, for example
        // "00000004-ABC-9600-7".
        const QString moved = QStringLiteral("%1-ABC-%2-7").arg(4, 8, 10, QLatin1Char('0')).arg(c.baud);
        tickAt(cycle);
        ASSERT_EQ(next(), values(3));
        // The change is made while meter 3's answer is awaited, after the cycle has loaded its
        // meters.
        counterSql({QStringLiteral("UPDATE Counter SET baud = %1, address = '%2' WHERE znr = 4")
                        .arg(c.baud)
                        .arg(moved),
                    QStringLiteral("UPDATE Datapoints SET factor = '%1' WHERE id = 41").arg(c.factor)});
        // The command names counter 4, or, in the third case, ends with datapoint 41.
        controller->onNewGUICommand(wire(QString::fromUtf8(c.command)), QStringLiteral("gui-1"));
        reply(answer(3, {QStringLiteral("3")}));
        // The second request already uses the changed baud rate and address.
        EXPECT_EQ(next(), QStringLiteral("GETVALS^MBUS^%1^SA^%2").arg(c.baud).arg(moved));
        reply(QStringLiteral("CNTRVALS^MBUS^SA^%1^Value 1^5").arg(moved));
        rows += 2;
        ASSERT_TRUE(waitForRows(rows));
        // The row uses the changed factor, and its time is the cycle's.
        EXPECT_EQ(storedRows().last().mid(0, 3),
                  (QStringList{QStringLiteral("41"), text(cycle), QString::fromUtf8(c.stored)}));
        cycle = cycle.addSecs(60);
    }
}
