#include "zova2counterscontroller.h"

#include "core/devicepath.h"
#include "meters/zova2_db_counter.h"
#include "storage/zova2_db_data.h"

#include <QFile>
#include <QHash>
#include <QPair>
#include <QSet>
#include <QTime>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>

/*
 * The sampling clock: a single-shot timer on the points of a tick grid (60000 ms, or the greatest
 * common divisor of the sub-minute ranges in use), optionally shifted so that the boundaries of a
 * pulse raster fall on external synchronisation pulses. A tick with due datapoints starts a cycle
 * over their meters, one request at a time; a tick that falls due during a cycle runs at its end.
 * Phases are taken on the local time of day of the clock (setClock), less syncOffsetMs.
 */

namespace {
const QChar kSeparator(0x00AE);
const QString kTickPrefix = QStringLiteral("ZOVA2CountersController::doSamplingTick : ");
const QString kSyncPrefix = QStringLiteral("ZOVA2CountersController::onSynchroEvent : ");
const QString kRtcPath = QStringLiteral("/proc/driver/rtc");
const QByteArray kClockInvalid = QByteArrayLiteral("valid\t\t: no");
const QString kTimeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");
constexpr int kMinuteTickMs = 60000;
constexpr int kRasterBaseMs = 900000;
constexpr int kHighestRasterCode = 11; // 900000 ms doubled 11 times still fits 32 bits

qint64 msSinceMidnight(const QDateTime &time)
{
    return QTime(0, 0).msecsTo(time.time());
}

qint64 positiveRemainder(qint64 value, qint64 divisor)
{
    const qint64 remainder = value % divisor;
    return remainder < 0 ? remainder + divisor : remainder;
}

/* The deviation of a phase from the nearest multiple of the period: -period/2 < d <= period/2. */
qint64 deviation(qint64 phase, qint64 period)
{
    return phase <= period / 2 ? phase : phase - period;
}

/* The tick length that a sub-minute range code asks for; 0 for the other codes. */
int subMinuteTickMs(int range)
{
    switch (range) {
    case -3:
        return 1000;
    case -4:
        return 5000;
    case -5:
        return 10000;
    case -6:
        return 15000;
    case -7:
        return 20000;
    case -8:
        return 30000;
    default:
        return 0;
    }
}

/* The M-Bus date-time type F of a local time as four bytes "0x.. 0x.. 0x.. 0x..": minute, hour,
 * day with the low three bits of the year, month with its high four bits. */
QString typeFBytes(const QDateTime &time)
{
    const int year = time.date().year() % 100;
    const int bytes[] = {time.time().minute() & 0x3f, time.time().hour() & 0x1f,
                         (time.date().day() & 0x1f) | ((year & 0x07) << 5),
                         (time.date().month() & 0x0f) | ((year >> 3) << 4)};
    return QString::asprintf("0x%02x 0x%02x 0x%02x 0x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
}
} // namespace

void ZOVA2CountersController::setClock(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
}

QDateTime ZOVA2CountersController::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTime();
}

int ZOVA2CountersController::msToNextTick() const
{
    return int(m_samplingIntervalMs -
               positiveRemainder(msSinceMidnight(now()) - m_syncOffsetMs, m_samplingIntervalMs));
}

void ZOVA2CountersController::reloadSampledDatapoints()
{
    m_sampledDatapoints = m_counterDb->getSampledDatapoints();
    // Event datapoints are stored without their meter's record: they need their whole own one.
    for (auto it = m_sampledDatapoints.begin(); it != m_sampledDatapoints.end(); ++it) {
        if (it.value()->getRange() != -1)
            continue;
        if (const ZOVA2DatapointPtr full = m_counterDb->getDatapointById(it.key()))
            it.value() = full;
    }
    updateSamplingInterval();
}

void ZOVA2CountersController::updateSamplingInterval()
{
    int length = 0;
    QSet<quint32> active;
    bool statusRead = false;
    for (const ZOVA2DatapointPtr &datapoint : qAsConst(m_sampledDatapoints)) {
        const int tick = subMinuteTickMs(datapoint->getRange());
        if (tick == 0)
            continue;
        if (!statusRead && m_counterDb)
            active = m_counterDb->getActiveCounterIds();
        statusRead = true;
        if (active.contains(datapoint->getZnr()))
            length = length == 0 ? tick : std::gcd(length, tick);
    }
    const int newLength = length == 0 ? kMinuteTickMs : length;
    if (newLength == m_samplingIntervalMs)
        return;
    m_samplingIntervalMs = newLength;
    if (m_samplingTimer && m_samplingTimer->isActive())
        m_samplingTimer->start(msToNextTick());
}

void ZOVA2CountersController::readClockState()
{
    QFile rtc(devicePath(kRtcPath));
    if (rtc.open(QIODevice::ReadOnly))
        m_clockValid = !rtc.readAll().contains(kClockInvalid);
}

/* Codes outside -1..11 have no raster (beyond 11 it would not fit the field): no synchronisation. */
void ZOVA2CountersController::onSynchroConfigChange(ZOVA2SyncEventEmitter::SYNCHRO_PULSE_RASTER pulse_raster)
{
    int code = int(pulse_raster);
    if (code < -1 || code > kHighestRasterCode) {
        logError(QStringLiteral("ZOVA2CountersController::onSynchroConfigChange: pulse raster code %1 is not "
                                "-1 to %2, no synchronisation")
                     .arg(code)
                     .arg(kHighestRasterCode));
        code = -1;
    }
    m_lastSyncPulse = QDateTime();
    m_syncOffsetMs = 0;
    if (m_syncRasterMs > 0 && code == -1) {
        m_syncRasterMs = 0;
        if (m_samplingTimer)
            m_samplingTimer->start(msToNextTick());
    } else {
        m_syncRasterMs = code == -1 ? 0 : kRasterBaseMs << code;
    }
    logDebug(QStringLiteral("ZOVA2CountersController::onSynchroConfigChange: new pulse raster %1 min.")
                 .arg(code == -1 ? 0 : 15 << code));
}

void ZOVA2CountersController::onSamplingTick()
{
    readClockState();
    const QDateTime t = now().addMSecs(-m_syncOffsetMs);
    if (m_syncRasterMs > 0 && m_lastSyncPulse.isValid() &&
        m_lastSyncPulse.msecsTo(t) > qint64(m_samplingIntervalMs) + m_syncRasterMs) {
        logDebug(QStringLiteral("ZOVA2CountersController::onSamplingTick: missing %1 valid sync. pulse%2")
                     .arg(m_missedSyncPulses + 1)
                     .arg(m_missedSyncPulses == 0 ? QString() : QStringLiteral("s")));
        ++m_missedSyncPulses;
        // The next report comes one raster later; the tenth ends the synchronisation.
        m_lastSyncPulse = m_missedSyncPulses >= 10 ? QDateTime() : t.addMSecs(-m_samplingIntervalMs);
    }
    doSamplingTick(t);
}

/*
 * A pulse shifts the grid so that the nearest raster boundary lies on it. Pulses too close to the
 * last one, or too far from a boundary, are ignored. The boundary's tick runs at once unless it has
 * run already (the timer then had more than half a tick to go).
 */
void ZOVA2CountersController::onSynchroEvent()
{
    readClockState();
    const QDateTime pulse = now();
    if (m_syncRasterMs <= 0 || !m_samplingTimer) {
        logDebug(kSyncPrefix + QStringLiteral("unexpected sync. event"));
        return;
    }
    const QDateTime t = pulse.addMSecs(-m_syncOffsetMs);
    const qint64 d = deviation(positiveRemainder(msSinceMidnight(t), m_syncRasterMs), m_syncRasterMs);
    if (m_lastSyncPulse.isValid()) {
        const qint64 sinceLast = m_lastSyncPulse.msecsTo(pulse);
        QString ignored;
        if (sinceLast < m_syncLateToleranceMs)
            ignored = kSyncPrefix + QStringLiteral("ignored duplicate sync. pulse");
        else if (sinceLast < (m_syncRasterMs - (m_syncLateToleranceMs + m_syncEarlyToleranceMs)) / 2)
            ignored = kSyncPrefix + QStringLiteral("ignored spurious sync. pulse");
        else if (d < -m_syncEarlyToleranceMs)
            ignored = kSyncPrefix + QStringLiteral("ignored early sync. pulse");
        else if (d > m_syncLateToleranceMs)
            ignored = QStringLiteral("ZOVA2CountersController::onSynchroEvent: ignored late sync. pulse");
        if (!ignored.isEmpty()) {
            logDebug(ignored);
            return;
        }
    }
    const int remaining = m_samplingTimer->isActive() ? m_samplingTimer->remainingTime() : -1;
    m_samplingTimer->start(m_samplingIntervalMs);
    m_missedSyncPulses = 0;
    logDebug(kSyncPrefix +
             QStringLiteral("synchronizing on valid sync. pulse with offset %1 msec, %2 msec remaining")
                 .arg(m_syncOffsetMs + d)
                 .arg(remaining));
    m_lastSyncPulse = pulse;
    m_syncOffsetMs += int(d);
    if (remaining < m_samplingIntervalMs / 2 || m_firstTickPending)
        doSamplingTick(t.addMSecs(-d));
}

void ZOVA2CountersController::doSamplingTick(const QDateTime &t)
{
    const qint64 d =
        deviation(positiveRemainder(msSinceMidnight(t), m_samplingIntervalMs), m_samplingIntervalMs);
    if (m_samplingTimer && !m_samplingTimer->isActive())
        m_samplingTimer->start(int(m_samplingIntervalMs - d));
    m_firstTickPending = false;
    const QDateTime gridPoint = t.addMSecs(-d);
    logDebug(kTickPrefix + QStringLiteral("checking at %1").arg(gridPoint.toString()));

    bool added = false;
    if (!collectDueDatapoints(t, gridPoint, &added))
        return;
    if (!added) {
        if (m_dueDatapoints.empty())
            logDebug(kTickPrefix + QStringLiteral("no datapoints for sampling"));
        if (!m_deferredTickTime.isValid())
            sampleOverflowPending = false;
        return;
    }
    m_cycleTime = gridPoint;
    m_pendingCounters.clear();
    m_pendingCounterIds.clear();
    const QList<int> freezeBauds = collectCycleCounters();
    querySystemCounters(ZOVA2CounterPtr(), m_cycleTime, nullptr);
    queueFreezeLines(freezeBauds);
    if (m_clockValid)
        queueDizClockSettings();
    if (!m_pendingCounters.isEmpty()) {
        m_samplingActive = true;
        logDebug(kTickPrefix + QStringLiteral("doRequestCounterValues, remaining: %1, sampling %2")
                                   .arg(m_pendingCounters.size())
                                   .arg(m_pendingCounters.first()->getZnr()));
        doRequestCounterValues();
        if (!m_currentCounter)
            continueSamplingTick();
        return;
    }
    endSamplingCycle();
    if (!m_deferredTickTime.isValid())
        sampleOverflowPending = false;
}

/*
 * The times of the due rule that many datapoints share, worked out once per grid point: the grid
 * point itself and, per range and per grid point of a last sampling time, the next sample time with
 * its log text. Every conversion of a local time asks the C library for the time zone (a file
 * look-up), and the datapoints of a meter, often of all meters, were last sampled at one time.
 * Times given in UTC or at a fixed offset are worked out each time.
 */
struct ZOVA2CountersController::DueRuleTimes
{
    struct Next
    {
        QDateTime time;
        qint64 ms = 0;
        QString text;
        qint64 secondsFromGrid = 0;
        // The debug line of the difference, made when first logged.
        QString differenceLine;
        // The sample time after this one, worked out when first asked for.
        bool followingKnown = false;
        qint64 followingMs = 0;
    };

    explicit DueRuleTimes(const QDateTime &point) : gridPoint(point), gridMs(point.toMSecsSinceEpoch()) {}

    /* The next sample time of the range after base = from shifted by shiftMs, which lies at baseMs. */
    Next &next(const QDateTime &from, qint64 shiftMs, qint64 baseMs, int range)
    {
        if (from.timeSpec() != Qt::LocalTime) {
            uncached = work(from.addMSecs(shiftMs), range);
            return uncached;
        }
        const QPair<qint64, int> key(baseMs, range);
        auto known = byBase.find(key);
        if (known == byBase.end())
            known = byBase.insert(key, work(from.addMSecs(shiftMs), range));
        return *known;
    }

    /* The grid point lies before the sample time that follows next. */
    bool beforeFollowing(Next &next, int range)
    {
        if (!next.followingKnown) {
            const QDateTime following = ZOVA2Datapoint::nextSampleTime(next.time, range);
            next.followingMs =
                following.isValid() ? following.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min();
            next.followingKnown = true;
        }
        return gridMs < next.followingMs;
    }

    /*
     * The instant of a time. A local time is converted once per date and time of day, unless the
     * offset from UTC changes within three hours of it: only there can one local time stand for two
     * instants, which its conversion tells apart.
     */
    qint64 msOf(const QDateTime &time)
    {
        if (time.timeSpec() != Qt::LocalTime)
            return time.toMSecsSinceEpoch();
        const QPair<qint64, int> key(time.date().toJulianDay(), time.time().msecsSinceStartOfDay());
        auto known = instants.constFind(key);
        if (known == instants.constEnd()) {
            const qint64 ms = time.toMSecsSinceEpoch();
            const int offset = QDateTime::fromMSecsSinceEpoch(ms).offsetFromUtc();
            const bool steady = QDateTime::fromMSecsSinceEpoch(ms - kSteadyMs).offsetFromUtc() == offset &&
                                QDateTime::fromMSecsSinceEpoch(ms + kSteadyMs).offsetFromUtc() == offset;
            known = instants.insert(key, steady ? ms : kUnsteady);
        }
        return *known != kUnsteady ? *known : time.toMSecsSinceEpoch();
    }

    const QString &gridText()
    {
        if (gridPointText.isNull())
            gridPointText = gridPoint.toString();
        return gridPointText;
    }

    /* The debug lines every datapoint of the tick logs alike, made once. */
    const QString &samplingAtLine()
    {
        if (samplingAtText.isNull())
            samplingAtText = kTickPrefix + QStringLiteral("sampling at %1").arg(gridText());
        return samplingAtText;
    }

    static const QString &differenceLine(Next &next)
    {
        if (next.differenceLine.isNull())
            next.differenceLine =
                kTickPrefix + QStringLiteral("difference %1 seconds").arg(next.secondsFromGrid);
        return next.differenceLine;
    }

    const QDateTime gridPoint;
    const qint64 gridMs;

private:
    Next work(const QDateTime &base, int range) const
    {
        Next next;
        next.time = ZOVA2Datapoint::nextSampleTime(base, range);
        next.text = next.time.toString();
        if (next.time.isValid()) {
            next.ms = next.time.toMSecsSinceEpoch();
            next.secondsFromGrid = (next.ms - gridMs) / 1000;
        }
        return next;
    }

    static constexpr qint64 kSteadyMs = 3 * 3600 * 1000;
    static constexpr qint64 kUnsteady = std::numeric_limits<qint64>::min();

    QHash<QPair<qint64, int>, Next> byBase;
    // Instants of local times by Julian day and time of day; kUnsteady near an offset change.
    QHash<QPair<qint64, int>, qint64> instants;
    Next uncached;
    QString gridPointText;
    QString samplingAtText;
};

/* The meters' status is read once per tick, all in one statement. When it cannot be read, the
 * tick samples nothing and says so once; the next tick reads the file anew. */
bool ZOVA2CountersController::collectDueDatapoints(const QDateTime &t, const QDateTime &gridPoint,
                                                   bool *added)
{
    const ZOVA2DatapointMap sampled = m_sampledDatapoints;
    QString error;
    const QSet<quint32> active =
        m_counterDb && !sampled.isEmpty() ? m_counterDb->getActiveCounterIds(&error) : QSet<quint32>();
    if (!error.isEmpty())
        logError(kTickPrefix + QStringLiteral("cannot read the counters from the counter database, "
                                              "nothing sampled: %1")
                                   .arg(error));
    DueRuleTimes times(gridPoint);
    for (const ZOVA2DatapointPtr &datapoint : sampled) {
        if (!active.contains(datapoint->getZnr()))
            continue;
        const int state = dueState(*datapoint, times);
        if (state == 0)
            continue;
        if (!*added) {
            *added = true;
            if (m_samplingActive) {
                m_deferredTickTime = t;
                sampleOverflowPending = true;
                sampleOverflowSeen = true;
                logDebug(kTickPrefix + QStringLiteral("sample interval overflow"));
                return false;
            }
            m_dueDatapoints.clear();
            m_measuringDatapoints.clear();
        }
        m_dueDatapoints.insert(datapoint->getId());
        if (state == 2)
            m_measuringDatapoints.insert(datapoint->getId());
        if (isDebugEnabled())
            logDebug(kTickPrefix + QStringLiteral("datapoint %1: in queue for %2")
                                       .arg(datapoint->getId())
                                       .arg(datapoint->getZnr()));
    }
    return true;
}

int ZOVA2CountersController::dueState(const ZOVA2Datapoint &datapoint, const QDateTime &gridPoint)
{
    DueRuleTimes times(gridPoint);
    return dueState(datapoint, times);
}

/* 1: due; 2: due only as a whole-minute sample of a measuring datapoint; 0: not due. Times are
 * compared as instants. */
int ZOVA2CountersController::dueState(const ZOVA2Datapoint &datapoint, DueRuleTimes &times)
{
    const QDateTime &last = datapoint.getLast();
    if (!last.isValid())
        return 0;
    // The last sampling time cut down to the grid, or the grid point before this one.
    const qint64 lastMs = times.msOf(last);
    const qint64 cut = lastMs % m_samplingIntervalMs;
    const bool lastBefore = lastMs - cut < times.gridMs;
    const int range = datapoint.getRange();
    DueRuleTimes::Next &next = lastBefore ? times.next(last, -cut, lastMs - cut, range)
                                          : times.next(times.gridPoint, -m_samplingIntervalMs,
                                                       times.gridMs - m_samplingIntervalMs, range);
    if (isDebugEnabled()) {
        logDebug(kTickPrefix +
                 QStringLiteral("next_sample for datapoint %1: %2").arg(datapoint.getId()).arg(next.text));
        logDebug(times.samplingAtLine());
        logDebug(DueRuleTimes::differenceLine(next));
    }
    const QDateTime readout = datapoint.getReadout();
    if ((readout.isValid() && times.gridMs < times.msOf(readout)) || !next.time.isValid())
        return 0;
    if (times.gridMs < next.ms)
        return datapoint.getMeasuring() != 0 && times.gridMs % kMinuteTickMs == 0 ? 2 : 0;
    const quint32 znr = datapoint.getZnr();
    const bool waiting =
        m_pendingCounterIds.contains(znr) || (m_currentCounter && m_currentCounter->getZnr() == znr);
    if (m_dueDatapoints.count(datapoint.getId()) > 0 && waiting && times.beforeFollowing(next, range)) {
        logDebug(kTickPrefix +
                 QStringLiteral("datapoint %1: already in queue for %2").arg(datapoint.getId()).arg(znr));
        return 0;
    }
    return 1;
}

/* Meters are loaded once per cycle, all in one pass; one that is gone or switched off stays out of
 * it. Equal ranks are requested in descending meter id. */
QList<int> ZOVA2CountersController::collectCycleCounters()
{
    QMap<quint32, ZOVA2CounterPtr> counters;
    for (const quint32 id : m_dueDatapoints) {
        const ZOVA2DatapointPtr datapoint = m_sampledDatapoints.value(id);
        if (!datapoint || counters.contains(datapoint->getZnr()))
            continue;
        const ZOVA2CounterPtr counter = ZOVA2CounterPtr::create();
        counter->setZnr(datapoint->getZnr());
        counters.insert(counter->getZnr(), counter);
    }
    if (m_counterDb)
        m_counterDb->populateCounters(counters.values());
    m_counterSnapshotValid = true;
    QList<int> freezeBauds;
    for (const quint32 id : m_dueDatapoints) {
        const ZOVA2DatapointPtr datapoint = m_sampledDatapoints.value(id);
        const ZOVA2CounterPtr counter = datapoint ? counters.value(datapoint->getZnr()) : ZOVA2CounterPtr();
        if (!counter || counter->getStatus() == 0)
            continue;
        const int baud = counter->getBaud();
        if (datapoint->getFreezeId() != 0 && counter->getBusType() == ZOVA2Counter::BUS_MBUS &&
            !freezeBauds.contains(baud))
            freezeBauds << baud;
    }
    for (const ZOVA2CounterPtr &counter : qAsConst(counters)) {
        if (counter->getStatus() == 0)
            continue;
        m_pendingCounters.insert(quint32(counter->getRank()), counter);
        m_pendingCounterIds.insert(counter->getZnr());
    }
    return freezeBauds;
}

void ZOVA2CountersController::invalidateCounterSnapshot()
{
    m_counterSnapshotValid = false;
}

void ZOVA2CountersController::queueFreezeLines(const QList<int> &bauds)
{
    QList<int> ordered = bauds;
    std::sort(ordered.begin(), ordered.end(), std::greater<int>());
    for (const int baud : qAsConst(ordered))
        enqueueRequest({QStringLiteral("FREEZE") + kSeparator + QStringLiteral("MBUS") + kSeparator +
                            QString::number(baud) + kSeparator + typeFBytes(m_cycleTime),
                        0, ORIGIN_OTHER, 0});
}

/* A DIZ meter's clock is set once after the start (or after the meter failed), then once a day in
 * minutes 5 to 10 of a quarter hour. */
void ZOVA2CountersController::queueDizClockSettings()
{
    if (!m_counterDb)
        return;
    const bool utc = m_dataDb && m_dataDb->utcTimeStamps();
    const int minuteOfQuarter = int(msSinceMidnight(m_cycleTime) / kMinuteTickMs % 15);
    for (const ZOVA2CounterPtr &counter : m_counterDb->getDizCounters()) {
        const bool setBefore = m_clockSetCounters.contains(counter->getZnr());
        if (setBefore) {
            const QDate lastSync = QDateTime::fromString(counter->getLastSync(), kTimeFormat).date();
            if (minuteOfQuarter < 5 || minuteOfQuarter > 10 || lastSync == m_cycleTime.date())
                continue;
        }
        logDebug(kTickPrefix + QStringLiteral("synchronize clock for %1").arg(counter->getAddress()));
        const QStringList address = mbusAddressFields(*counter);
        if (!isSafeRequestText(*counter, address, QStringLiteral("doSamplingTick")))
            continue;
        const QStringList fields = QStringList{QStringLiteral("DIZSETCLOCK"), QStringLiteral("MBUS"),
                                               QString::number(counter->getBaud())} +
                                   address +
                                   QStringList{QString::number(counter->getDeviceType().toInt() - 3),
                                               QString::number(counter->getZnr()),
                                               QString(utc ? QStringLiteral("U") : QStringLiteral("L")) +
                                                   (setBefore ? QString() : QStringLiteral("C"))};
        enqueueRequest({fields.join(kSeparator), 0, ORIGIN_OTHER, 0});
    }
}

QStringList ZOVA2CountersController::mbusAddressFields(const ZOVA2Counter &counter) const
{
    if (usesPrimaryAddress(counter))
        return {QStringLiteral("PA"), primaryAddressText(counter)};
    return {QStringLiteral("SA"), counter.getAddress()};
}

/*
 * The next pending meter becomes the one being read. A DIZ meter with a load profile gets its
 * configuration first (once per cycle in which it was acknowledged), then its ordinary values when
 * any are due, then the load profile.
 */
void ZOVA2CountersController::doRequestCounterValues()
{
    if (m_pendingCounters.isEmpty())
        return;
    const auto first = m_pendingCounters.begin();
    m_currentCounter = first.value();
    m_pendingCounters.erase(first);
    const quint32 znr = m_currentCounter->getZnr();
    m_pendingCounterIds.remove(znr);
    if (!m_connected || m_searchActive) {
        failCurrentCounter(!m_connected ? QStringLiteral("SERVICE_DISCONNECT")
                                        : QStringLiteral("SEARCH_ACTIVE"));
        return;
    }
    const QString line = buildValuesRequest();
    const ZOVA2Counter &counter = *m_currentCounter;
    const int deviceType = counter.getDeviceType().toInt();
    const int firstProfile = counter.getFirstLpDp();
    const int profileCount = counter.getConfig().section(QLatin1Char(';'), 0, 0).toInt();
    const QString prefix = QStringLiteral("ZOVA2CountersController::doRequestCounterValues : ");
    bool ordinary = false;
    bool profile = false;
    const bool diz = counter.getBusType() == ZOVA2Counter::BUS_MBUS && (deviceType == 4 || deviceType == 5) &&
                     firstProfile > 0 && profileCount > 0;
    if (!line.isEmpty() && diz) {
        for (const quint32 id : m_dueDatapoints) {
            const ZOVA2DatapointPtr datapoint = m_sampledDatapoints.value(id);
            if (!datapoint || datapoint->getZnr() != znr)
                continue;
            (int(datapoint->getDpnr()) < firstProfile ? ordinary : profile) = true;
            if (ordinary && profile)
                break;
        }
    }
    if (line.isEmpty() || (diz && !ordinary && !profile)) {
        logDebug(prefix + QStringLiteral("no values to request"));
        dropCurrentCounter();
        return;
    }
    if (!diz || !profile) {
        logDebug(prefix + (diz ? QStringLiteral("request ordinary values:: %1")
                               : QStringLiteral("request values:: %1"))
                              .arg(line));
        enqueueRequest({line, 0, ORIGIN_SAMPLING, znr});
        return;
    }
    const QString dizType = QString::number(deviceType - 3);
    if (!m_dizConfigured.contains(znr))
        enqueueRequest({(QStringList{QStringLiteral("DIZCONFIG"), QStringLiteral("MBUS"),
                                     QString::number(counter.getBaud())} +
                         mbusAddressFields(counter) + QStringList{dizType, QString::number(profileCount)})
                            .join(kSeparator),
                        0, ORIGIN_SAMPLING, znr});
    if (ordinary) {
        logDebug(prefix + QStringLiteral("request ordinary values:: %1").arg(line));
        enqueueRequest({line, REQUEST_VALUES_WITH_PROFILE, ORIGIN_SAMPLING, znr});
    }
    const QString profileLine = line + kSeparator + dizType;
    logDebug(prefix + QStringLiteral("request load profile values:: %1").arg(profileLine));
    enqueueRequest({profileLine, REQUEST_LOAD_PROFILE, ORIGIN_SAMPLING, znr});
}

/*
 * Requests the pending meters until one is under way. A meter being read for which nothing is
 * outstanding any more (its request was refused with BUSY or NACK, or its follow-up request is gone)
 * would hold the cycle for ever: it fails, and the cycle goes on.
 */
void ZOVA2CountersController::continueSamplingTick()
{
    for (;;) {
        while (!m_pendingCounters.isEmpty() && !m_currentCounter) {
            logDebug(QStringLiteral("ZOVA2CountersController::continueSamplingTick : doRequestCounterValues, "
                                    "remaining: %1, sampling %2")
                         .arg(m_pendingCounters.size())
                         .arg(m_pendingCounters.first()->getZnr()));
            doRequestCounterValues();
        }
        if (!m_currentCounter)
            break;
        if (m_requestPending)
            return;
        logError(QStringLiteral(
                     "ZOVA2CountersController::continueSamplingTick : no answer to come for counter %1, "
                     "it failed")
                     .arg(m_currentCounter->getZnr()));
        failCurrentCounter(QStringLiteral("INVALID_RESPONSE"));
    }
    while (!m_failedCounters.isEmpty()) {
        logDebug(
            kTickPrefix +
            QStringLiteral("doRequestCounterValues, remaining timed out: %1").arg(m_failedCounters.size()));
        saveCounterValues(ZOVA2CounterPtr(), m_cycleTime, QStringLiteral("TIMEDOUT"), nullptr);
    }
    endSamplingCycle();
}

void ZOVA2CountersController::endSamplingCycle()
{
    m_samplingActive = false;
    m_counterSnapshotValid = false;
    m_firstCyclePending = false;
    // The worker writes the cycle meanwhile: the two databases are apart.
    if (m_dataDb)
        m_dataDb->concludeMeasurementCycle();
    saveSampledTimes();
    if (!m_deferredTickTime.isValid())
        return;
    const QDateTime deferred = m_deferredTickTime;
    m_deferredTickTime = QDateTime();
    doSamplingTick(deferred);
}
