/*
 * Checks the partitioned data store end to end against a fixture directory tree: first start from
 * a template, choosing among existing numbered partitions, single-file mode, size-based rotation
 * with id continuity, failed rotations, and newest-row lookups across partitions. Every test
 * builds files through DataRoot, constructs a ZOVA2DataPartitions and calls init() before
 * checkAndRotateDb(), saveMeasurement() or the noting and forgetting calls. Results are judged by
 * database and file names, the copy program's call count and how often a text appears in the
 * captured log. File size is raised without writing rows by padding the partition's -shm file.
 */
#include "storage/zova2datapartitions.h"

#include "datadbfixture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QVariant>

using namespace datadb;

namespace {

// Bytes in one MiB; with the limit of 1 set in SetUp the rotation test expects a switch only from
// 2 * kMiB on, so 2097151 bytes still stays put.
constexpr qint64 kMiB = 1048576;

class PartitionsTest : public ::testing::Test
{
protected:
    // Each test starts from the same state: an application object exists, the capturing engine is
    // registered (a failed registration skips the test body) and the limits are size 1 and count
    // 6, the order the first test reads back through partitionSize() and partitionCount() after
    // setting 3 and 4.
    void SetUp() override
    {
        ensureApplication();
        ASSERT_TRUE(LogEngineRegistry::registerEngine(&log));
        data.configure(1, 6);
    }
    // Unregisters the engine before the fixture and its log member are destroyed.
    void TearDown() override { LogEngineRegistry::destroy(); }

    /* Pads the current partition's -shm file (unused outside WAL mode) so the three files sum to bytes. */
    void growTo(const QString &partition, qint64 bytes)
    {
        // Example: a 98304-byte partition grown to 2 * kMiB gets a 1998848-byte -shm file. A
        // failed ASSERT here returns only from this helper, so the calling test goes on.
        QFile shm(partition + QStringLiteral("-shm"));
        ASSERT_TRUE(shm.open(QIODevice::WriteOnly));
        ASSERT_TRUE(shm.resize(bytes - QFileInfo(partition).size()));
    }

    // Runs any statement on the connection the store hands out, so BEGIN and ROLLBACK here enclose
    // later writes made through database(), as the rollback test needs.
    bool insertRow(ZOVA2DataPartitions &partitions, const QString &sql)
    {
        QSqlQuery query(partitions.database());
        return query.exec(sql);
    }

    // Counts captured log lines matching a text; tests compare counts before and after a call to
    // tie lines to that call.
    CapturingLogEngine log;
    // The fixture's directory tree and copy-program stub; copyCalls() reports how often the stub
    // ran, cumulatively over the whole test.
    DataRoot data;
};

// Both data path layouts must behave alike: one template copy on first start, and a second
// instance finds that partition without copying again.
TEST_F(PartitionsTest, FirstStartCopiesTheTemplateOnceAndFindsItAgain)
{
    const QString dataPaths[] = {kDataPath, kDataDir + QStringLiteral("/data.db")};
    for (const QString &dataPath : dataPaths) {
        SCOPED_TRACE(dataPath.toStdString());
        data.configure(3, 4, dataPath);
        const int callsBefore = data.copyCalls();
        const QString first = QFileInfo(data.partition(0, dataPath)).fileName();
        {
            ZOVA2DataPartitions partitions;
            ASSERT_TRUE(partitions.init());
            EXPECT_EQ(partitions.partitions(), QStringList{first});
            EXPECT_EQ(partitions.database().databaseName(), data.partition(0, dataPath));
            EXPECT_EQ(partitions.partitionSize(), 3);
            EXPECT_EQ(partitions.partitionCount(), 4);
        }
        // Checked after the inner scope so the first instance is destroyed before the second opens
        // the same partition.
        EXPECT_EQ(data.copyCalls(), callsBefore + 1);
        // The stub records its arguments; the last recorded call must be "-a template target" for
        // this path's partition 0.
        EXPECT_TRUE(data.root.read(kCpCalls).endsWith(
            QStringLiteral("-a %1 %2\n")
                .arg(data.root.file(kTemplatePath), data.partition(0, dataPath))
                .toUtf8()));
        ZOVA2DataPartitions again;
        ASSERT_TRUE(again.init());
        EXPECT_EQ(again.partitions(), QStringList{first});
        EXPECT_EQ(data.copyCalls(), callsBefore + 1);
    }
    // Two inits per path and two paths give four connections.
    EXPECT_EQ(log.count(QStringLiteral("ZOVA2_DB_DATA::init : connected to database")), 4);
}

TEST_F(PartitionsTest, OpensTheNewestOfThePartitionsFound)
{
    // Made newest first, so the ascending list below shows ordering by number, not by creation.
    ASSERT_TRUE(data.makePartition(4));
    ASSERT_TRUE(data.makePartition(3));
    // Each stray breaks the name pattern one way: too few digits, an extra suffix, another prefix,
    // a leading character; none may appear in the list.
    for (const char *stray : {"data-12", "data-0000000007.bak", "other-0000000009", "xdata-0000000008"})
        ASSERT_TRUE(data.root.write(kDataDir + QLatin1Char('/') + QLatin1String(stray), "x"));
    ZOVA2DataPartitions partitions;
    ASSERT_TRUE(partitions.init());
    EXPECT_EQ(partitions.partitions(),
              (QStringList{QStringLiteral("data-0000000003"), QStringLiteral("data-0000000004")}));
    EXPECT_EQ(partitions.database().databaseName(), data.partition(4));
    // Existing partitions mean no template copy.
    EXPECT_EQ(data.copyCalls(), 0);
}

TEST_F(PartitionsTest, SingleFileIsUsedUnchangedAndNeverRotated)
{
    // A plain data file next to partition 0: the plain file is expected to be opened, the
    // partition list empty and partitionSize() 0.
    ASSERT_TRUE(QFile::copy(data.root.file(kTemplatePath), data.root.file(kDataPath)));
    ASSERT_TRUE(data.makePartition(0));
    ZOVA2DataPartitions partitions;
    ASSERT_TRUE(partitions.init());
    EXPECT_EQ(partitions.database().databaseName(), data.root.file(kDataPath));
    EXPECT_TRUE(partitions.partitions().isEmpty());
    EXPECT_EQ(partitions.partitionSize(), 0);

    // Five times the limit still rotates nothing: only the padding file is added and no copy runs.
    growTo(data.root.file(kDataPath), 5 * kMiB);
    partitions.checkAndRotateDb();
    EXPECT_EQ(data.dataFiles(), (QStringList{QStringLiteral("data"), QStringLiteral("data-0000000000"),
                                             QStringLiteral("data-shm")}));
    EXPECT_EQ(data.copyCalls(), 0);
}

TEST_F(PartitionsTest, NoFirstPartitionFailsAfterOneCopy)
{
    struct Case
    {
        const char *name;
        CopyProgram program;
        bool templatePresent;
    };
    // Each case keeps a first partition from appearing in another way, down to a copy that reports
    // success without creating the file.
    const Case cases[] = {
        {"template missing", CopyProgram::Copies, false},
        {"copy fails", CopyProgram::Fails, true},
        {"copy claims success but writes nothing", CopyProgram::DoesNothing, true},
    };
    // Copy and log counts accumulate across cases, so n is the expected running total.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        data.installCopyProgram(c.program);
        if (!c.templatePresent)
            QFile::remove(data.root.file(kTemplatePath));
        ZOVA2DataPartitions partitions;
        EXPECT_FALSE(partitions.init());
        EXPECT_FALSE(partitions.database().isOpen());
        EXPECT_EQ(data.copyCalls(), ++n);
        EXPECT_EQ(log.count(QStringLiteral("ZOVA2_DB_DATA: Error: connection with 'data' database failed!")),
                  n);
        // A failed start must leave no data files behind for the next case.
        EXPECT_TRUE(data.dataFiles().isEmpty());
        // Restores the template the first case removed, so later cases fail only through their
        // copy program.
        data.createTemplate();
    }
}

TEST_F(PartitionsTest, RotatesOnlyWhenTheWholeMiBCountExceedsTheLimit)
{
    struct Case
    {
        qint64 bytes;
        bool rotates;
    };
    // With limit 1, bytes / kMiB must exceed 1: 1048576, 1048577 and 2097151 give 1 and stay,
    // 2097152 gives 2 and rotates.
    const Case cases[] = {{kMiB, false}, {kMiB + 1, false}, {2 * kMiB - 1, false}, {2 * kMiB, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        // No earlier case rotates, so each case opens partition 0 again.
        ZOVA2DataPartitions partitions;
        ASSERT_TRUE(partitions.init());
        const QString current = partitions.database().databaseName();
        growTo(current, c.bytes);
        partitions.checkAndRotateDb();
        EXPECT_EQ(partitions.database().databaseName() != current, c.rotates);
        // Removes the padding so the next case starts from the partition's real size.
        QFile::remove(current + QStringLiteral("-shm"));
    }
}

TEST_F(PartitionsTest, RotationDropsTheOldestAndIdsKeepRising)
{
    // Seven partitions numbered 3 to 9, so one rotation must drop 3 and add 10, keeping seven.
    for (int number = 3; number <= 9; ++number)
        ASSERT_TRUE(data.makePartition(number));
    // Side files of the oldest partition must go with it, as the loop over dataFiles() later
    // checks.
    for (const char *suffix : {"-wal", "-shm", "-journal"})
        ASSERT_TRUE(QFile(data.partition(3) + QLatin1String(suffix)).open(QIODevice::WriteOnly));
    // Explicit ids 1000 and 20 in the newest partition set the maxima the new partition must
    // continue from.
    ASSERT_TRUE(execSql(data.partition(9),
                        {QStringLiteral("INSERT INTO Measurements (id, dpid, value) VALUES (1000, 1, 'x')"),
                         QStringLiteral("INSERT INTO ioevents (id, type) VALUES (20, 'di')")}));

    ZOVA2DataPartitions partitions;
    ASSERT_TRUE(partitions.init());
    growTo(data.partition(9), 2 * kMiB);
    partitions.checkAndRotateDb();

    EXPECT_EQ(partitions.database().databaseName(), data.partition(10));
    QStringList expected;
    for (int number = 4; number <= 10; ++number)
        expected.append(QFileInfo(data.partition(number)).fileName());
    EXPECT_EQ(partitions.partitions(), expected);
    for (const QString &file : data.dataFiles())
        EXPECT_FALSE(file.startsWith(QStringLiteral("data-0000000003"))) << file.toStdString();
    EXPECT_EQ(log.count(QStringLiteral("ZOVA2_DB_DATA::checkAndRotateDb, removed old database partition ") +
                        data.partition(3)),
              1);
    // Sequences are seeded one above the old maxima: id 1000 gives seq 1001, so the next insert
    // gets 1002; 20 gives 21, then 22.
    EXPECT_EQ(rows(data.partition(10), QStringLiteral("SELECT name, seq FROM SQLITE_SEQUENCE ORDER BY name")),
              (QList<QStringList>{{QStringLiteral("Measurements"), QStringLiteral("1001")},
                                  {QStringLiteral("ioevents"), QStringLiteral("21")}}));
    ASSERT_TRUE(
        insertRow(partitions, QStringLiteral("INSERT INTO Measurements (dpid, value) VALUES (1, 'y')")));
    ASSERT_TRUE(insertRow(partitions, QStringLiteral("INSERT INTO ioevents (type) VALUES ('do')")));
    EXPECT_EQ(rows(data.partition(10), QStringLiteral("SELECT id FROM Measurements")),
              QList<QStringList>{{QStringLiteral("1002")}});
    EXPECT_EQ(rows(data.partition(10), QStringLiteral("SELECT id FROM ioevents")),
              QList<QStringList>{{QStringLiteral("22")}});

    // A partition made during this run goes the same way once it is the oldest.
    growTo(data.partition(10), 2 * kMiB);
    partitions.checkAndRotateDb();
    EXPECT_EQ(partitions.partitions().first(), QFileInfo(data.partition(5)).fileName());
    EXPECT_EQ(partitions.partitions().last(), QFileInfo(data.partition(11)).fileName());
    EXPECT_FALSE(QFileInfo::exists(data.partition(4)));
    // Max 1002 in partition 10 seeds partition 11 with 1003.
    EXPECT_EQ(rows(data.partition(11),
                   QStringLiteral("SELECT seq FROM SQLITE_SEQUENCE WHERE name = 'Measurements'")),
              QList<QStringList>{{QStringLiteral("1003")}});
}

TEST_F(PartitionsTest, FailedRotationKeepsTheCurrentPartitionAndTriesAgain)
{
    ZOVA2DataPartitions partitions;
    ASSERT_TRUE(partitions.init());
    const QString current = data.partition(0);
    growTo(current, 2 * kMiB);

    // Without readable maxima the ids of a new partition would restart at 1.
    ASSERT_TRUE(execSql(current, {QStringLiteral("ALTER TABLE ioevents RENAME TO ioevents_away")}));
    // Rotation is expected to stop at the failed maxima query: the current partition stays and
    // copyCalls() is still the one copy init made.
    partitions.checkAndRotateDb();
    EXPECT_EQ(partitions.database().databaseName(), current);
    EXPECT_EQ(
        log.count(QStringLiteral("ZOVA2_DB_DATA::checkAndRotateDb, Error: cannot execute database query: ")),
        1);
    EXPECT_EQ(data.copyCalls(), 1);
    // Restores the table so the next attempt fails only at the copy step.
    ASSERT_TRUE(execSql(current, {QStringLiteral("ALTER TABLE ioevents_away RENAME TO ioevents")}));

    // A failing copy must leave the current partition open and writable.
    data.installCopyProgram(CopyProgram::Fails);
    partitions.checkAndRotateDb();
    EXPECT_EQ(log.count(QStringLiteral("ZOVA2_DB_DATA::checkAndRotateDb, Error: could not copy template")),
              1);
    EXPECT_EQ(partitions.database().databaseName(), current);
    EXPECT_TRUE(partitions.database().isOpen());
    EXPECT_TRUE(
        insertRow(partitions, QStringLiteral("INSERT INTO Measurements (dpid, value) VALUES (1, 'y')")));

    data.installCopyProgram(CopyProgram::Copies);
    // The padding is still in place, so the first successful attempt rotates to partition 1.
    partitions.checkAndRotateDb();
    EXPECT_EQ(partitions.database().databaseName(), data.partition(1));
}

TEST_F(PartitionsTest, NewestRowIsFoundInOlderPartitions)
{
    // Rows for datapoint 7 lie in partitions 1 and 2 and for 8 in 2 and 3, with 3 current.
    for (int number = 1; number <= 3; ++number)
        ASSERT_TRUE(data.makePartition(number));
    const QString insert = QStringLiteral(
        "INSERT INTO Measurements (dpid, sampletime, flags, value) VALUES (%1, '%2', '%3', '%4')");
    ASSERT_TRUE(
        execSql(data.partition(1), {insert.arg(7).arg("2024-01-01 00:00:00", "S;A;P;G;N;I;T;D", "old")}));
    // The padded time, flags and value for 7 are stored as is; the lookups below expect them
    // trimmed.
    ASSERT_TRUE(
        execSql(data.partition(2), {insert.arg(7).arg(" 2024-01-02 00:00:00 ", " W;A;P;G;N;I;T;D", "mid "),
                                    insert.arg(7).arg("2024-01-03 00:00:00", "W;A;P;G;N;I;T;A", "new"),
                                    insert.arg(8).arg("2024-01-01 00:00:00", "W;A;P;G;N;I;T;D", "old8")}));
    ASSERT_TRUE(
        execSql(data.partition(3), {insert.arg(8).arg("2024-01-04 00:00:00", "W;A;P;G;N;I;T;D", "cur8")}));
    ZOVA2DataPartitions partitions;
    ASSERT_TRUE(partitions.init());

    struct Case
    {
        quint32 dpid;
        const char *sampleTime;
        const char *flags;
        const char *value;
        int partitionsChecked;
    };
    // Cases run in order and build on what earlier lookups learnt; partitionsChecked counts older
    // partitions opened by that call.
    const Case cases[] = {
        {8, "2024-01-04 00:00:00", "W;A;P;G;N;I;T;D", "cur8", 0},
        {7, "2024-01-03 00:00:00", "W;A;P;G;N;I;T;A", "new", 1},
        {9, "", "", "", 1}, // partition 2 is known already
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dpid);
        const int checksBefore =
            log.count(QStringLiteral("ZOVA2_DB_DATA::saveMeasurement, will check old database"));
        const ZOVA2StoredMeasurement found = partitions.saveMeasurement(c.dpid);
        EXPECT_EQ(found.sampleTime, QLatin1String(c.sampleTime));
        EXPECT_EQ(found.flags, QLatin1String(c.flags));
        EXPECT_EQ(found.value, QLatin1String(c.value));
        EXPECT_EQ(log.count(QStringLiteral("ZOVA2_DB_DATA::saveMeasurement, will check old database")) -
                      checksBefore,
                  c.partitionsChecked);
    }

    // Only the oldest partition holds the row: the lookup goes all the way back and trims.
    ASSERT_TRUE(execSql(data.partition(2),
                        {QStringLiteral("DELETE FROM Measurements WHERE dpid = 7 AND value <> 'mid '")}));
    // After the delete, partition 2 holds only the padded row, returned here trimmed to "mid".
    const ZOVA2StoredMeasurement trimmed = partitions.saveMeasurement(7);
    EXPECT_EQ(trimmed.sampleTime, QStringLiteral("2024-01-02 00:00:00"));
    EXPECT_EQ(trimmed.flags, QStringLiteral("W;A;P;G;N;I;T;D"));
    EXPECT_EQ(trimmed.value, QStringLiteral("mid"));
    // With no row for 7 left in partition 2, the lookup falls back to partition 1.
    ASSERT_TRUE(execSql(data.partition(2), {QStringLiteral("DELETE FROM Measurements WHERE dpid = 7")}));
    EXPECT_EQ(partitions.saveMeasurement(7).value, QStringLiteral("old"));
}

/*
 * A datapoint written lately is found among the newest rows of the current partition. The first
 * lookup of one that is not there reads the current partition once and learns the newest row of
 * every datapoint in it; older partitions are read, once each, only as far back as a lookup needs.
 */
TEST_F(PartitionsTest, LookupsLearnEachPartitionInOnePass)
{
    for (int number = 1; number <= 3; ++number)
        ASSERT_TRUE(data.makePartition(number));
    const QString insert = QStringLiteral("INSERT INTO Measurements (dpid, sampletime, flags, value) VALUES "
                                          "(%1, '2024-01-0%2 00:00:00', 'W;A;P;G;N;I;T;D', '%3')");
    // Each datapoint gets two rows per partition, round 2 last, so its newest value ends in "-2",
    // as in "p3-40-2".
    const auto fill = [&](int number, int firstDpid, int lastDpid) {
        QStringList statements;
        for (int round = 1; round <= 2; ++round) {
            for (int dpid = firstDpid; dpid <= lastDpid; ++dpid)
                statements << insert.arg(dpid).arg(number).arg(
                    QStringLiteral("p%1-%2-%3").arg(number).arg(dpid).arg(round));
        }
        return execSql(data.partition(number), statements);
    };
    // Partitions cover datapoints 1-10, 5-20 and 15-40, overlapping so newer partitions shadow
    // older rows.
    ASSERT_TRUE(fill(1, 1, 10));
    ASSERT_TRUE(fill(2, 5, 20));
    ASSERT_TRUE(fill(3, 15, 40));
    // A text dpid and a negative one in the current partition must not count as datapoints: 15 to
    // 40 gives the 26 in the log check below.
    ASSERT_TRUE(execSql(data.partition(3),
                        {QStringLiteral("INSERT INTO Measurements (dpid, value) VALUES ('x', 'text dpid')"),
                         QStringLiteral("INSERT INTO Measurements (dpid, value) VALUES (-1, 'negative')")}));
    ZOVA2DataPartitions partitions;
    ASSERT_TRUE(partitions.init());
    const QString learnt = QStringLiteral("ZOVA2_DB_DATA::saveMeasurement, learnt the newest rows of");

    struct Case
    {
        quint32 dpid;
        const char *value;
        int passes; // partitions read by this lookup
    };
    // Traced: 14 is not in partition 3, so 3 and then 2 are learnt (2 passes); 5 and 30 are then
    // known; 4 needs partition 1 (1 pass); after that every partition is learnt, so 41 and 0 miss
    // with no reads.
    const Case cases[] = {
        // Among the newest rows of the current partition: no partition read.
        {40, "p3-40-2", 0},
        {15, "p3-15-2", 0},
        // Not there: the current partition and the one before are read.
        {14, "p2-14-2", 2},
        {5, "p2-5-2", 0},
        {30, "p3-30-2", 0},
        {4, "p1-4-2", 1},
        {1, "p1-1-2", 0},
        {41, "", 0},
        {0, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dpid);
        const int before = log.count(learnt);
        EXPECT_EQ(partitions.saveMeasurement(c.dpid).value, QLatin1String(c.value));
        EXPECT_EQ(log.count(learnt) - before, c.passes);
    }
    EXPECT_EQ(log.count(learnt + QStringLiteral(" 26 datapoints from '") + data.partition(3) + "'"), 1)
        << "the rows of no datapoint count for none";

    // A rotation adds an empty partition: only it is read for a datapoint not known.
    growTo(data.partition(3), 2 * kMiB);
    partitions.checkAndRotateDb();
    ASSERT_EQ(partitions.database().databaseName(), data.partition(4));
    int passes = log.count(learnt);
    // Only the new empty partition 4 is read for 50; 16 is then answered from what partition 3
    // taught.
    EXPECT_EQ(partitions.saveMeasurement(50).value, QString());
    EXPECT_EQ(partitions.saveMeasurement(16).value, QStringLiteral("p3-16-2"));
    EXPECT_EQ(log.count(learnt) - passes, 1);

    // Forgotten, as while storage is paused: the partitions are read again.
    partitions.forgetNewestRows();
    passes = log.count(learnt);
    EXPECT_EQ(partitions.saveMeasurement(2).value, QStringLiteral("p1-2-2"));
    // Four passes: partitions 4, 3, 2 and 1 are read again before 2 is found in the oldest.
    EXPECT_EQ(log.count(learnt) - passes, 4);
}

/*
 * A partition learnt inside a transaction passes over a datapoint whose new row the transaction
 * has noted. When the transaction is rolled back, that datapoint's older row must be found again.
 */
TEST_F(PartitionsTest, RollbackAfterLearningInsideTheTransaction)
{
    ASSERT_TRUE(data.makePartition(0));
    ASSERT_TRUE(execSql(data.partition(0),
                        {QStringLiteral("INSERT INTO Measurements (dpid, value) VALUES (20, 'committed')"),
                         QStringLiteral("INSERT INTO Measurements (dpid, value) VALUES (21, 'other')")}));
    ZOVA2DataPartitions partitions;
    ASSERT_TRUE(partitions.init());
    // The transaction is opened on the store's own connection, so the row below stays uncommitted.
    ASSERT_TRUE(insertRow(partitions, QStringLiteral("BEGIN")));
    QSqlQuery query(partitions.database());
    ASSERT_TRUE(
        query.exec(QStringLiteral("INSERT INTO Measurements (dpid, value) VALUES (20, 'uncommitted')")));
    // Tells the store about the uncommitted row for 20 and its id before any lookup learns the
    // partition.
    partitions.noteStored(20, query.lastInsertId().toLongLong());
    EXPECT_EQ(partitions.saveMeasurement(99).value, QString()) << "the partition is learnt";
    EXPECT_EQ(partitions.saveMeasurement(21).value, QStringLiteral("other"));
    // The noted row wins while the transaction is open.
    EXPECT_EQ(partitions.saveMeasurement(20).value, QStringLiteral("uncommitted"));
    ASSERT_TRUE(insertRow(partitions, QStringLiteral("ROLLBACK")));
    // Called after the rollback, since the noted row no longer exists; the next lookup then finds
    // the committed row.
    partitions.forgetNotedRows();
    EXPECT_EQ(partitions.saveMeasurement(20).value, QStringLiteral("committed"));
}

TEST_F(PartitionsTest, SinglePartitionLookupMissIsEmpty)
{
    ZOVA2DataPartitions partitions;
    ASSERT_TRUE(partitions.init());
    // A fresh single partition from the template: the miss returns empty fields and no older
    // partition is checked.
    const ZOVA2StoredMeasurement found = partitions.saveMeasurement(1);
    EXPECT_TRUE(found.sampleTime.isEmpty() && found.flags.isEmpty() && found.value.isEmpty());
    EXPECT_EQ(log.count(QStringLiteral("ZOVA2_DB_DATA::saveMeasurement, will check old database")), 0);
}

} // namespace
