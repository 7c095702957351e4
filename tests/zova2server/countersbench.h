/*
 * Gives the counters controller tests a fixture and a probe into the controller's private state.
 * SetUp registers a capturing log engine, writes an ini that turns off Modbus template loading,
 * loads it, and creates both counter databases. A test may then call startDataDb and must do so
 * before startController, because the controller is handed dataDb.get() when it starts. The probe
 * calls private handlers directly, so timers, socket input and the clock can be driven step by
 * step. reply and waitForRows synchronise with the controller by polling the captured log and the
 * data database.
 */
#ifndef COUNTERSBENCH_H
#define COUNTERSBENCH_H

#include "core/localconfig.h"
#include "core/logengineregistry.h"
#include "core/logentry.h"
#include "meters/zova2_db_counter.h"
#include "meters/zova2counterscontroller.h"
#include "storage/zova2_db_data.h"
#include "storage/zova2measurement.h"

#include "capturinglogengine.h"
#include "counterdbfixture.h"
#include "scriptedmeterhub.h"
#include "sqlitefixture.h"
#include "testroot.h"
#include "waituntil.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QSignalSpy>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <ostream>
#include <set>
#include <utility>

/*
 * The counters controller in a device root with the counter databases, linked to a scripted
 * meterhub on 127.0.0.1:15010 (the tests run in a network namespace of their own), optionally with
 * a running storage worker on a single-file data database. The probe is the tests' view of the
 * controller's state.
 */

inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

struct ZOVA2CountersControllerProbe
{
    using C = ZOVA2CountersController;

    // Feeds a line straight to the controller's parser, skipping the socket, so no meterhub answer
    // is needed.
    static void dispatch(C &c, const QString &line) { c.parseAndDispatchControllerMessage(line); }
    // Runs the timeout handler at once instead of waiting for the timer to fire.
    static void timeOut(C &c) { c.onTimeout(); }
    /* A turn of the reconnect timer. */
    static void reconnect(C &c) { c.onConnectToMeterhub(); }
    static void tick(C &c) { c.onSamplingTick(); }
    // Unlike tick, the grid time is passed in, so a test chooses the exact instant of the sampling
    // cycle.
    static void doTick(C &c, const QDateTime &t) { c.doSamplingTick(t); }
    static bool requestPending(const C &c) { return c.m_requestPending; }
    /* Whether the answer fits the request as the outstanding one. */
    static bool fits(C &c, const QString &request, const QString &answer)
    {
        // Overwrites any outstanding request with this line and zeros in the other fields, then
        // sets the flag so fitsOutstandingRequest actually compares against it.
        c.m_outstanding = {request, 0, C::ORIGIN_OTHER, 0};
        c.m_hasOutstanding = true;
        // The answer is split on the ® separator into fields, as it would arrive from meterhub.
        return c.fitsOutstandingRequest(answer.split(QChar(0x00AE)));
    }
    static bool hasOutstanding(const C &c) { return c.m_hasOutstanding; }
    // Only the line of each queued request is kept, in queue order, so tests compare plain
    // strings.
    static QStringList queuedLines(const C &c)
    {
        QStringList lines;
        for (const C::ControllerRequest &request : c.m_requestQueue)
            lines << request.line;
        return lines;
    }
    static void setConfigClient(C &c, const QString &uuid) { c.m_configClientUuid = uuid; }
    static void setSearchClient(C &c, const QString &uuid) { c.m_searchClientUuid = uuid; }
    static bool configRequestPending(const C &c) { return c.m_configRequestPending; }
    static bool smConfigPending(const C &c) { return c.m_smConfigPending; }
    static bool searchActive(const C &c) { return c.m_searchActive; }
    static void setDataRequest(C &c, int znr) { c.m_dataRequestZnr = znr; }
    static int dataRequestZnr(const C &c) { return c.m_dataRequestZnr; }
    static void setDizConfig(C &c, int znr, int type, const QString &text)
    {
        c.m_dizConfigZnr = znr;
        c.m_dizConfigType = type;
        c.m_dizConfigText = text;
    }
    static int dizConfigZnr(const C &c) { return c.m_dizConfigZnr; }
    // Clears earlier results and resets the new-baud flag, then files every given address under
    // the old baud rate.
    static void setSetup(C &c, int offset, int oldBaud, const QStringList &found)
    {
        c.m_setupOffset = offset;
        c.m_setupOldBaud = oldBaud;
        c.m_setupFound.clear();
        c.m_setupUseNewBaud = false;
        for (const QString &address : found)
            c.m_setupFound.insert(oldBaud, address);
    }
    static void setSetupPattern(C &c, const QString &pattern) { c.m_setupPattern = pattern; }
    static int setupFoundCount(const C &c) { return c.m_setupFound.size(); }
    static bool setupUseNewBaud(const C &c) { return c.m_setupUseNewBaud; }
    static int testAliveZnr(const C &c) { return c.m_testAliveZnr; }
    // The sets are returned by value, so a test's copy does not follow later changes in the
    // controller.
    static QSet<quint32> primConfirmed(const C &c) { return c.m_primConfirmed; }
    static QSet<quint32> primRetry(const C &c) { return c.m_primRetry; }
    static void confirmPrimary(C &c, quint32 znr) { c.m_primConfirmed.insert(znr); }
    static QSet<quint32> clockSetCounters(const C &c) { return c.m_clockSetCounters; }
    static QSet<quint32> dizConfigured(const C &c) { return c.m_dizConfigured; }
    static void setCycleTime(C &c, const QDateTime &t) { c.m_cycleTime = t; }
    static bool samplingActive(const C &c) { return c.m_samplingActive; }
    static ZOVA2CounterPtr currentCounter(const C &c) { return c.m_currentCounter; }
    // Maps the pending counters to their znr numbers, in list order.
    static QList<quint32> pendingCounterIds(const C &c)
    {
        QList<quint32> ids;
        for (const ZOVA2CounterPtr &counter : c.m_pendingCounters)
            ids << counter->getZnr();
        return ids;
    }
    static std::set<quint32> dueDatapoints(const C &c) { return c.m_dueDatapoints; }
    static std::set<quint32> measuringDatapoints(const C &c) { return c.m_measuringDatapoints; }
    static int samplingIntervalMs(const C &c) { return c.m_samplingIntervalMs; }
    static int syncRasterMs(const C &c) { return c.m_syncRasterMs; }
    static int syncOffsetMs(const C &c) { return c.m_syncOffsetMs; }
    static QDateTime lastSyncPulse(const C &c) { return c.m_lastSyncPulse; }
    static int missedSyncPulses(const C &c) { return c.m_missedSyncPulses; }
    static bool clockValid(const C &c) { return c.m_clockValid; }
    static QTimer *samplingTimer(const C &c) { return c.m_samplingTimer; }
    static bool firstCyclePending(const C &c) { return c.m_firstCyclePending; }
    static void setFirstCyclePending(C &c, bool pending) { c.m_firstCyclePending = pending; }
    static QDateTime deferredTickTime(const C &c) { return c.m_deferredTickTime; }
    static void reloadSampled(C &c) { c.reloadSampledDatapoints(); }
    static int due(C &c, const ZOVA2Datapoint &datapoint, const QDateTime &gridPoint)
    {
        return c.dueState(datapoint, gridPoint);
    }
    // Gives an empty pointer when the id is not among the sampled datapoints.
    static ZOVA2DatapointPtr sampled(const C &c, quint32 id) { return c.m_sampledDatapoints.value(id); }

    // Value conversion.
    static QString applyFactors(C &c, const ZOVA2Datapoint &datapoint, const QString &value)
    {
        // Wraps the bare string in a measurement so the controller's factor step can run on it,
        // then reads the converted value back.
        ZOVA2Measurement measurement;
        measurement.setValue(value);
        c.applyDpFactors(datapoint, measurement);
        return measurement.getValue();
    }
    static QString addStartValue(C &c, const QString &value, double start)
    {
        ZOVA2Measurement measurement;
        measurement.setValue(value);
        c.addS0MStartValue(measurement, start);
        return measurement.getValue();
    }
    static void transform(C &c, const ZOVA2Datapoint &datapoint, ZOVA2Measurement &measurement)
    {
        c.transformMeasurementThroughApp(datapoint, measurement);
    }
    /* One sample of a measuring datapoint: whole-minute or regular; the value to store, or none. */
    static QString measure(C &c, const ZOVA2Datapoint &datapoint, const QString &value, bool wholeMinute)
    {
        // Membership in the measuring set is what makes applyMeasuring treat the datapoint as
        // whole-minute; removing it gives the regular path.
        if (wholeMinute)
            c.m_measuringDatapoints.insert(datapoint.getId());
        else
            c.m_measuringDatapoints.erase(datapoint.getId());
        ZOVA2Measurement measurement;
        measurement.setValue(value);
        // A false return from applyMeasuring means nothing is stored, which the probe reports as
        // an empty string.
        return c.applyMeasuring(datapoint, measurement, QDateTime::currentDateTime(),
                                QStringLiteral("%1 %2 %3"), false)
                   ? measurement.getValue()
                   : QString();
    }
    // Fills the counter from the controller's own counter database, the same way the controller
    // loads it.
    static void load(C &c, const ZOVA2CounterPtr &counter) { c.m_counterDb->populateCounter(*counter); }
    static void save(C &c, const ZOVA2CounterPtr &counter, const QDateTime &time, const QString &line,
                     QStringList *answers)
    {
        // answers is passed through unchanged, so the controller adds whatever GUI answers it
        // builds to the caller's list.
        c.saveCounterValues(counter, time, line, answers);
    }
};

namespace countersbench {

using Probe = ZOVA2CountersControllerProbe;

const QString kSep = QString(QChar(0x00AE));
const QString kDataDb = QStringLiteral("/var/www/html/resources/data/data");
const QString kIni = QStringLiteral("/var/opt/etc/zova2server.ini");
// reply counts log lines with this prefix to know that the controller has taken an answer.
const QString kReceived = QStringLiteral("ZOVA2CountersController::onDataReceived : received: ");

/* "^" stands for the separator "®". */
inline QString wire(const QString &text)
{
    // Replaces every '^' in a copy of the text, so "A^B" becomes "A®B"; a test text therefore
    // cannot carry a literal '^'.
    return QString(text).replace(QLatin1Char('^'), kSep);
}

class CountersBench : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Registered before anything else runs, so the capturing engine sees every log line that
        // startDataDb and reply wait on.
        ASSERT_TRUE(LogEngineRegistry::registerEngine(&log));
        root.mkdir(QStringLiteral("/var/www/html/resources/data"));
        // Turning off template loading keeps the Modbus model tables as the schema left them.
        root.write(kIni, "[Database]\nload_modbus_templates=false\n");
        LocalConfig::load(root.file(kIni));
        ASSERT_TRUE(execSql(root.file(kCounterDb), counterDbSchema()));
        ASSERT_TRUE(execSql(root.file(kCounterDiscoveryDb), counterDiscoveryDbSchema()));
    }

    void TearDown() override
    {
        // The controller goes first because it holds the raw dataDb pointer; the worker thread is
        // stopped before its object is freed.
        controller.reset();
        // dataDb stays null in tests that never call startDataDb.
        if (dataDb)
            dataDb->stopThread();
        dataDb.reset();
        // The registry is destroyed while the member log engine it points to still exists.
        LogEngineRegistry::destroy();
    }

    /* Statements on the counter database. */
    void counterSql(const QStringList &statements)
    {
        QString error;
        ASSERT_TRUE(execSql(root.file(kCounterDb), statements, &error)) << error.toStdString();
    }

    /* The storage worker on a single data file, running; utc as the settings would give it. */
    void startDataDb(bool utc = false)
    {
        // The worker's start is confirmed only by its log line, so the test waits for it instead
        // of a fixed delay.
        ASSERT_TRUE(execSql(root.file(kDataDb), dataTemplateSchema()));
        dataDb = std::make_unique<ZOVA2_DB_DATA>(utc);
        dataDb->startThread();
        ASSERT_TRUE(waitUntil([this] {
            return log.count(QStringLiteral("ZOVA2_DB_DATA::run : Data database initialized!")) > 0;
        }));
    }

    /* Started with the clock (when given), connected to the scripted meterhub and past system
     * initialisation; GUI answers are collected. */
    void startController(std::function<QDateTime()> clock = {})
    {
        // The scripted meterhub listens before the controller exists, so the controller's first
        // connect attempt can succeed.
        ASSERT_TRUE(meterhub.listen());
        controller = std::make_unique<ZOVA2CountersController>();
        if (clock)
            controller->setClock(std::move(clock));
        // dataDb.get() is null unless startDataDb ran first; the first object is always null here.
        controller->setObjects(nullptr, dataDb.get());
        // The spy is attached before sigStart, so GUI answers sent during start-up are caught too.
        gui = std::make_unique<QSignalSpy>(controller.get(), &ZOVA2CountersController::sigNewDataToGUIClient);
        emit controller->sigStart();
        ASSERT_TRUE(meterhub.waitForClient());
        ASSERT_TRUE(waitUntil([this] { return controller->isConnected(); }));
        // Init is marked complete only after the connection is up, as the device would do it.
        controller->onSystemInitCompleted();
        // A configuration client is set so answers meant for the GUI have a recipient.
        Probe::setConfigClient(*controller, QStringLiteral("gui-1"));
    }

    /* meterhub answers the line; returns once the controller has taken it. */
    void reply(const QString &text)
    {
        // The count is read before the answer is sent, so an answer the controller handles at once
        // is not missed.
        const int before = log.count(kReceived);
        meterhub.answer(wire(text));
        ASSERT_TRUE(waitUntil([&] { return log.count(kReceived) > before; }));
    }

    /* The GUI answers so far, and forgets them. */
    QStringList guiAnswers()
    {
        // Takes the first argument of each captured signal in arrival order, then clears the spy
        // so the next call sees only newer answers.
        QStringList answers;
        for (const QList<QVariant> &signal : *gui)
            answers << signal.at(0).toString();
        gui->clear();
        return answers;
    }

    /* The rows of the data database: dpid, sampletime, value, flags, reason. */
    QList<QStringList> storedRows() const
    {
        // Ordered by id, the rows come back in insertion order.
        return queryRows(
            root.file(kDataDb),
            QStringLiteral("SELECT dpid, sampletime, value, flags, reason FROM Measurements ORDER BY id"));
    }

    bool waitForRows(int count) const
    {
        // At least count rows: the wait also ends when more rows are already stored.
        return waitUntil([&] { return storedRows().size() >= count; });
    }

    TestRoot root;
    CapturingLogEngine log;
    ScriptedMeterhub meterhub;
    std::unique_ptr<ZOVA2_DB_DATA> dataDb;
    std::unique_ptr<ZOVA2CountersController> controller;
    std::unique_ptr<QSignalSpy> gui;
};

} // namespace countersbench

#endif // COUNTERSBENCH_H
