#ifndef ZOVA2DATAPARTITIONS_H
#define ZOVA2DATAPARTITIONS_H

#include "core/logable.h"

#include <QHash>
#include <QSet>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <vector>

class QSqlError;

/* The three texts of the newest stored row of a datapoint, each trimmed; all empty when none. */
struct ZOVA2StoredMeasurement
{
    QString sampleTime;
    QString flags;
    QString value;
};

/*
 * The data database of the storage worker: either one file at data_db_path, never rotated, or a
 * series of partitions named data_db_path's file name, "-" and ten digits, of which the last is
 * written. A partition that grows beyond data_db_partition_size MiB is followed by a new one made
 * from the template with "/bin/cp" "-a"; data_db_partitions older ones are kept and the row-id
 * sequences carry over, so ids keep rising from one partition to the next.
 *
 * The newest stored row of each datapoint is asked for often (the duplicate tests of every cycle,
 * the GUI), and reading it from the files means scanning whole partitions for a datapoint that has
 * no recent row. The storage worker is the only writer, so this object remembers where the newest
 * row of each datapoint lies (file and row id, or that there is none), learnt from the rows written
 * through it and from the files. A lookup that it cannot answer looks among the newest rows of the
 * current partition, where a datapoint written lately has its newest row; when the datapoint is not
 * there, it reads the current partition once and learns the newest row of every datapoint in it,
 * and older partitions likewise, newest first, as far as that lookup needs them. It forgets the
 * rows of a partition when it removes it. Whoever else changes the files must do so while storage is paused
 * (forgetNewestRows()); a remembered row that has gone is looked up in the files again.
 *
 * Owns the connection "zova_db_data" (and, during a lookup, "zova_db_old_data"). Create, use and
 * destroy it in one thread; the destructor removes the connection. Calls block on SQLite and on
 * the copy program.
 */
class ZOVA2DataPartitions : public Logable
{
public:
    ZOVA2DataPartitions();
    ~ZOVA2DataPartitions() override;
    ZOVA2DataPartitions(const ZOVA2DataPartitions &) = delete;
    ZOVA2DataPartitions &operator=(const ZOVA2DataPartitions &) = delete;

    /*
     * Opens the single file or the newest partition; with no partition it copies the template to
     * the first one (once). True on success; on failure the connection stays closed.
     */
    [[nodiscard]] bool init();
    /*
     * Rotates when the current partition with its -wal and -shm files is larger than the limit.
     * Does nothing in single-file mode. Failures are logged and retried at the next call.
     */
    void checkAndRotateDb();
    /*
     * The newest stored row of the datapoint: where it is known, read by its row id; otherwise
     * looked for among the newest rows of the current partition, and when it is not there the
     * partitions not learnt yet are learnt from the current one back until one holds the
     * datapoint. A partition that cannot be read ends the learning; the datapoint is then looked
     * for row by row in every partition, and remembered when all could be read. Rows noted in the
     * open transaction count.
     */
    ZOVA2StoredMeasurement saveMeasurement(quint32 dpid);
    /* A row of the datapoint was inserted with this id into the current partition (uncommitted). */
    void noteStored(quint32 dpid, qint64 id);
    /* The transaction committed: the noted rows stay the newest of their datapoints. */
    void keepNotedRows();
    /* The transaction was rolled back: what was known before its first noted row holds again. */
    void forgetNotedRows();
    /* Forgets every remembered row: the files may change (storage paused). */
    void forgetNewestRows();

    /* The connection of the current partition. */
    QSqlDatabase &database() { return m_dataDb; }
    /* Partition file names without folder, oldest first; empty in single-file mode. */
    QStringList partitions() const { return m_partitions; }
    int partitionSize() const { return m_partitionSize; }
    int partitionCount() const { return m_partitionCount; }

private:
    /* Where the newest row of a datapoint lies; exists false: no partition holds one. */
    struct RowLocation
    {
        qint64 id = 0;
        int file = 0; // index into m_rowFiles
        bool exists = false;
    };

    bool openDataDatabase();
    void setCurrentFile(const QString &path);
    int rowFile(const QString &path);
    QStringList listPartitions() const;
    QString partitionPath(const QString &name) const;
    bool copyTemplate(const QString &target) const;
    bool readMaxId(const QString &table, quint64 *maxId);
    void removeOldPartitions();
    void carrySequences(quint64 maxMeasurementId, quint64 maxEventId);
    void runSequenceStatement(const QString &sql);
    /* What a noted row replaced, to undo it on a rollback. */
    struct NotedRow
    {
        quint32 dpid = 0;
        bool wasKnown = false;
        RowLocation before;
    };

    bool readKnownRow(const RowLocation &location, quint32 dpid, ZOVA2StoredMeasurement *row);
    /* Known: answered; Failed: the current partition could not be read (logged); Uncertain: go on. */
    enum class Lookup { Known, Failed, Uncertain };
    Lookup findRecentRow(quint32 dpid, ZOVA2StoredMeasurement *row);
    /* Known: dpid is now remembered; Uncertain: an older partition could not be read. */
    Lookup learnNewestRows(quint32 dpid);
    bool learnOlderFile(const QString &path, int file, quint32 dpid);
    bool learnRows(const QSqlDatabase &db, int file, const QString &oldPath);
    void logLookupError(const QString &oldPath, const QSqlError &error);
    ZOVA2StoredMeasurement searchPartitions(quint32 dpid);
    bool searchOlderPartitions(quint32 dpid, RowLocation *found, ZOVA2StoredMeasurement *row);
    void forgetRowsOf(const QString &path);

    QStringList m_partitions;
    QSqlDatabase m_dataDb;
    int m_partitionSize = 0;
    int m_partitionCount = 0;
    QHash<quint32, RowLocation> m_newestRows;
    QStringList m_rowFiles; // every file a remembered row has been in, never shrinks
    int m_currentFile = 0;  // m_rowFiles index of the current partition
    // m_rowFiles indexes of the files whose every datapoint's newest row is remembered (in that
    // file or a newer one)
    QSet<int> m_learntFiles;
    std::vector<NotedRow> m_notedRows;
};

#endif // ZOVA2DATAPARTITIONS_H
