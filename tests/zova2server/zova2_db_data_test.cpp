#include "storage/zova2_db_data.h"
#include "storage/zova2measurement.h"

#include "datadbfixture.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFileInfo>
#include <QMetaObject>
#include <QPair>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <memory>

using namespace datadb;

namespace {

const QString kTime = QStringLiteral("2024-01-15 12:00:00");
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

using TextPair = QPair<QString, QString>;

/* What the worker emitted, written from its thread. */
class Recorder
{
public:
    void add(QList<TextPair> &list, const QString &a, const QString &b)
    {
        QMutexLocker locker(&m_lock);
        list.append({a, b});
    }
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

class DataWorkerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ensureApplication();
        ASSERT_TRUE(LogEngineRegistry::registerEngine(&log));
        data.configure(512, 6);
    }

    void TearDown() override
    {
        if (worker)
            worker->stopThread();
        worker.reset();
        LogEngineRegistry::destroy();
    }

    /* Starts the worker and waits until it takes signals. */
    void startWorker(bool utc = false)
    {
        worker = std::make_unique<ZOVA2_DB_DATA>(utc);
        worker->setRetryInterval(20);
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
        worker->startThread();
        ASSERT_TRUE(waitUntil([this] { return log.count(kReady) == 1; }));
    }

    /* Runs a call in the worker's thread, queued behind everything sent to it before. */
    template <typename Call>
    void inWorker(Call call)
    {
        ZOVA2_DB_DATA *w = worker.get();
        QMetaObject::invokeMethod(
            w, [w, call] { call(w); }, Qt::QueuedConnection);
    }

    QString guiRequest(const QString &dpDbId)
    {
        const QString uuid = QStringLiteral("{gui-%1}").arg(++requests);
        inWorker([dpDbId, uuid](ZOVA2_DB_DATA *w) {
            w->onNewMessageToGuiClient(QStringLiteral("head"), QStringLiteral("|tail"), dpDbId, uuid);
        });
        QString answer;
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
        for (const ZOVA2Measurement &m : cycle)
            worker->enqueueMeasurement(m);
        worker->concludeMeasurementCycle();
    }

    int rowsOf(const QString &file, const QString &where)
    {
        const QList<QStringList> r = rows(file, QStringLiteral("SELECT COUNT(*) FROM ") + where);
        return r.isEmpty() ? -1 : r.first().first().toInt();
    }

    bool waitForRows(const QString &file, const QString &where, int count)
    {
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
    std::unique_ptr<ZOVA2_DB_DATA> worker;
    int requests = 0;
};

/* Holds a lock on a database file through a connection of its own until released. */
class LockHolder
{
public:
    LockHolder(const QString &file, bool exclusive)
    {
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kName);
        m_db.setDatabaseName(file);
        m_db.open();
        QSqlQuery begin(m_db);
        m_locked = begin.exec(exclusive ? QStringLiteral("BEGIN EXCLUSIVE") : QStringLiteral("BEGIN"));
        if (!exclusive) {
            m_reader = std::make_unique<QSqlQuery>(m_db);
            m_locked = m_locked && m_reader->exec(QStringLiteral("SELECT COUNT(*) FROM Measurements")) &&
                       m_reader->next();
        }
    }
    ~LockHolder()
    {
        release();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(kName);
    }
    bool locked() const { return m_locked; }
    void release()
    {
        if (!m_db.isOpen())
            return;
        m_reader.reset();
        QSqlQuery(m_db).exec(QStringLiteral("COMMIT"));
        m_db.close();
    }

private:
    const QString kName = QStringLiteral("fixture_lock");
    QSqlDatabase m_db;
    std::unique_ptr<QSqlQuery> m_reader;
    bool m_locked = false;
};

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
    EXPECT_EQ(live.at(1).first.split(kSep).size(), 7);
    EXPECT_EQ(live.at(1).first, liveText(cycle.at(1)));
    EXPECT_EQ(live.at(2).first.split(kSep).size(), 8);
    EXPECT_EQ(live.at(2).second, category);
}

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
    storeCycle({measurement(999, QStringLiteral("end"))});
    ASSERT_TRUE(waitForRows(file, QStringLiteral("Measurements WHERE dpid = 999"), 1));

    dpid = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++dpid;
        const int storedRows = c.storedTime ? 1 : 0;
        EXPECT_EQ(rowsOf(file, QStringLiteral("Measurements WHERE dpid = %1").arg(dpid)) - storedRows,
                  c.written ? 1 : 0);
    }
    EXPECT_EQ(liveTexts().size(), cycle.size() + 1) << "dropped records are still live data";
}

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
    LockHolder lock(file, true);
    ASSERT_TRUE(lock.locked());

    const QList<ZOVA2Measurement> first = {measurement(1, "a1"), measurement(2, "a2")};
    storeCycle(first);
    ASSERT_TRUE(waitUntil([&] { return log.count(kQueryRetry) >= 2; }));
    EXPECT_EQ(liveTexts(), (QStringList{liveText(first.at(0)), liveText(first.at(1))}));

    // Its conclusion waits behind the blocked pass, which reaches this cycle first.
    const ZOVA2Measurement late = measurement(3, "b1");
    storeCycle({late});
    lock.release();

    ASSERT_TRUE(waitForRows(file, QStringLiteral("Measurements"), 3));
    sync();
    EXPECT_EQ(rows(file, QStringLiteral("SELECT value FROM Measurements ORDER BY id")),
              (QList<QStringList>{{"a1"}, {"a2"}, {"b1"}}));
    EXPECT_EQ(liveTexts(), (QStringList{liveText(first.at(0)), liveText(first.at(1)), liveText(late)}));
}

TEST_F(DataWorkerTest, FailedCommitKeepsTheBatchQueuedUntilItSucceeds)
{
    startWorker();
    const QString file = data.partition(0);
    LockHolder reader(file, false);
    ASSERT_TRUE(reader.locked());

    const ZOVA2Measurement m1 = measurement(1, "m1");
    storeCycle({m1});
    worker->enqueueIOEvent(QStringLiteral("di"), QStringLiteral("di®00_0"), QStringLiteral("e1"), QString(),
                           0, QDateTime::currentDateTime());
    ASSERT_TRUE(waitUntil([&] { return log.count(kCommitRetry) >= 1 && log.count(kEventCommitRetry) >= 1; }));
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
    EXPECT_EQ(liveTexts(), (QStringList{liveText(m1), liveText(m2)}));
}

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

TEST_F(DataWorkerTest, RotationKeepsIdsRisingAndLookupsReachTheOlderPartition)
{
    data.configure(1, 1);
    startWorker();
    // Over two MiB: the size check counts whole MiB only.
    const QString big(2200000, QLatin1Char('x'));
    storeCycle({measurement(31, "first"), measurement(30, big)});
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
    worker = std::make_unique<ZOVA2_DB_DATA>(false);
    worker->startThread();
    ASSERT_TRUE(worker->wait(20000));
    EXPECT_EQ(log.count(QStringLiteral("ZOVA2_DB_DATA::run : initialization of data database failed!")), 1);
    EXPECT_EQ(log.count(QStringLiteral("ZOVA2_DB_DATA: Error: connection with 'data' database failed!")), 1);
    EXPECT_EQ(data.copyCalls(), 1);
    EXPECT_EQ(log.count(kReady), 0);
}

} // namespace
