/*
 * Exercises the ZOVA2_DB_DATA storage worker end to end against real SQLite partition files
 * prepared by the DataRoot fixture. DataWorkerTest starts the worker on its own thread and records
 * its live-data, GUI-answer and pause/resume acknowledgement signals in a Recorder guarded by a
 * mutex. It then reads the files back through separate connections to check what was stored. Calls
 * into the worker's slots go through inWorker, so they queue behind earlier work, and sync relies
 * on that order to wait until the worker has drained its queue. LockHolder and StorageFaultTest
 * block or break the database from outside to drive the retry, pause, queue-limit and recovery
 * paths. Most tests first start the worker through startWorker, which waits for its ready log
 * line, and only then hand it work.
 */
#include "storage/zova2_db_data.h"
#include "storage/zova2datapartitions.h"
#include "storage/zova2measurement.h"

#include "datadbfixture.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFileInfo>
#include <QMetaObject>
#include <QPair>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <random>

using namespace datadb;

namespace {

// Sample time given to every measurement the helper builds; stored rows and expected live texts
// are compared against it.
const QString kTime = QStringLiteral("2024-01-15 12:00:00");
// Exact log lines the tests count or wait for, so a changed message wording makes those waits time
// out.
const QString kReady = QStringLiteral("ZOVA2_DB_DATA::run : Data database initialized!");
const QString kQueryRetry =
    QStringLiteral("ZOVA2_DB_DATA::onConcludeMeasurementCycle, will retry database query");
const QString kCommitRetry =
    QStringLiteral("ZOVA2_DB_DATA::onConcludeMeasurementCycle, will retry database commit");
const QString kEventCommitRetry = QStringLiteral("ZOVA2_DB_DATA::storeIOEvent, will retry database commit");
const QString kDeferred =
    QStringLiteral("ZOVA2_DB_DATA::onConcludeMeasurementCycle, storage paused, store pass deferred");
const QString kAllMeasurements =
    QStringLiteral("SELECT dpid, sampletime, value, flags, reason FROM Measurements");
// Column orders shared by textInsert and typedDump; the reference dump and the worker's dump are
// compared column by column, so both sides must use the same list.
const QStringList kMeasurementColumns = {QStringLiteral("dpid"), QStringLiteral("sampletime"),
                                         QStringLiteral("value"), QStringLiteral("flags"),
                                         QStringLiteral("reason")};
const QStringList kEventColumns = {QStringLiteral("type"),      QStringLiteral("address"),
                                   QStringLiteral("timestamp"), QStringLiteral("valuestr"),
                                   QStringLiteral("origin"),    QStringLiteral("hand")};

using TextPair = QPair<QString, QString>;

/* What the worker emitted, written from its thread. */
class Recorder
{
public:
    // Appends under the lock because the worker's signals arrive on its thread while the test
    // thread reads.
    void add(QList<TextPair> &list, const QString &a, const QString &b)
    {
        QMutexLocker locker(&m_lock);
        list.append({a, b});
    }
    // Returns a copy taken under the lock, so callers can iterate without racing further appends.
    QList<TextPair> get(const QList<TextPair> &list) const
    {
        QMutexLocker locker(&m_lock);
        return list;
    }

    QList<TextPair> liveData;
    QList<TextPair> answers;
    QList<TextPair> acks; // ("pause" or "resume", uuid)

private:
    mutable QMutex m_lock;
};

// Builds a record with znr 3 and kTime; without flags it keeps its default flags, which are stored
// as W;A;P;G;N;I;T;D, and a flag text the measurement rejects fails the calling test.
ZOVA2Measurement measurement(quint32 dpid, const QString &value, const QString &flags = QString(),
                             const QString &reason = QString())
{
    ZOVA2Measurement m;
    m.setDpId(dpid);
    m.setZnr(3);
    m.setValue(value);
    m.setSampleTimeString(kTime);
    m.setReason(reason);
    if (!flags.isEmpty()) {
        EXPECT_TRUE(m.setFlagsFromText(flags));
    }
    return m;
}

// Expected live-data text: fields joined with kSep, the reason added as an eighth field only when
// non-empty, so a record without a reason gives seven fields.
QString liveText(const ZOVA2Measurement &m)
{
    QStringList fields = {QStringLiteral("datapoints"),
                          QStringLiteral("livedata"),
                          QString::number(m.getZnr()),
                          QString::number(m.getDpId()),
                          m.getSampleTime(),
                          m.getFlags(),
                          m.getValue()};
    if (!m.getReason().isEmpty())
        fields.append(m.getReason());
    return fields.join(kSep);
}

// Owns the capturing log engine, the data root, the recorder and at most one worker at a time.
class DataWorkerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ensureApplication();
        // The engine is registered before any worker exists, otherwise the waits for the ready
        // line would never see it.
        ASSERT_TRUE(LogEngineRegistry::registerEngine(&log));
        data.configure(512, 6);
    }

    void TearDown() override
    {
        // The thread is stopped and the object destroyed before the log registry goes away, so the
        // worker's last log lines still reach a registered engine.
        if (worker)
            worker->stopThread();
        worker.reset();
        LogEngineRegistry::destroy();
    }

    /* Starts the worker and waits until it takes signals; beforeStart runs just before its thread starts. */
    void startWorker(bool utc = false, const std::function<void()> &beforeStart = {})
    {
        // Counting relative to the earlier total lets one test start several workers in turn and
        // still wait for this start's own ready line.
        const int readyBefore = log.count(kReady);
        worker = std::make_unique<ZOVA2_DB_DATA>(utc);
        // A short retry interval keeps tests that block the database quick; a test that needs
        // slower retries raises it after start.
        worker->setRetryInterval(20);
        // Connected before the thread starts, so nothing emitted during startup is missed; these
        // lambdas run in the emitting thread, hence the Recorder lock.
        QObject::connect(worker.get(), &ZOVA2_DB_DATA::sigNewLiveDataToGUIIoClients,
                         [this](const QString &text, const QString &category) {
                             recorder.add(recorder.liveData, text, category);
                         });
        QObject::connect(
            worker.get(), &ZOVA2_DB_DATA::sigNewDataToGUIClient,
            [this](const QString &text, const QString &uuid) { recorder.add(recorder.answers, text, uuid); });
        QObject::connect(worker.get(), &ZOVA2_DB_DATA::sigAcknowledgePauseStore, [this](const QString &uuid) {
            recorder.add(recorder.acks, QStringLiteral("pause"), uuid);
        });
        QObject::connect(
            worker.get(), &ZOVA2_DB_DATA::sigAcknowledgeResumeStore,
            [this](const QString &uuid) { recorder.add(recorder.acks, QStringLiteral("resume"), uuid); });
        // Runs after the connections, so work it hands over is observed the same way as work sent
        // later.
        if (beforeStart)
            beforeStart();
        worker->startThread();
        ASSERT_TRUE(waitUntil([&] { return log.count(kReady) == readyBefore + 1; }));
    }

    /* Runs a call in the worker's thread, queued behind everything sent to it before. */
    template <typename Call>
    void inWorker(Call call)
    {
        // Posts the call as a queued invocation on the worker object, so it runs in that object's
        // thread after everything queued earlier.
        ZOVA2_DB_DATA *w = worker.get();
        QMetaObject::invokeMethod(
            w, [w, call] { call(w); }, Qt::QueuedConnection);
    }

    QString guiRequest(const QString &dpDbId)
    {
        // A fresh uuid per request lets its answer be picked out of all answers recorded so far.
        const QString uuid = QStringLiteral("{gui-%1}").arg(++requests);
        inWorker([dpDbId, uuid](ZOVA2_DB_DATA *w) {
            w->onNewMessageToGuiClient(QStringLiteral("head"), QStringLiteral("|tail"), dpDbId, uuid);
        });
        QString answer;
        // Polls until an answer carries this uuid; on timeout the EXPECT fails and a null string
        // is returned.
        EXPECT_TRUE(waitUntil([&] {
            for (const TextPair &a : recorder.get(recorder.answers)) {
                if (a.second == uuid)
                    answer = a.first;
            }
            return !answer.isNull();
        }));
        return answer;
    }

    /* Returns once the worker has handled everything queued to it so far. */
    void sync() { guiRequest(QStringLiteral("-1")); }

    void pause(const QString &uuid)
    {
        // Blocks until the matching acknowledgement is recorded, so the worker has paused before
        // the test goes on.
        inWorker([uuid](ZOVA2_DB_DATA *w) { w->onPauseStore(uuid); });
        ASSERT_TRUE(waitUntil([&] {
            return recorder.get(recorder.acks).contains({QStringLiteral("pause"), uuid});
        }));
    }

    void resume(const QString &uuid)
    {
        inWorker([uuid](ZOVA2_DB_DATA *w) { w->onResumeStore(uuid); });
        ASSERT_TRUE(waitUntil([&] {
            return recorder.get(recorder.acks).contains({QStringLiteral("resume"), uuid});
        }));
    }

    void storeCycle(const QList<ZOVA2Measurement> &cycle)
    {
        // Records enqueued without a conclusion stay unstored, as the event-measurement test
        // shows.
        for (const ZOVA2Measurement &m : cycle)
            worker->enqueueMeasurement(m);
        worker->concludeMeasurementCycle();
    }

    int rowsOf(const QString &file, const QString &where)
    {
        // where follows FROM directly, so it may carry a WHERE clause.
        const QList<QStringList> r = rows(file, QStringLiteral("SELECT COUNT(*) FROM ") + where);
        // -1 when rows returns nothing, which never equals a count a test waits for.
        return r.isEmpty() ? -1 : r.first().first().toInt();
    }

    bool waitForRows(const QString &file, const QString &where, int count)
    {
        // Queries the file again on each poll; a count that never arrives makes waitUntil return
        // false.
        return waitUntil([&] { return rowsOf(file, where) == count; });
    }

    QStringList liveTexts() const
    {
        QStringList texts;
        for (const TextPair &p : recorder.get(recorder.liveData))
            texts.append(p.first);
        return texts;
    }

    CapturingLogEngine log;
    DataRoot data;
    Recorder recorder;
    // Declared last, so it is destroyed before the recorder and log that its signals and messages
    // reach.
    std::unique_ptr<ZOVA2_DB_DATA> worker;
    // Counter behind the GUI request uuids.
    int requests = 0;
};

/* Holds a lock on a database file through a connection of its own until released. */
class LockHolder
{
public:
    LockHolder(const QString &file, bool exclusive)
    {
        // A second connection with its own name; if the open or BEGIN fails, locked() reports
        // false and the tests assert on it.
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kName);
        m_db.setDatabaseName(file);
        m_db.open();
        QSqlQuery begin(m_db);
        // BEGIN EXCLUSIVE takes the write lock at once; a plain BEGIN takes no lock until a
        // statement reads.
        m_locked = begin.exec(exclusive ? QStringLiteral("BEGIN EXCLUSIVE") : QStringLiteral("BEGIN"));
        if (!exclusive) {
            // A read stepped to its first row and kept open holds a shared lock, under which the
            // worker's inserts run but its commit cannot finish, which the commit-retry tests rely
            // on.
            m_reader = std::make_unique<QSqlQuery>(m_db);
            m_locked = m_locked && m_reader->exec(QStringLiteral("SELECT COUNT(*) FROM Measurements")) &&
                       m_reader->next();
        }
    }
    ~LockHolder()
    {
        release();
        // The handle is dropped before removeDatabase because Qt expects no QSqlDatabase copy of
        // the connection to remain when it is removed.
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(kName);
    }
    bool locked() const { return m_locked; }
    void release()
    {
        // Returns at once when already released, so an explicit release followed by the destructor
        // commits only once.
        if (!m_db.isOpen())
            return;
        // The open statement is finished before COMMIT so its shared lock can go.
        m_reader.reset();
        QSqlQuery(m_db).exec(QStringLiteral("COMMIT"));
        m_db.close();
    }

private:
    // One fixed connection name, so only one holder can exist at a time.
    const QString kName = QStringLiteral("fixture_lock");
    QSqlDatabase m_db;
    std::unique_ptr<QSqlQuery> m_reader;
    bool m_locked = false;
};

// Quotes, backslashes and SQL text in values and reasons must come back verbatim. The three
// records must raise the file change counter once. Each record must be sent once as live data, in
// cycle order, with category datapoints, kSep, 3.
TEST_F(DataWorkerTest, CycleIsSentAsLiveDataAndStoredInOneTransaction)
{
    startWorker();
    const QString file = data.partition(0);
    const quint32 counterBefore = changeCounter(file);
    const QList<ZOVA2Measurement> cycle = {
        measurement(11, QStringLiteral("it's 5"), QStringLiteral("S;A;P;G;N;I;T;D"),
                    QStringLiteral("a'b\\c")),
        measurement(12, QStringLiteral("0012.50")),
        measurement(13, QStringLiteral("'); DROP TABLE Measurements; --"), QString(), QStringLiteral("x ")),
    };
    storeCycle(cycle);
    ASSERT_TRUE(waitForRows(file, QStringLiteral("Measurements"), 3));

    // Record 12 gave no flags and is stored with the default W;A;P;G;N;I;T;D; its value keeps the
    // leading zeros as text.
    EXPECT_EQ(rows(file, kAllMeasurements + QStringLiteral(" ORDER BY id")),
              (QList<QStringList>{
                  {"11", kTime, "it's 5", "S;A;P;G;N;I;T;D", "a'b\\c"},
                  {"12", kTime, "0012.50", "W;A;P;G;N;I;T;D", ""},
                  {"13", kTime, "'); DROP TABLE Measurements; --", "W;A;P;G;N;I;T;D", "x "},
              }));
    EXPECT_EQ(changeCounter(file) - counterBefore, 1u) << "one transaction for the cycle";

    const QList<TextPair> live = recorder.get(recorder.liveData);
    ASSERT_EQ(live.size(), 3);
    const QString category = QStringLiteral("datapoints") + kSep + QStringLiteral("3");
    EXPECT_EQ(live.at(0),
              TextPair(QStringLiteral("datapoints®livedata®3®11®2024-01-15 12:00:00®S;A;P;G;N;I;T;D®"
                                      "it's 5®a'b\\c"),
                       category));
    // Record 12 has no reason and gives seven fields; record 13's reason "x " is non-empty, giving
    // eight with the trailing space kept.
    EXPECT_EQ(live.at(1).first.split(kSep).size(), 7);
    EXPECT_EQ(live.at(1).first, liveText(cycle.at(1)));
    EXPECT_EQ(live.at(2).first.split(kSep).size(), 8);
    EXPECT_EQ(live.at(2).second, category);
}

// An event measurement handed over on an empty queue is stored and sent at once. Enqueued behind
// an unconcluded cycle record, it waits: after sync there is still one live text and one row.
// Concluding the cycle then stores and sends all three in enqueue order.
TEST_F(DataWorkerTest, EventMeasurementWakesTheWorkerOnlyWhenTheQueueWasEmpty)
{
    startWorker();
    const QString file = data.partition(0);
    const ZOVA2Measurement first = measurement(21, QStringLiteral("1"));
    worker->enqueueEventMeasurement(first);
    ASSERT_TRUE(waitForRows(file, QStringLiteral("Measurements"), 1));
    EXPECT_EQ(liveTexts(), QStringList{liveText(first)});

    const ZOVA2Measurement cycleRecord = measurement(22, QStringLiteral("2"));
    const ZOVA2Measurement second = measurement(23, QStringLiteral("3"));
    worker->enqueueMeasurement(cycleRecord);
    worker->enqueueEventMeasurement(second);
    sync();
    EXPECT_EQ(liveTexts().size(), 1);
    EXPECT_EQ(rowsOf(file, QStringLiteral("Measurements")), 1);

    worker->concludeMeasurementCycle();
    ASSERT_TRUE(waitForRows(file, QStringLiteral("Measurements"), 3));
    EXPECT_EQ(liveTexts(), (QStringList{liveText(first), liveText(cycleRecord), liveText(second)}));
}

// A local-time worker writes the event's wall time (12:00 at +01:00 stays 12:00), the largest
// quint32 hand unchanged and a null origin as an empty string; I/O events are never sent as live
// data.
TEST_F(DataWorkerTest, IOEventsAreStoredAsGiven)
{
    startWorker();
    const QString file = data.partition(0);
    const QDateTime noon(QDate(2024, 1, 15), QTime(12, 0, 0), Qt::OffsetFromUTC, 3600);
    worker->enqueueIOEvent(QStringLiteral("di"), QStringLiteral("di®03_0"), QStringLiteral("it's 1"),
                           QStringLiteral("gui'x"), 4294967295u, noon);
    worker->enqueueIOEvent(QStringLiteral("do"), QStringLiteral("do®00_1"), QStringLiteral("0"), QString(), 0,
                           noon.addSecs(1));
    ASSERT_TRUE(waitForRows(file, QStringLiteral("ioevents"), 2));
    EXPECT_EQ(
        rows(file, QStringLiteral("SELECT type, address, timestamp, valuestr, origin, hand FROM ioevents "
                                  "ORDER BY id")),
        (QList<QStringList>{{"di", "di®03_0", "2024-01-15 12:00:00", "it's 1", "gui'x", "4294967295"},
                            {"do", "do®00_1", "2024-01-15 12:00:01", "0", "", "0"}}));
    EXPECT_TRUE(liveTexts().isEmpty());
}

/* Work handed over while the worker still opens its partitions is stored once it has. */
TEST_F(DataWorkerTest, WorkQueuedBeforeTheWorkerIsReadyIsStored)
{
    // Everything is enqueued from the beforeStart hook, after the object exists but before its
    // thread runs; the waits check that it was stored once initialization finished.
    const ZOVA2Measurement event = measurement(21, QStringLiteral("1"));
    const ZOVA2Measurement cycleRecord = measurement(22, QStringLiteral("2"));
    startWorker(false, [&] {
        worker->enqueueIOEvent(QStringLiteral("di"), QStringLiteral("di®02_0"), QStringLiteral("1"),
                               QString(), 0, QDateTime::currentDateTime());
        worker->enqueueEventMeasurement(event);
        worker->enqueueMeasurement(cycleRecord);
        worker->concludeMeasurementCycle();
    });
    const QString file = data.partition(0);
    EXPECT_TRUE(waitForRows(file, QStringLiteral("ioevents"), 1));
    EXPECT_TRUE(waitForRows(file, QStringLiteral("Measurements"), 2));
}

// A UTC worker stores a first flag letter S or W as T and keeps U, while the live texts carry the
// flags as given; the event at 12:00 +01:00 is stored as 11:00.
TEST_F(DataWorkerTest, UtcWorkerStoresUtcTimesAndTheFirstFlagAsT)
{
    startWorker(true);
    EXPECT_TRUE(worker->utcTimeStamps());
    const QString file = data.partition(0);
    const QList<ZOVA2Measurement> cycle = {measurement(1, "a", "S;A;P;G;N;I;T;D"),
                                           measurement(2, "b", "W;A;P;G;N;I;T;D"),
                                           measurement(3, "c", "U;A;P;G;N;I;T;D")};
    storeCycle(cycle);
    worker->enqueueIOEvent(QStringLiteral("di"), QStringLiteral("di®03_0"), QStringLiteral("1"), QString(), 0,
                           QDateTime(QDate(2024, 1, 15), QTime(12, 0, 0), Qt::OffsetFromUTC, 3600));
    ASSERT_TRUE(waitForRows(file, QStringLiteral("Measurements"), 3));
    ASSERT_TRUE(waitForRows(file, QStringLiteral("ioevents"), 1));

    EXPECT_EQ(rows(file, QStringLiteral("SELECT flags FROM Measurements ORDER BY id")),
              (QList<QStringList>{{"T;A;P;G;N;I;T;D"}, {"T;A;P;G;N;I;T;D"}, {"U;A;P;G;N;I;T;D"}}));
    EXPECT_EQ(liveTexts(),
              (QStringList{liveText(cycle.at(0)), liveText(cycle.at(1)), liveText(cycle.at(2))}));
    EXPECT_EQ(rows(file, QStringLiteral("SELECT timestamp FROM ioevents")),
              QList<QStringList>{{"2024-01-15 11:00:00"}});
}

// Each case pre-stores one row for its own dpid, from 101 upward, then sends one record with the
// discard switches set. With the same-value switch, an equal value is dropped when flag parts 4, 6
// and 8 match, and a seven-part stored flag text never matches. With the same-time switch, an
// equal time is dropped when parts 1 and 2 match, but a stored U in part 4 against a new G, or a
// new part 7 L over a stored T, is written.
TEST_F(DataWorkerTest, DuplicateTestsDropWhatTheyShould)
{
    struct Case
    {
        const char *name;
        const char *storedTime;
        const char *storedFlags;
        const char *storedValue;
        const char *time;
        const char *flags;
        const char *value;
        bool sameTime;
        bool sameValue;
        bool written;
    };
    const char *t1 = "2024-01-15 12:00:00";
    const char *t2 = "2024-01-15 12:15:00";
    const char *def = "W;A;P;G;N;I;T;D";
    const Case cases[] = {
        {"same value, parts 4 6 8 match", t1, def, "5", t2, def, "5", false, true, false},
        {"same value, other parts differ", t1, "S;G;N;G;H;I;S;D", "5", t2, def, "5", false, true, false},
        {"same value, stored flags short", t1, "W;A;P;G;N;I;T", "5", t2, def, "5", false, true, true},
        {"same value, part 6 differs", t1, "W;A;P;G;N;E;T;D", "5", t2, def, "5", false, true, true},
        {"same value, part 8 differs", t1, "W;A;P;G;N;I;T;A", "5", t2, def, "5", false, true, true},
        {"other value", t1, def, "6", t2, def, "5", false, true, true},
        {"same time, parts 1 2 match", t1, "S;A;N;G;H;E;S;A", "1", t1, "S;A;P;G;N;I;T;D", "2", true, false,
         false},
        {"same time, part 2 differs", t1, "W;G;P;G;N;I;T;D", "1", t1, def, "2", true, false, true},
        {"same time, stored U", t1, "W;A;P;U;N;I;T;D", "1", t1, def, "2", true, false, true},
        {"same time, both U", t1, "W;A;P;U;N;I;T;D", "1", t1, "W;A;P;U;N;I;T;D", "2", true, false, false},
        {"same time, new L over stored T", t1, def, "1", t1, "W;A;P;G;N;I;L;D", "2", true, false, true},
        {"same time, L over L", t1, "W;A;P;G;N;I;L;D", "1", t1, "W;A;P;G;N;I;L;D", "2", true, false, false},
        {"other time", t1, def, "1", t2, def, "1", true, false, true},
        {"same time, stored flags short", t1, "W;A;P;G;N;I;T", "1", t1, def, "1", true, false, true},
        {"no switch", t1, def, "5", t1, def, "5", false, false, true},
        {"both switches, time fails, value drops", t1, def, "5", t2, def, "5", true, true, false},
        {"nothing stored", nullptr, nullptr, nullptr, t1, def, "5", true, true, true},
    };
    startWorker();
    const QString file = data.partition(0);
    QStringList stored;
    QList<ZOVA2Measurement> cycle;
    quint32 dpid = 100;
    for (const Case &c : cases) {
        ++dpid;
        if (c.storedTime)
            stored.append(QStringLiteral("INSERT INTO Measurements (dpid, sampletime, flags, value) VALUES "
                                         "(%1, '%2', '%3', '%4')")
                              .arg(dpid)
                              .arg(c.storedTime, c.storedFlags, c.storedValue));
        ZOVA2Measurement m = measurement(dpid, QLatin1String(c.value), QLatin1String(c.flags));
        m.setSampleTimeString(QLatin1String(c.time));
        m.setDiscardIfSameTime(c.sameTime);
        m.setDiscardIfSameValue(c.sameValue);
        cycle.append(m);
    }
    ASSERT_TRUE(execSql(file, stored));
    storeCycle(cycle);
    // Once this second cycle's record is stored, the first cycle has been fully handled and the
    // per-dpid counts can be read.
    storeCycle({measurement(999, QStringLiteral("end"))});
    ASSERT_TRUE(waitForRows(file, QStringLiteral("Measurements WHERE dpid = 999"), 1));

    dpid = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++dpid;
        const int storedRows = c.storedTime ? 1 : 0;
        // The dpid's rows minus the pre-stored one must be 1 when written and 0 when dropped.
        EXPECT_EQ(rowsOf(file, QStringLiteral("Measurements WHERE dpid = %1").arg(dpid)) - storedRows,
                  c.written ? 1 : 0);
    }
    // All 17 case records plus the end record, 18 in all, are sent live, dropped or not.
    EXPECT_EQ(liveTexts().size(), cycle.size() + 1) << "dropped records are still live data";
}

// Each round puts a value the database refuses between two good ones, both in a cycle and as I/O
// events. Per round the good ones are stored, the refused one is not, and one cycle error is
// logged. Over two rounds two I/O event errors appear and live data counts 8, four per round, so
// refused records are still sent live.
TEST_F(DataWorkerTest, RefusedRecordIsDroppedAndTheRestIsStoredOnce)
{
    const QString refusals[] = {kRejectedValue, kRollbackValue};
    startWorker();
    const QString file = data.partition(0);
    int round = 0;
    for (const QString &refused : refusals) {
        SCOPED_TRACE(refused.toStdString());
        const QString tag = QStringLiteral("r%1-").arg(++round);
        const int errorsBefore = log.count(QStringLiteral(
            "ZOVA2_DB_DATA::onConcludeMeasurementCycle, Error: cannot execute database query"));
        storeCycle({measurement(1, tag + "a"), measurement(2, refused), measurement(3, tag + "b")});
        const QDateTime now = QDateTime::currentDateTime();
        for (const QString &value : {tag + "a", refused, tag + "b"})
            worker->enqueueIOEvent(QStringLiteral("di"), QStringLiteral("di®00_0"), value, QString(), 0, now);
        storeCycle({measurement(4, tag + "next")});
        // The following cycle's record shows that the earlier cycle has been handled.
        ASSERT_TRUE(waitForRows(file, QStringLiteral("Measurements WHERE value = '%1next'").arg(tag), 1));
        ASSERT_TRUE(waitForRows(file, QStringLiteral("ioevents WHERE valuestr = '%1b'").arg(tag), 1));
        sync();

        EXPECT_EQ(rowsOf(file, QStringLiteral("Measurements WHERE value IN ('%1a', '%1b')").arg(tag)), 2);
        EXPECT_EQ(rowsOf(file, QStringLiteral("Measurements WHERE value = '%1'").arg(refused)), 0);
        EXPECT_EQ(rowsOf(file, QStringLiteral("ioevents WHERE valuestr IN ('%1a', '%1b')").arg(tag)), 2);
        EXPECT_EQ(rowsOf(file, QStringLiteral("ioevents WHERE valuestr = '%1'").arg(refused)), 0);
        EXPECT_EQ(log.count(QStringLiteral("ZOVA2_DB_DATA::onConcludeMeasurementCycle, Error: cannot execute "
                                           "database query")) -
                      errorsBefore,
                  1);
    }
    EXPECT_EQ(log.count(QStringLiteral("ZOVA2_DB_DATA::storeIOEvent, Error: cannot execute database query")),
              2);
    EXPECT_EQ(liveTexts().size(), 8);
}

TEST_F(DataWorkerTest, BusyDatabaseIsRetriedUntilFreeAndCyclesArrivingMeanwhileAreSentOnce)
{
    startWorker();
    const QString file = data.partition(0);
    // The exclusive lock makes the worker's first query fail and be retried, while live data for
    // the cycle is still sent before anything is stored.
    LockHolder lock(file, true);
    ASSERT_TRUE(lock.locked());

    const QList<ZOVA2Measurement> first = {measurement(1, "a1"), measurement(2, "a2")};
    storeCycle(first);
    ASSERT_TRUE(waitUntil([&] { return log.count(kQueryRetry) >= 2; }));
    EXPECT_EQ(liveTexts(), (QStringList{liveText(first.at(0)), liveText(first.at(1))}));

    // Its conclusion waits behind the blocked pass, which reaches this cycle first.
    const ZOVA2Measurement late = measurement(3, "b1");
    storeCycle({late});
    // Released only after the second cycle is concluded, so both cycles are pending at once.
    lock.release();

    ASSERT_TRUE(waitForRows(file, QStringLiteral("Measurements"), 3));
    sync();
    // Three rows in order and three live texts: the late cycle is stored and sent once, not again
    // by its own conclusion.
    EXPECT_EQ(rows(file, QStringLiteral("SELECT value FROM Measurements ORDER BY id")),
              (QList<QStringList>{{"a1"}, {"a2"}, {"b1"}}));
    EXPECT_EQ(liveTexts(), (QStringList{liveText(first.at(0)), liveText(first.at(1)), liveText(late)}));
}

TEST_F(DataWorkerTest, FailedCommitKeepsTheBatchQueuedUntilItSucceeds)
{
    startWorker();
    const QString file = data.partition(0);
    // A shared read lock lets the worker's statements run but makes both commits fail and be
    // retried.
    LockHolder reader(file, false);
    ASSERT_TRUE(reader.locked());

    const ZOVA2Measurement m1 = measurement(1, "m1");
    storeCycle({m1});
    worker->enqueueIOEvent(QStringLiteral("di"), QStringLiteral("di®00_0"), QStringLiteral("e1"), QString(),
                           0, QDateTime::currentDateTime());
    ASSERT_TRUE(waitUntil([&] { return log.count(kCommitRetry) >= 1 && log.count(kEventCommitRetry) >= 1; }));
    // After release the retried batches commit; m1 and e1 must precede m2 and e2 by id and appear
    // once each.
    reader.release();

    const ZOVA2Measurement m2 = measurement(2, "m2");
    storeCycle({m2});
    worker->enqueueIOEvent(QStringLiteral("di"), QStringLiteral("di®00_0"), QStringLiteral("e2"), QString(),
                           0, QDateTime::currentDateTime());
    ASSERT_TRUE(waitForRows(file, QStringLiteral("Measurements WHERE value = 'm2'"), 1));
    ASSERT_TRUE(waitForRows(file, QStringLiteral("ioevents WHERE valuestr = 'e2'"), 1));
    sync();
    EXPECT_EQ(rows(file, QStringLiteral("SELECT value FROM Measurements ORDER BY id")),
              (QList<QStringList>{{"m1"}, {"m2"}}));
    EXPECT_EQ(rows(file, QStringLiteral("SELECT valuestr FROM ioevents ORDER BY id")),
              (QList<QStringList>{{"e1"}, {"e2"}}));
    // Live data was sent once per record even though m1's commit was retried.
    EXPECT_EQ(liveTexts(), (QStringList{liveText(m1), liveText(m2)}));
}

// Pause closes the partition file, and pauses nest: after two pauses, one resume (u3) leaves
// storage paused, with nothing stored or sent live and the file closed. The second resume (u4)
// reopens the file and runs the deferred cycles and event. The extra resume u5 is still
// acknowledged, and the acknowledgements arrive in request order.
TEST_F(DataWorkerTest, PauseClosesTheDatabaseNestsAndResumeRunsTheDeferredWork)
{
    startWorker();
    const QString file = data.partition(0);
    EXPECT_TRUE(fileOpenInProcess(file));

    pause(QStringLiteral("u1"));
    EXPECT_FALSE(fileOpenInProcess(file));
    const ZOVA2Measurement p1 = measurement(1, "p1");
    storeCycle({p1});
    worker->enqueueIOEvent(QStringLiteral("di"), QStringLiteral("di®00_0"), QStringLiteral("e1"), QString(),
                           0, QDateTime::currentDateTime());
    pause(QStringLiteral("u2"));
    resume(QStringLiteral("u3"));
    const ZOVA2Measurement p2 = measurement(2, "p2");
    storeCycle({p2});
    sync();
    // Live data for cycles concluded while paused is held back as well and sent after the resume.
    EXPECT_TRUE(liveTexts().isEmpty());
    EXPECT_FALSE(fileOpenInProcess(file));
    EXPECT_EQ(rowsOf(file, QStringLiteral("Measurements")), 0);
    EXPECT_EQ(rowsOf(file, QStringLiteral("ioevents")), 0);

    resume(QStringLiteral("u4"));
    ASSERT_TRUE(waitForRows(file, QStringLiteral("Measurements"), 2));
    ASSERT_TRUE(waitForRows(file, QStringLiteral("ioevents"), 1));
    EXPECT_TRUE(fileOpenInProcess(file));
    resume(QStringLiteral("u5"));
    sync();
    EXPECT_EQ(liveTexts(), (QStringList{liveText(p1), liveText(p2)}));
    EXPECT_EQ(recorder.get(recorder.acks),
              (QList<TextPair>{
                  {"pause", "u1"}, {"pause", "u2"}, {"resume", "u3"}, {"resume", "u4"}, {"resume", "u5"}}));
}

// A commit retry still pending when the pause arrives falls due while paused: it logs kDeferred,
// writes nothing and leaves the file closed; after the resume the held record is stored and a
// later cycle follows it.
TEST_F(DataWorkerTest, PassFallingDueWhilePausedWritesNothing)
{
    startWorker();
    const QString file = data.partition(0);
    LockHolder reader(file, false);
    ASSERT_TRUE(reader.locked());
    storeCycle({measurement(1, "m1")});
    ASSERT_TRUE(waitUntil([&] { return log.count(kCommitRetry) >= 1; }));

    pause(QStringLiteral("u1"));
    reader.release();
    ASSERT_TRUE(waitUntil([&] { return log.count(kDeferred) >= 1; }));
    EXPECT_EQ(rowsOf(file, QStringLiteral("Measurements")), 0);
    EXPECT_FALSE(fileOpenInProcess(file));

    resume(QStringLiteral("u2"));
    ASSERT_TRUE(waitForRows(file, QStringLiteral("Measurements"), 1));
    storeCycle({measurement(2, "m2")});
    ASSERT_TRUE(waitForRows(file, QStringLiteral("Measurements"), 2));
    EXPECT_EQ(liveTexts().size(), 2);
}

TEST_F(DataWorkerTest, GuiRequestAppendsTheNewestStoredRow)
{
    startWorker();
    // Two rows for dpid 21, the newer one with spaces around its time and value, and one row for
    // 23 with an empty time.
    ASSERT_TRUE(execSql(data.partition(0),
                        {QStringLiteral("INSERT INTO Measurements (dpid, sampletime, flags, value) VALUES "
                                        "(21, '2024-01-01 00:00:00', 'W;A;P;G;N;I;T;D', '1'), "
                                        "(21, ' 2024-01-02 00:00:00 ', 'S;A;P;G;N;I;T;D', ' 2 '), "
                                        "(23, '', 'W;A;P;G;N;I;T;D', '3')")}));
    struct Case
    {
        const char *dpDbId;
        QString answer;
    };
    // The newest row's time, flags and value go between head and tail, each after kSep, trimmed,
    // with empty fields left out; for -1, 22 and abc the head and tail are joined unchanged.
    const Case cases[] = {
        {"-1", QStringLiteral("head|tail")},
        {"21", QStringLiteral("head®2024-01-02 00:00:00®S;A;P;G;N;I;T;D®2|tail")},
        {"22", QStringLiteral("head|tail")},
        {"23", QStringLiteral("head®W;A;P;G;N;I;T;D®3|tail")},
        {"abc", QStringLiteral("head|tail")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dpDbId);
        EXPECT_EQ(guiRequest(QLatin1String(c.dpDbId)), c.answer);
    }
}

// With configure(1, 1), a value over 2 MiB starts a new partition. Ids keep rising across files:
// the record after the first rotation gets id 4, the one after the second gets id 7. The second
// rotation removes partition 0, so 32 is still found in partition 1 but 31 no longer is.
TEST_F(DataWorkerTest, RotationKeepsIdsRisingAndLookupsReachTheOlderPartition)
{
    data.configure(1, 1);
    startWorker();
    // Over two MiB: the size check counts whole MiB only.
    const QString big(2200000, QLatin1Char('x'));
    storeCycle({measurement(31, "first"), measurement(30, big)});
    // Waits until the new partition has sequence rows for two tables before sending the next
    // cycle.
    ASSERT_TRUE(waitForRows(data.partition(1), QStringLiteral("SQLITE_SEQUENCE"), 2));
    storeCycle({measurement(32, "second")});
    ASSERT_TRUE(waitForRows(data.partition(1), QStringLiteral("Measurements"), 1));
    EXPECT_EQ(rows(data.partition(1), QStringLiteral("SELECT id FROM Measurements")),
              QList<QStringList>{{"4"}});
    EXPECT_EQ(guiRequest(QStringLiteral("31")),
              QStringLiteral("head®2024-01-15 12:00:00®W;A;P;G;N;I;T;D®first|tail"));

    storeCycle({measurement(30, big)});
    ASSERT_TRUE(waitForRows(data.partition(2), QStringLiteral("SQLITE_SEQUENCE"), 2));
    storeCycle({measurement(33, "third")});
    ASSERT_TRUE(waitForRows(data.partition(2), QStringLiteral("Measurements"), 1));
    EXPECT_EQ(rows(data.partition(2), QStringLiteral("SELECT id FROM Measurements")),
              QList<QStringList>{{"7"}});
    EXPECT_FALSE(QFileInfo::exists(data.partition(0)));
    EXPECT_EQ(guiRequest(QStringLiteral("32")),
              QStringLiteral("head®2024-01-15 12:00:00®W;A;P;G;N;I;T;D®second|tail"));
    EXPECT_EQ(guiRequest(QStringLiteral("31")), QStringLiteral("head|tail"));
}

// With a file at kDataPath copied from the template, the worker writes only into it: the oversized
// value starts no partition and no template copy is made.
TEST_F(DataWorkerTest, SingleFileModeNeverRotates)
{
    ASSERT_TRUE(QFile::copy(data.root.file(kTemplatePath), data.root.file(kDataPath)));
    data.configure(1, 1);
    startWorker();
    storeCycle({measurement(30, QString(2200000, QLatin1Char('x')))});
    storeCycle({measurement(31, "after")});
    ASSERT_TRUE(waitForRows(data.root.file(kDataPath), QStringLiteral("Measurements"), 2));
    EXPECT_EQ(data.dataFiles(), QStringList{QStringLiteral("data")});
    EXPECT_EQ(data.copyCalls(), 0);
}

TEST_F(DataWorkerTest, MissingTemplateEndsTheThreadAfterOneCopy)
{
    QFile::remove(data.root.file(kTemplatePath));
    // Created directly, because startWorker would wait for a ready line that never comes; one copy
    // is attempted, initialization fails with two error lines and the thread ends by itself.
    worker = std::make_unique<ZOVA2_DB_DATA>(false);
    worker->startThread();
    ASSERT_TRUE(worker->wait(20000));
    EXPECT_EQ(log.count(QStringLiteral("ZOVA2_DB_DATA::run : initialization of data database failed!")), 1);
    EXPECT_EQ(log.count(QStringLiteral("ZOVA2_DB_DATA: Error: connection with 'data' database failed!")), 1);
    EXPECT_EQ(data.copyCalls(), 1);
    EXPECT_EQ(log.count(kReady), 0);
}

/*
 * The worker binds its values; it once built its INSERTs as text with quoted literals. What SQLite
 * stores (bytes and types) must not have changed: the same records, written the old way into a
 * copy of the template, give the same dump.
 */
TEST_F(DataWorkerTest, StoredRowsAreByteIdenticalToTheTextInsert)
{
    // Started in UTC mode, so first flag letters S and W are stored as T, as storedLetters gives.
    startWorker(true);
    const QString file = data.partition(0);
    const QString reference = data.root.file(kDataDir + QStringLiteral("/reference"));
    ASSERT_TRUE(QFile::copy(data.root.file(kTemplatePath), reference));
    // Row stored before the batch, dpid 8 at kTime, against which the same-time record below is
    // tested.
    const QString storedBefore = textInsert(QStringLiteral("Measurements"), kMeasurementColumns,
                                            {"8", kTime, "old", "T;A;P;G;N;I;T;D", ""});
    ASSERT_TRUE(execSql(file, {storedBefore}));
    QStringList referenceInserts = {storedBefore};
    QList<ZOVA2Measurement> batch;
    // Written, unless dropped; its text INSERT is made with the flags as stored.
    const auto add = [&](const ZOVA2Measurement &m, const QString &storedFlags, bool dropped) {
        batch.append(m);
        if (!dropped)
            referenceInserts << textInsert(
                QStringLiteral("Measurements"), kMeasurementColumns,
                {QString::number(m.getDpId()), m.getSampleTime(), m.getValue(), storedFlags, m.getReason()});
    };

    // First letters cycle S, W, U, T over the awkward texts; in UTC mode they are stored as T, T,
    // U, T.
    const char *const firstLetters[] = {"S", "W", "U", "T"};
    const char *const storedLetters[] = {"T", "T", "U", "T"};
    quint32 dpid = 100;
    int n = 0;
    for (const QString &text : awkwardTexts()) {
        const QString tail = QStringLiteral(";A;P;G;N;I;T;D");
        ZOVA2Measurement m = measurement(++dpid, text, QLatin1String(firstLetters[n % 4]) + tail, text);
        add(m, QLatin1String(storedLetters[n++ % 4]) + tail, false);
    }
    // The largest quint32 dpid and an explicitly empty reason test the edges of the bound values.
    ZOVA2Measurement largest = measurement(4294967295u, QStringLiteral("max"), QString(), QString());
    add(largest, QStringLiteral("T;A;P;G;N;I;T;D"), false);
    ZOVA2Measurement emptyReason = measurement(0, QStringLiteral("0"));
    emptyReason.setReason(QStringLiteral(""));
    add(emptyReason, QStringLiteral("T;A;P;G;N;I;T;D"), false);
    // Same time as the row stored before, and W becomes the stored T first: dropped.
    ZOVA2Measurement sameTime = measurement(8, QStringLiteral("new"), QStringLiteral("W;A;P;G;N;I;T;D"));
    sameTime.setDiscardIfSameTime(true);
    add(sameTime, QString(), true);
    // The second of two equal values in one batch is dropped against the first, not yet committed.
    ZOVA2Measurement sameValue = measurement(9, QStringLiteral("5"));
    sameValue.setDiscardIfSameValue(true);
    add(sameValue, QStringLiteral("T;A;P;G;N;I;T;D"), false);
    // Added twice: the first copy is written and the second is dropped against it within the same
    // batch.
    add(sameValue, QString(), true);
    storeCycle(batch);
    const ZOVA2Measurement last = measurement(999, QStringLiteral("end"));
    add(last, QStringLiteral("T;A;P;G;N;I;T;D"), false);
    storeCycle({last});

    const QDateTime noon(QDate(2024, 1, 15), QTime(12, 0, 0), Qt::OffsetFromUTC, 3600);
    QStringList eventInserts;
    // hand alternates between 0 and the largest quint32.
    quint32 hand = 0;
    for (const QString &text : awkwardTexts()) {
        // The event time 12:00 at +01:00 is expected as 11:00 because the worker runs in UTC.
        worker->enqueueIOEvent(QStringLiteral("di"), QStringLiteral("di\u00ae03_0"), text, text, hand, noon);
        eventInserts << textInsert(
            QStringLiteral("ioevents"), kEventColumns,
            {"di", "di\u00ae03_0", "2024-01-15 11:00:00", text, text, QString::number(hand)});
        hand = hand == 0 ? 4294967295u : 0;
    }
    worker->enqueueIOEvent(QStringLiteral("do"), QString(), QStringLiteral("end"), QString(), 7, noon);
    eventInserts << textInsert(QStringLiteral("ioevents"), kEventColumns,
                               {"do", "", "2024-01-15 11:00:00", "end", "", "7"});

    ASSERT_TRUE(waitForRows(file, QStringLiteral("Measurements WHERE dpid = 999"), 1));
    ASSERT_TRUE(waitForRows(file, QStringLiteral("ioevents WHERE valuestr = 'end'"), 1));
    // The reference file gets the text INSERTs; typedDump reads both files, so values and storage
    // types are compared.
    runEach(reference, referenceInserts + eventInserts);
    const QList<QStringList> measurements =
        typedDump(reference, QStringLiteral("Measurements"), kMeasurementColumns);
    // The reference gets N awkward rows plus the earlier row, largest, emptyReason, the first
    // sameValue and the end record, N + 5 inserts; one is refused, leaving N + 4.
    EXPECT_EQ(measurements.size(), awkwardTexts().size() + 4) << "one refused (NUL), two dropped";
    EXPECT_EQ(typedDump(file, QStringLiteral("Measurements"), kMeasurementColumns), measurements);
    const QList<QStringList> events = typedDump(reference, QStringLiteral("ioevents"), kEventColumns);
    // N awkward events plus the end event, one refused, leave N rows.
    EXPECT_EQ(events.size(), awkwardTexts().size());
    EXPECT_EQ(typedDump(file, QStringLiteral("ioevents"), kEventColumns), events);
}

/*
 * The worker answers the newest stored row of a datapoint from what it knows. Random cycles over a
 * few datapoints (some with duplicate tests, some refused) across rotations that remove partitions;
 * then every answer must equal the search through the files that a fresh object makes.
 */
TEST_F(DataWorkerTest, KnownNewestRowsEqualTheSearchThroughThePartitions)
{
    // Datapoints 1 to 30 get random records, 31 is asked but never written, and 35 carries the
    // oversized and end records.
    constexpr quint32 kDatapoints = 30;
    data.configure(1, 1);
    std::mt19937 random(20240115);
    // pick(count) yields 0 to count − 1 from a fixed-seed generator, so every run sends the same
    // cycles.
    const auto pick = [&](int count) { return static_cast<int>(random() % static_cast<unsigned>(count)); };
    const QString big(2200000, QLatin1Char('x'));
    const auto askAll = [&] {
        QStringList answers;
        for (quint32 dpid = 1; dpid <= kDatapoints + 1; ++dpid)
            answers << guiRequest(QString::number(dpid));
        return answers;
    };
    const auto randomCycle = [&](int round, int cycle) {
        QList<ZOVA2Measurement> records;
        // i starts at 0 to 11, so a cycle has 1 to 12 records.
        for (int i = pick(12); i >= 0; --i) {
            const quint32 dpid = static_cast<quint32>(pick(static_cast<int>(kDatapoints)) + 1);
            // One value in three is the shared "same", and times fall on the 10th to 12th, so both
            // duplicate tests find matches to drop.
            const QString value = pick(3) == 0 ? QStringLiteral("same")
                                               : QStringLiteral("r%1c%2-%3").arg(round).arg(cycle).arg(i);
            ZOVA2Measurement m = measurement(dpid, value, pick(2) ? "S;A;P;G;N;I;T;D" : "W;A;P;G;N;I;T;A");
            m.setSampleTimeString(QStringLiteral("2024-01-%1 12:00:00").arg(10 + pick(3)));
            m.setDiscardIfSameValue(pick(2) == 0);
            m.setDiscardIfSameTime(pick(3) == 0);
            records.append(m);
        }
        // One cycle in four gets a refused record for dpid 1 at a random position.
        if (pick(4) == 0)
            records.insert(pick(records.size()), measurement(1, kRejectedValue));
        return records;
    };

    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        // Each round starts a new worker on the files the earlier rounds left; askAll makes it
        // answer lookups before any new write.
        startWorker();
        askAll();
        for (int cycle = 0; cycle < 6; ++cycle) {
            storeCycle(randomCycle(round, cycle));
            // After cycles 2 and 4 an oversized value rotates the partition: two rotations a
            // round, six over three rounds, which with the first copy gives at least seven.
            if (cycle == 2 || cycle == 4)
                storeCycle({measurement(kDatapoints + 5, big)});
        }
        const QString end = QStringLiteral("end%1").arg(round);
        storeCycle({measurement(kDatapoints + 5, end)});
        // The end record visible in an answer shows that all earlier cycles have been handled.
        ASSERT_TRUE(waitUntil([&] { return guiRequest(QString::number(kDatapoints + 5)).contains(end); }));
        const QStringList known = askAll();
        // The worker is stopped and destroyed before ZOVA2DataPartitions opens the same files.
        worker->stopThread();
        worker.reset();

        ZOVA2DataPartitions fresh;
        ASSERT_TRUE(fresh.init());
        for (quint32 dpid = 1; dpid <= kDatapoints + 1; ++dpid) {
            SCOPED_TRACE(dpid);
            const ZOVA2StoredMeasurement row = fresh.saveMeasurement(dpid);
            // Rebuilds the answer format from the stored row: head, then time, flags and value,
            // each after kSep when non-empty, then |tail.
            QString expected = QStringLiteral("head");
            for (const QString &field : {row.sampleTime, row.flags, row.value}) {
                if (!field.isEmpty())
                    expected += kSep + field;
            }
            // answers are indexed from 0 while dpids start at 1.
            EXPECT_EQ(known.at(static_cast<int>(dpid - 1)), expected + QStringLiteral("|tail"));
        }
    }
    // The newest partition and one older one: no lookup has brought a removed partition back.
    EXPECT_EQ(data.dataFiles(), QStringList({QFileInfo(data.partition(data.copyCalls() - 2)).fileName(),
                                             QFileInfo(data.partition(data.copyCalls() - 1)).fileName()}));
    EXPECT_GE(data.copyCalls(), 7) << "six rotations";
}

/*
 * The data connection waits up to 1000 ms for a lock another connection holds: a lookup during a
 * short write lock answers with the row; one during a lock of three times that gives up (answers
 * without the row) before the lock ends, which a longer wait (Qt's default is 5000 ms) would not.
 */
TEST_F(DataWorkerTest, LookupWaitsForALockUpToTheBusyTimeOut)
{
    startWorker();
    const QString file = data.partition(0);
    ASSERT_TRUE(execSql(file, {textInsert(QStringLiteral("Measurements"), kMeasurementColumns,
                                          {"5", kTime, "five", "W;A;P;G;N;I;T;D", ""}),
                               textInsert(QStringLiteral("Measurements"), kMeasurementColumns,
                                          {"6", kTime, "six", "W;A;P;G;N;I;T;D", ""})}));
    struct Case
    {
        const char *dpid;
        int lockMs;
        QString answer;
    };
    const Case cases[] = {
        {"5", 300, QStringLiteral("head\u00ae2024-01-15 12:00:00\u00aeW;A;P;G;N;I;T;D\u00aefive|tail")},
        {"6", 3000, QStringLiteral("head|tail")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dpid);
        const QString uuid = QStringLiteral("{lock-%1}").arg(QLatin1String(c.dpid));
        const auto answer = [&] {
            for (const TextPair &a : recorder.get(recorder.answers)) {
                if (a.second == uuid)
                    return a.first;
            }
            return QString();
        };
        {
            LockHolder lock(file, true);
            ASSERT_TRUE(lock.locked());
            inWorker([dpid = QLatin1String(c.dpid), uuid](ZOVA2_DB_DATA *w) {
                w->onNewMessageToGuiClient(QStringLiteral("head"), QStringLiteral("|tail"), dpid, uuid);
            });
            // Holds the lock for lockMs: that is the wait's limit, its result is ignored, and the
            // lock ends with the block.
            waitUntil([&] { return !answer().isNull(); }, c.lockMs);
        }
        // Once the lock is gone an answer must arrive either way; its content shows whether the
        // row was read.
        ASSERT_TRUE(waitUntil([&] { return !answer().isNull(); }));
        EXPECT_EQ(answer(), c.answer);
    }
    // Only the 3000 ms case logs a failed lookup.
    EXPECT_EQ(log.count(QStringLiteral("ZOVA2_DB_DATA::saveMeasurement, Error: cannot execute latest")), 1);
}

/* The size is checked right after the newest partition is opened and after every I/O event pass. */
TEST_F(DataWorkerTest, PartitionRotatesWithoutMeasurements)
{
    data.configure(1, 6);
    const QString big(2200000, QLatin1Char('x'));
    // Partition 0 exists before the worker starts, holding one I/O event over 2 MiB and no
    // measurements.
    ASSERT_TRUE(data.makePartition(0));
    ASSERT_TRUE(execSql(data.partition(0),
                        {textInsert(QStringLiteral("ioevents"), {QStringLiteral("valuestr")}, {big})}));
    startWorker();
    EXPECT_TRUE(QFileInfo::exists(data.partition(1))) << "an oversized newest partition is left at start";

    const QDateTime now = QDateTime::currentDateTime();
    worker->enqueueIOEvent(QStringLiteral("ai"), QStringLiteral("ai\u00ae00_0"), big, QString(), 0, now);
    // The oversized event makes the pass that stores it rotate to partition 2.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(data.partition(2)); }));
    worker->enqueueIOEvent(QStringLiteral("ai"), QStringLiteral("ai\u00ae00_0"), QStringLiteral("after"),
                           QString(), 0, now);
    // The next event lands in the new newest partition.
    ASSERT_TRUE(waitForRows(data.partition(2), QStringLiteral("ioevents WHERE valuestr = 'after'"), 1));
    for (int number = 0; number <= 2; ++number)
        EXPECT_EQ(rowsOf(data.partition(number), QStringLiteral("Measurements")), 0);
}

// Kind of write fault that the parameterized suite applies.
enum class Fault { Full, ReadOnly };

// gtest calls this to print the parameter readably in failure messages.
void PrintTo(Fault fault, std::ostream *os)
{
    *os << (fault == Fault::Full ? "full file" : "read-only file");
}

/*
 * A real data file that takes no writes: full (a page limit on the worker's connection) or
 * read-only. The permission bits do not stop root, so the file's format write version marks it
 * read-only as well; bumping the change counter makes an open connection read the header again.
 */
class StorageFaultTest : public DataWorkerTest, public ::testing::WithParamInterface<Fault>
{
protected:
    void setFault(bool on)
    {
        const QString file = data.partition(0);
        // For Full, the page limit is set on the worker's own connection only; for ReadOnly the
        // file itself is changed.
        if (GetParam() == Fault::Full) {
            runOnWorkerConnection(on ? QStringLiteral("PRAGMA max_page_count = 1")
                                     : QStringLiteral("PRAGMA max_page_count = 1073741823"));
            return;
        }
        QFile::setPermissions(file,
                              on ? QFileDevice::ReadOwner : QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // In the SQLite header, offset 18 holds the write version byte and offset 24 the four-byte
        // big-endian file change counter, written most significant byte first by the shifts.
        ASSERT_TRUE(f.seek(18));
        ASSERT_EQ(f.write(QByteArray(1, on ? 3 : 1)), 1);
        // Read through changeCounter before the write, so the new value is one above the current
        // one.
        const quint32 counter = changeCounter(file) + 1;
        ASSERT_TRUE(f.seek(24));
        const char bytes[] = {char(counter >> 24), char(counter >> 16), char(counter >> 8), char(counter)};
        ASSERT_EQ(f.write(bytes, 4), 4);
    }

    void runOnWorkerConnection(const QString &sql)
    {
        // Atomic because the worker thread sets it while this thread polls it.
        std::atomic<bool> done{false};
        // Runs inside the worker's queue because a Qt SQL connection is used from the thread that
        // made it.
        inWorker([sql, &done](ZOVA2_DB_DATA *) {
            // false fetches the existing connection without opening it.
            QSqlQuery query(QSqlDatabase::database(QStringLiteral("zova_db_data"), false));
            query.exec(sql);
            done = true;
        });
        ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    }

    /* The records that the limit's log lines count for a kind ("measurements", "I/O events"). */
    int droppedInLog(const QString &kind) const
    {
        // Only Error entries are summed, so the same text at another level does not count.
        const QRegularExpression counted(QStringLiteral("dropped the (\\d+) oldest ") + kind);
        int total = 0;
        for (const LogEntry &entry : log.entries()) {
            const QRegularExpressionMatch match = counted.match(entry.message);
            if (match.hasMatch() && (entry.category & LogEntry::Error))
                total += match.captured(1).toInt();
        }
        return total;
    }
};

// With a limit of 10 and a retry interval of 300, the fault makes stores fail while six cycles of
// four records and 14 events pile up. The queue sheds its oldest records and logs how many. Once
// the fault is lifted, every record is either stored or counted as dropped, and storing continues
// without further calls from the test.
TEST_P(StorageFaultTest, QueuesStayBoundedAndStoringResumesByItself)
{
    constexpr int kCycles = 6;
    constexpr int kPerCycle = 4;
    constexpr int kEvents = 14;
    startWorker();
    worker->setRetryInterval(300);
    worker->setQueueLimit(10);
    const QString file = data.partition(0);
    storeCycle({measurement(1, QStringLiteral("before"))});
    // One row stored while the file is writable; it is subtracted in the totals below.
    ASSERT_TRUE(waitForRows(file, QStringLiteral("Measurements"), 1));
    setFault(true);

    // Values that need pages of their own: the full file refuses them too.
    const QString padding(5000, QLatin1Char('p'));
    const auto cycle = [&](int c) {
        QList<ZOVA2Measurement> records;
        for (int i = 0; i < kPerCycle; ++i)
            records.append(
                measurement(static_cast<quint32>(10 * c + i), QStringLiteral("c%1-").arg(c) + padding));
        return records;
    };
    storeCycle(cycle(1));
    // Exactly one Error line for the first failure must appear before more work is added.
    ASSERT_TRUE(waitUntil([&] {
        return log.countAtLevel(QStringLiteral("ZOVA2_DB_DATA::onConcludeMeasurementCycle, Error: database "
                                               "cannot be written"),
                                LogEntry::Error) == 1;
    }));
    for (int c = 2; c <= kCycles; ++c)
        storeCycle(cycle(c));
    for (int e = 1; e <= kEvents; ++e)
        worker->enqueueIOEvent(QStringLiteral("di"), QStringLiteral("di\u00ae00_0"),
                               QStringLiteral("e%1-").arg(e, 2, 10, QLatin1Char('0')) + padding, QString(), 0,
                               QDateTime::currentDateTime());
    // At least two cycles' worth must be dropped before the fault is lifted, and nothing of them
    // was written.
    ASSERT_TRUE(waitUntil([&] { return droppedInLog(QStringLiteral("measurements")) >= 2 * kPerCycle; }));
    EXPECT_EQ(rowsOf(file, QStringLiteral("Measurements")), 1);

    setFault(false);
    ASSERT_TRUE(waitUntil([&] {
        return rowsOf(file, QStringLiteral("Measurements")) - 1 +
                   droppedInLog(QStringLiteral("measurements")) ==
               kCycles * kPerCycle;
    })) << "every measurement is stored or counted as dropped";
    ASSERT_TRUE(waitUntil([&] {
        return rowsOf(file, QStringLiteral("ioevents")) + droppedInLog(QStringLiteral("I/O events")) ==
               kEvents;
    })) << "every event is stored or counted as dropped";
    storeCycle({measurement(2, QStringLiteral("after"))});
    ASSERT_TRUE(waitForRows(file, QStringLiteral("Measurements WHERE value = 'after'"), 1));

    // Whole cycles, the newest among them; the queue held no more than the limit at any time.
    QMap<QString, int> storedPerCycle;
    // substr(value, 1, 3) gives the cycle prefix such as c6-, so rows are counted per cycle.
    for (const QStringList &row : rows(file, QStringLiteral("SELECT substr(value, 1, 3) FROM Measurements "
                                                            "WHERE value LIKE 'c%'")))
        ++storedPerCycle[row.first()];
    for (auto it = storedPerCycle.begin(); it != storedPerCycle.end(); ++it)
        EXPECT_EQ(it.value(), kPerCycle) << it.key().toStdString();
    EXPECT_TRUE(storedPerCycle.contains(QStringLiteral("c%1-").arg(kCycles)));
    // At most 10 + 4 = 14 records, that is three cycles, were kept.
    EXPECT_LE(storedPerCycle.size() * kPerCycle, 10 + kPerCycle);
    const QList<QStringList> events =
        rows(file, QStringLiteral("SELECT substr(valuestr, 1, 3) FROM ioevents ORDER BY id"));
    // At most 11 events were kept, and the newest, e14, is among them.
    EXPECT_LE(events.size(), 10 + 1);
    EXPECT_EQ(events.last().first(), QStringLiteral("e%1").arg(kEvents));
    EXPECT_GE(
        log.count(QStringLiteral("ZOVA2_DB_DATA::limitQueue, Error: queue limit of 10 records reached")), 2);
    for (const LogEntry &entry : log.entries()) {
        if (!entry.message.startsWith(QStringLiteral("ZOVA2_DB_DATA::limitQueue")))
            continue;
        // Each limit message must carry the reason text.
        EXPECT_TRUE(entry.message.contains(QStringLiteral("because the database cannot be written: ")))
            << entry.message.toStdString();
    }
}

// Runs the suite once per fault, with the test names FullFile and ReadOnlyFile.
INSTANTIATE_TEST_SUITE_P(Faults, StorageFaultTest, ::testing::Values(Fault::Full, Fault::ReadOnly),
                         [](const ::testing::TestParamInfo<Fault> &info) {
                             return info.param == Fault::Full ? "FullFile" : "ReadOnlyFile";
                         });

} // namespace
